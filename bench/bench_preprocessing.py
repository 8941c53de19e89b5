"""Benchmark of the preprocessing filters and the signal features against scipy and numpy.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_preprocessing.py [--rows R] [--small] [--repeat K]

Filters run on R rows of 1000 float32 samples (default 250,000), the features on
an R x 129 PSD. Each is timed against what a user would otherwise call:

    lp, bp          scipy.signal.lfilter with the same (b, a)
    savgol          scipy.signal.savgol_filter (mode 'interp')
    medfilt         scipy.ndimage.median_filter along the rows, mode 'mirror'
    detrend         scipy.signal.detrend
    moving_average  scipy.ndimage.uniform_filter1d (mode 'constant')
    normalize       numpy (min/max, mean/std, max of abs along the rows)
    envelope        numpy.abs(scipy.signal.hilbert(...))
    kurt            scipy.stats.kurtosis(fisher=False)
    spectral_*      their numpy formulations

Results are compared with the reference before anything is timed. Timings are
medians of K runs, once at the OpenMP runtime's default thread count and once
with OMP_NUM_THREADS=1, each in its own process.
"""

import argparse
import json
import os
import statistics
import time

import numpy as np

from _workers import run_at_thread_counts

FS, CUT, LO, HI = 100.0, 10.0, 5.0, 20.0
SAVGOL = (11, 3)
KERNEL = 3
WINDOW = 5
BASE = 2.0
CRITICAL = 0.3
FILTERS = ("lp", "bp", "savgol", "medfilt", "detrend", "moving_average",
           "normalize:minmax", "normalize:zscore", "normalize:max", "envelope")
FEATURES = ("kurt", "spectral_flatness", "spectral_entropy", "spectral_centroid", "spectral_energy_ratio")


def references():
    from scipy import ndimage, signal, stats

    b_lp, a_lp = signal.butter(3, CUT, fs=FS)
    b_bp, a_bp = signal.butter(3, [LO, HI], btype="band", fs=FS)

    def minmax(x):
        lo = x.min(axis=1, keepdims=True)
        return (x - lo) / (x.max(axis=1, keepdims=True) - lo)

    def zscore(x):
        return (x - x.mean(axis=1, keepdims=True)) / x.std(axis=1, keepdims=True)

    def flatness(P):
        return np.exp(np.mean(np.log(P + 1e-10), axis=1)) / np.mean(P, axis=1)

    def entropy(P):
        p = P / P.sum(axis=1, keepdims=True)
        pos = p > 0
        return -np.sum(np.where(pos, p * np.log(np.where(pos, p, 1)), 0), axis=1) / np.log(BASE)

    return {
        "lp": lambda x: signal.lfilter(b_lp, a_lp, x, axis=1),
        "bp": lambda x: signal.lfilter(b_bp, a_bp, x, axis=1),
        "savgol": lambda x: signal.savgol_filter(x, *SAVGOL, axis=1),
        "medfilt": lambda x: ndimage.median_filter(x, size=(1, KERNEL), mode="mirror"),
        "detrend": lambda x: signal.detrend(x, axis=1),
        "moving_average": lambda x: ndimage.uniform_filter1d(x, WINDOW, axis=1, mode="constant"),
        "normalize:minmax": minmax,
        "normalize:zscore": zscore,
        "normalize:max": lambda x: x / np.abs(x).max(axis=1, keepdims=True),
        "envelope": lambda x: np.abs(signal.hilbert(x, axis=1)),
        "kurt": lambda P, f: stats.kurtosis(P, axis=1, fisher=False),
        "spectral_flatness": lambda P, f: flatness(P),
        "spectral_entropy": lambda P, f: entropy(P),
        "spectral_centroid": lambda P, f: (P * f).sum(axis=1) / P.sum(axis=1),
        "spectral_energy_ratio": lambda P, f: P[:, f >= CRITICAL].sum(axis=1) / P[:, f < CRITICAL].sum(axis=1),
    }


def ours():
    import _duroviz as dv

    P, U = dv.preprocessing, dv.utils
    return {
        "lp": lambda x: P.lp(x, CUT, FS),
        "bp": lambda x: P.bp(x, LO, HI, FS),
        "savgol": lambda x: P.savgol(x, *SAVGOL),
        "medfilt": lambda x: P.medfilt(x, KERNEL),
        "detrend": lambda x: P.detrend(x),
        "moving_average": lambda x: P.moving_average(x, WINDOW),
        "normalize:minmax": lambda x: P.normalize(x, "minmax"),
        "normalize:zscore": lambda x: P.normalize(x, "zscore"),
        "normalize:max": lambda x: P.normalize(x, "max"),
        "envelope": lambda x: P.envelope(x),
        "kurt": lambda Q, f: U.kurt(Q),
        "spectral_flatness": lambda Q, f: U.spectral_flatness(Q),
        "spectral_entropy": lambda Q, f: U.spectral_entropy(Q, BASE),
        "spectral_centroid": lambda Q, f: U.spectral_centroid(f, Q),
        "spectral_energy_ratio": lambda Q, f: U.spectral_energy_ratio(f, Q, CRITICAL),
    }


def worst_error(a, b):
    """Largest difference relative to the reference's largest magnitude, in chunks."""
    assert a.shape == b.shape, (a.shape, b.shape)
    step = max(1, len(a) // 64)
    worst, scale = 0.0, 0.0
    for i in range(0, len(a), step):
        ai = np.asarray(a[i : i + step], dtype=np.float64)
        bi = np.asarray(b[i : i + step], dtype=np.float64)
        worst = max(worst, float(np.max(np.abs(ai - bi))))
        scale = max(scale, float(np.max(np.abs(bi))))
    return worst / scale


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
        del out
    return statistics.median(times)


def worker(args):
    rng = np.random.default_rng(1)
    # A smooth pulse train in noise: values like A-scans, without exact ties.
    x = rng.standard_normal((args.rows, 1000), dtype=np.float32)
    x += np.sin(np.arange(1000, dtype=np.float32) * 0.3)
    psd = (rng.random((args.rows, 129), dtype=np.float32) + 0.01) ** 2
    freqs = np.linspace(0, 0.5, 129, dtype=np.float32)
    ref, mine = references(), ours()
    names = [n for n in FILTERS + FEATURES if not args.only or n in args.only]
    report = {}
    for name in names:
        call_args = (x,) if name in FILTERS else (psd, freqs)
        a, b = mine[name](*call_args), ref[name](*call_args)
        err = worst_error(a, b)
        # float32 results against float64 (lfilter, detrend) or float32 references.
        assert err < 1e-4, (name, err)
        del a, b
        t_ours = median_time(lambda: mine[name](*call_args), args.repeat)
        t_ref = median_time(lambda: ref[name](*call_args), args.repeat)
        report[name] = dict(ours=t_ours, ref=t_ref, rel_error=err)
    print(json.dumps(report))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=250_000)
    p.add_argument("--small", action="store_true", help="use 20,000 rows")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*", help="names of the functions to run")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.small:
        args.rows = 20_000
    if args.worker:
        worker(args)
        return

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    print(f"cores: {cores} (usable: {usable}); {args.rows} rows x 1000 samples (features: x 129), "
          f"median of {args.repeat}")
    worker_args = ["--rows", str(args.rows), "--repeat", str(args.repeat)]
    if args.only:
        worker_args += ["--only", *args.only]
    results = run_at_thread_counts(__file__, worker_args)

    print(f"{'function':<24}{'threads':<20}{'ours [s]':>10}{'ref [s]':>10}{'speed-up':>10}{'rel. err':>10}")
    for name in next(iter(results.values())):
        for label, rep in results.items():
            r = rep[name]
            print(f"{name:<24}{label:<20}{r['ours']:>10.4f}{r['ref']:>10.4f}"
                  f"{r['ref'] / r['ours']:>9.1f}x{r['rel_error']:>10.1e}")


if __name__ == "__main__":
    main()

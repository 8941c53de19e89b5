"""Benchmark of SAMDataset._preprocess against the preprocessing functions on the same matrix.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_dispatch.py [--rows R] [--small] [--repeat K]

A dataset of R A-scans of 1000 samples (default 250,000, so X is 1 GB of
float32) is built from one scan. For every strategy, each run pools a fresh
dataset (not timed), times the preprocessing function on ``ds.X`` (what a user
would otherwise call), releases its result, then times ``ds._preprocess`` on
the same matrix; a first, untimed run checks that the new X has exactly the
function's bytes. Timings are medians of K runs, once at the OpenMP runtime's
default thread count and once with OMP_NUM_THREADS=1, each in its own process.

Memory: in the default-thread process, for every strategy on a fresh dataset,
the peak resident size while the call runs is read from VmHWM (reset through
/proc/self/clear_refs just before the call) and reported as the growth over the
resident size before it, in units of X. One result beside X is 1.0 (0.8 for the
gate, which keeps 800 of the 1000 columns); replacing X must not add a second
copy. "after" is the growth still resident once the call has returned and the
old X is gone.

On a shared machine a fresh 1 GB result sometimes costs a second or more of
kernel time (faulting in and compacting huge pages), whichever call makes it;
"min ratio", the ratio of the fastest runs, shows the calls without it.
"""

import argparse
import gc
import json
import os
import statistics
import time

import numpy as np

from _workers import run_at_thread_counts

FS, CUT, LO, HI = 100.0, 10.0, 5.0, 20.0
COLS = 1000

# name: (strategy, arguments of _preprocess, the same operation as a function)
CASES = {
    "lp": ("lp", dict(cutoff=CUT, fs=FS), lambda P, x: P.lp(x, CUT, FS)),
    "bp": ("bp", dict(cutoff_low=LO, cutoff_high=HI, fs=FS), lambda P, x: P.bp(x, LO, HI, FS)),
    "gate": ("gate", dict(start=100, end=900), lambda P, x: P.gate(x, 100, 900)),
    "savgol": ("savgol", dict(window_length=11, polyorder=3), lambda P, x: P.savgol(x, 11, 3)),
    "medfilt": ("medfilt", dict(kernel_size=3), lambda P, x: P.medfilt(x, 3)),
    "detrend": ("detrend", {}, lambda P, x: P.detrend(x)),
    "envelope": ("envelope", {}, lambda P, x: P.envelope(x)),
    "normalize:minmax": ("normalize", dict(mode="minmax"), lambda P, x: P.normalize(x, "minmax")),
    "normalize:zscore": ("normalize", dict(mode="zscore"), lambda P, x: P.normalize(x, "zscore")),
    "moving_average": ("moving_average", dict(window=5), lambda P, x: P.moving_average(x, 5)),
}


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_growth(call):
    """(peak, after) resident growth of call(), in KiB."""
    gc.collect()
    before = status_kib("VmRSS")
    reset_peak()
    out = call()
    peak = status_kib("VmHWM")
    after = status_kib("VmRSS")
    del out
    return peak - before, after - before


def source_scan(dv, rows):
    # A pulse in noise, as int8 A-scans; the grid is rows x 1.
    rng = np.random.default_rng(1)
    data = rng.integers(-40, 41, size=(rows, COLS), dtype=np.int8)
    data += (60 * np.sin(np.arange(COLS) * 0.3)).astype(np.int8)
    header = dv.SAMHeader(1, rows, COLS, 100.0, 0, 1.0)
    return dv.SAMScan.from_data(data, header, samlabels=dv.SAMLabels(np.zeros(rows, np.int8)))


def worker(args):
    import _duroviz as dv

    P = dv.preprocessing
    scan = source_scan(dv, args.rows)
    names = [n for n in CASES if not args.only or n in args.only]
    report = {}
    for name in names:
        strategy, kw, function = CASES[name]
        # Equal bits first, in a run of its own.
        ds = dv.SAMDataset([scan])
        expected = function(P, ds.X)
        ds._preprocess(strategy, **kw)
        x = ds.X
        assert x.shape == expected.shape and np.array_equal(x.view(np.uint32), expected.view(np.uint32)), name
        del ds, x, expected
        # Timed runs: the function's result is released before the dispatch
        # runs, so that both calls allocate their result beside X alone.
        t_fn, t_ds = [], []
        for _ in range(args.repeat):
            ds = dv.SAMDataset([scan])
            t = time.perf_counter()
            out = function(P, ds.X)
            t_fn.append(time.perf_counter() - t)
            del out
            t = time.perf_counter()
            ds._preprocess(strategy, **kw)
            t_ds.append(time.perf_counter() - t)
            del ds
        report[name] = dict(fn=statistics.median(t_fn), ds=statistics.median(t_ds), fn_min=min(t_fn), ds_min=min(t_ds))
        if args.memory:
            ds = dv.SAMDataset([scan])
            xbytes = ds.X.nbytes / 1024
            fn_peak, _ = peak_growth(lambda: function(P, ds.X))
            ds_peak, ds_after = peak_growth(lambda: ds._preprocess(strategy, **kw))
            report[name].update(fn_peak=fn_peak / xbytes, ds_peak=ds_peak / xbytes, ds_after=ds_after / xbytes)
            del ds
    print(json.dumps(report))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=250_000)
    p.add_argument("--small", action="store_true", help="use 20,000 rows")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*", help="names of the cases to run")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.small:
        args.rows = 20_000
    if args.worker:
        worker(args)
        return

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    print(f"cores: {cores} (usable: {usable}); {args.rows} rows x {COLS} samples "
          f"(X: {args.rows * COLS * 4 / 2**30:.2f} GiB), median of {args.repeat}")
    worker_args = ["--rows", str(args.rows), "--repeat", str(args.repeat)]
    if args.only:
        worker_args += ["--only", *args.only]
    results = run_at_thread_counts(__file__, worker_args, default_extra=["--memory"])

    print(f"{'strategy':<20}{'threads':<20}{'function [s]':>13}{'_preprocess [s]':>16}{'ratio':>7}{'min ratio':>10}"
          f"{'peak fn [X]':>13}{'peak ds [X]':>13}{'after ds [X]':>13}")
    for name in next(iter(results.values())):
        for label, rep in results.items():
            r = rep[name]
            mem = ""
            if "ds_peak" in r:
                mem = f"{r['fn_peak']:>13.2f}{r['ds_peak']:>13.2f}{r['ds_after']:>13.2f}"
            print(f"{name:<20}{label:<20}{r['fn']:>13.4f}{r['ds']:>16.4f}{r['ds'] / r['fn']:>7.2f}"
                  f"{r['ds_min'] / r['fn_min']:>10.2f}{mem}")


if __name__ == "__main__":
    main()

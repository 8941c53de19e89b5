"""Benchmark of the spectral methods of a scan against scipy.signal.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_spectral.py [--small] [--shape L C S] [--repeat K]

Each method is timed against the scipy call that computes the same result
(periodic Hann window, no detrending, no boundary extension or padding,
one-sided density or spectrum scaling); the int8 to float conversion is
counted on both sides. Results are compared within float32 tolerance before
anything is timed. Timings are medians of K runs, taken once at the OpenMP
runtime's default thread count and once with OMP_NUM_THREADS=1, each in its
own process.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def scipy_call(method, x8, fs, nperseg, noverlap):
    from scipy import signal

    x = x8.astype(np.float32)
    common = dict(fs=fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, return_onesided=True)
    if method == "psd":
        return signal.welch(x, scaling="density", average="mean", **common)
    if method == "power_spectrogram":
        return signal.spectrogram(x, scaling="density", mode="psd", **common)
    return signal.stft(x, boundary=None, padded=False, scaling="spectrum", **common)


def check(method, ours, ref, tzero):
    assert len(ours) == len(ref), method
    np.testing.assert_allclose(ours[0], ref[0], rtol=1e-6, err_msg=method + " freqs")
    if method != "psd":
        shift = tzero * 1e-9 if method == "_compute_stft" else 0.0
        np.testing.assert_allclose(ours[1], ref[1] + shift, rtol=1e-6, err_msg=method + " times")
    a, b = ours[-1], ref[-1]
    assert a.shape == b.shape, (method, a.shape, b.shape)
    scale = float(np.max(np.abs(b)))
    # Chunked so that the comparison of gigabyte results needs little memory.
    step = max(1, len(a) // 64)
    worst = 0.0
    for i in range(0, len(a), step):
        worst = max(worst, float(np.max(np.abs(a[i : i + step] - b[i : i + step]))))
    assert worst <= 1e-5 * scale, (method, worst, scale)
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
    import _duroviz as dv

    nlines, cols, scanlen = args.shape
    samplerate, tzero = 100.0, 1500
    fs = samplerate * 1e6
    rng = np.random.default_rng(1)
    x8 = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    scan = dv.SAMScan.from_data(x8, dv.SAMHeader(cols, nlines, scanlen, samplerate, tzero, 1.0))
    report = {}
    for method in ("psd", "_compute_stft", "power_spectrogram"):
        ours = lambda: getattr(scan, method)(args.nperseg, args.noverlap)  # noqa: E731
        ref = lambda: scipy_call(method, x8, fs, args.nperseg, args.noverlap)  # noqa: E731
        err = check(method, ours(), ref(), tzero) if not args.skip_check else float("nan")
        t_ours = median_time(ours, args.repeat)
        t_ref = median_time(ref, args.repeat) if not args.skip_scipy else float("nan")
        report[method] = dict(ours=t_ours, scipy=t_ref, rel_error=err)
    print(json.dumps(report))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--shape", type=int, nargs=3, metavar=("NLINES", "COLS", "SCANLEN"), default=[500, 500, 1000])
    p.add_argument("--small", action="store_true", help="use a 100 x 100 x 1000 scan")
    p.add_argument("--nperseg", type=int, default=256)
    p.add_argument("--noverlap", type=int, default=128)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--skip-check", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--skip-scipy", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.small:
        args.shape = [100, 100, 1000]
    if args.worker:
        worker(args)
        return

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    nlines, cols, scanlen = args.shape
    print(f"cores: {cores} (usable: {usable}); scan {nlines} x {cols} x {scanlen}, "
          f"nperseg {args.nperseg}, noverlap {args.noverlap}, median of {args.repeat}")
    results = {}
    for label, threads in (("default threads", None), ("OMP_NUM_THREADS=1", "1")):
        env = dict(os.environ)
        if threads is None:
            env.pop("OMP_NUM_THREADS", None)
        else:
            env["OMP_NUM_THREADS"] = threads
        cmd = [sys.executable, __file__, "--worker", "--shape", *map(str, args.shape), "--nperseg",
               str(args.nperseg), "--noverlap", str(args.noverlap), "--repeat", str(args.repeat)]
        out = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            sys.exit(f"worker with {label} failed")
        results[label] = json.loads(out.stdout.strip().splitlines()[-1])

    print(f"{'method':<20}{'threads':<20}{'ours [s]':>10}{'scipy [s]':>11}{'speed-up':>10}{'rel. err':>10}")
    for method in ("psd", "_compute_stft", "power_spectrogram"):
        for label, rep in results.items():
            r = rep[method]
            print(f"{method:<20}{label:<20}{r['ours']:>10.3f}{r['scipy']:>11.3f}"
                  f"{r['scipy'] / r['ours']:>9.1f}x{r['rel_error']:>10.1e}")


if __name__ == "__main__":
    main()

"""C-scan images and normalised data of an in-memory scan against the numpy
expressions a user would write for them.

Run on demand (not a test):

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_scan.py [--small] [--runs N]

Every result is first checked equal to numpy's; then the median of several
runs is reported as numpy time / our time (above 1: we are faster), at the
default thread count and, in a subprocess, with OMP_NUM_THREADS=1.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _duroviz as dv


def numpy_cases(data, nlines, cols):
    return {
        "max": lambda: data.max(axis=1).reshape(nlines, cols),
        "absmax": lambda: np.minimum(np.abs(data.astype(np.int16)).max(axis=1), 127)
        .astype(np.int8).reshape(nlines, cols),
        "power": lambda: (data.astype(np.float32) ** 2).sum(axis=1).reshape(nlines, cols),
        "normalized_data": lambda: data.astype(np.float32) / 128,
    }


def our_cases(scan):
    return {
        "max": lambda: scan.image("max"),
        "absmax": lambda: scan.image("absmax"),
        "power": lambda: scan.image("power"),
        "normalized_data": lambda: scan.normalized_data(),
    }


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        del out
    return statistics.median(times)


def run(args):
    nlines, cols, scanlen = args.shape
    rng = np.random.default_rng(7)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = dv.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=0,
                          resolution=1.0)
    scan = dv.SAMScan.from_data(data, header)
    ours, theirs = our_cases(scan), numpy_cases(data, nlines, cols)
    threads = os.environ.get("OMP_NUM_THREADS", "default")
    print(f"threads: {threads}  (cores: {os.cpu_count()})  scan {nlines} x {cols} x {scanlen} int8, "
          f"median of {args.runs} runs, load average {os.getloadavg()[0]:.1f}")
    print(f"  {'operation':<16} {'ours ms':>9} {'numpy ms':>9} {'ratio':>7}")
    ratios = {}
    for name in ours:
        a, b = ours[name](), theirs[name]()
        if a.dtype != b.dtype or a.shape != b.shape or not np.array_equal(a, b):
            raise SystemExit(f"{name}: result differs from numpy")
        del a, b
        t_ours = median_time(ours[name], args.runs)
        t_np = median_time(theirs[name], args.runs)
        ratios[name] = t_np / t_ours
        print(f"  {name:<16} {t_ours * 1e3:9.2f} {t_np * 1e3:9.2f} {ratios[name]:7.2f}x")
    return ratios


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help="100 x 100 x 1000 instead of 500 x 500 x 1000")
    ap.add_argument("--shape", type=int, nargs=3, metavar=("NLINES", "COLS", "SCANLEN"), default=None)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--single", action="store_true", help="run once in this process only")
    args = ap.parse_args()
    if args.shape is None:
        args.shape = (100, 100, 1000) if args.small else (500, 500, 1000)

    run(args)
    if args.single:
        return
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--single", "--runs", str(args.runs), "--shape",
           *map(str, args.shape)]
    print()
    sys.stdout.flush()
    subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()

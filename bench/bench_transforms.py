"""Benchmark of the scan transforms against their numpy and scipy formulations.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_transforms.py [--small] [--repeats N]

The scan has 500 x 500 A-scans of 1000 samples (--small: 100 x 100 x 1000).
Every operation's result is first checked against its reference (equal, or for
decimation within the int8 truncation of scipy's float result), then timed;
the table shows medians and the speed-up over the reference at the default
thread count and, run again in a subprocess, with OMP_NUM_THREADS=1.

"rotate 90 v" is the rotation of a scan whose old samples a numpy view still
holds (a new buffer is filled then; without views the samples are moved
inside their own buffer).

Targets: decimation at least 3x faster than scipy.signal.decimate at one
thread; mean and median downsampling and z-gating at least 5x faster than
numpy at the default thread count (of an 8-core machine); rotation,
mirroring and the selections (serial) at least as fast as
numpy.ascontiguousarray of the equivalent numpy view.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _duroviz as dv


# --- data ---------------------------------------------------------------------------------

def make_scan(nlines, cols, scanlen, seed=7):
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-8, 9, size=(n, scanlen), dtype=np.int8)
    # One echo per A-scan at a varying depth, so that gating windows differ.
    t = np.arange(64)
    pulse = np.round(110 * np.exp(-((t - 32) / 10.0) ** 2) * np.sin(t / 2.5)).astype(np.int16)
    pos = rng.integers(scanlen // 10, scanlen // 2, size=n)
    cols_idx = pos[:, None] + t[None, :]
    rows_idx = np.arange(n)[:, None]
    data[rows_idx, cols_idx] = np.clip(data[rows_idx, cols_idx] + pulse[None, :], -128, 127).astype(np.int8)
    h = dv.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=1000, resolution=10.0)
    labels = dv.SAMLabels(rng.integers(-1, 3, size=n).astype(np.int8), ["healthy", "a", "b"])
    return dv.SAMScan.from_data(data, h, samlabels=labels)


# --- references -------------------------------------------------------------------------

def ref_decimate(x, q, chunk=4096):
    """scipy's float result of the used samples, row chunk by row chunk (so
    that the float64 copies stay small), and the time it took."""
    from scipy import signal
    n = (x.shape[1] // q) * q
    out = np.empty((x.shape[0], n // q))
    elapsed = 0.0
    for r in range(0, x.shape[0], chunk):
        xf = x[r : r + chunk, :n].astype(np.float64)
        t0 = time.perf_counter()
        out[r : r + chunk] = signal.decimate(xf, q, ftype="iir", zero_phase=True)
        elapsed += time.perf_counter() - t0
    return out, elapsed


def ref_mean(x, q):
    n = (x.shape[1] // q) * q
    return np.trunc(x[:, :n].reshape(x.shape[0], -1, q).mean(axis=2)).astype(np.int8)


def ref_median(x, q):
    n = (x.shape[1] // q) * q
    return np.trunc(np.median(x[:, :n].reshape(x.shape[0], -1, q), axis=2)).astype(np.int8)


def ref_zgate(x, threshold, length):
    hit = np.abs(x.astype(np.int16)) >= threshold * 127.0
    found = hit.any(axis=1)
    start = np.minimum(hit.argmax(axis=1), x.shape[1] - length)
    out = np.take_along_axis(x, start[:, None] + np.arange(length)[None, :], axis=1)
    out[~found] = 0
    return out, np.where(found, start, -1)


# --- timing -------------------------------------------------------------------------------

def median_time(fn, repeats, setup=None):
    """Median wall time of fn(setup()). The argument and the result stay
    alive until the clock has stopped, so neither side is timed releasing
    memory: numpy keeps its input and we keep the input of an in-place
    operation (through a view of its old samples)."""
    times = []
    for _ in range(repeats):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        result = fn(arg)
        times.append(time.perf_counter() - t0)
        del arg, result
    return statistics.median(times)


def fresh_with_view(s):
    def setup():
        c = s.copy()
        return c, c.data
    return setup


def check(name, ok):
    if not ok:
        raise SystemExit(f"result mismatch: {name}")


def worker(args):
    nl, nc, L = (100, 100, 1000) if args.small else (500, 500, 1000)
    q, thr, glen = args.factor, 0.5, 500
    s = make_scan(nl, nc, L)
    x = s.data
    view = x.reshape(nl, nc, L)
    R = args.repeats
    fresh = fresh_with_view(s)
    ours, ref = {}, {}
    with_ref = args.reference

    # Decimation.
    c = s._downsampled(q, "decimate")
    if with_ref:
        y, ref["decimate"] = ref_decimate(x, q)
        stored = np.where(y >= -128, np.where(y > 127, 127, np.trunc(y)), -128).astype(np.int64)
        diff = c.data.astype(np.int64) - stored
        border = np.abs(y - np.round(y)) < 1e-7
        check("decimate", np.all(np.abs(diff) <= 1) and np.all(border[diff != 0]))
    ours["decimate"] = median_time(lambda a: a[0]._downsample(q, "decimate"), R, fresh)

    # Mean and median.
    for mode, fn in (("mean", ref_mean), ("median", ref_median)):
        if with_ref:
            check(mode, np.array_equal(s._downsampled(q, mode).data, fn(x, q)))
            ref[mode] = median_time(lambda a: fn(x, q), R)
        ours[mode] = median_time(lambda a: a[0]._downsample(q, mode), R, fresh)

    # Sampling (serial).
    if with_ref:
        n = (L // q) * q
        check("sample", np.array_equal(s._downsampled(q, "sample").data, x[:, :n:q]))
        ref["sample"] = median_time(lambda a: np.ascontiguousarray(x[:, :n:q]), R)
    ours["sample"] = median_time(lambda a: a[0]._downsample(q, "sample"), R, fresh)

    # Z-gating.
    if with_ref:
        g = s._zgate_copy(thr, glen)
        out, rel = ref_zgate(x, thr, glen)
        check("zgate", np.array_equal(g.data, out) and np.array_equal(g.starts, rel))
        ref["zgate"] = median_time(lambda a: ref_zgate(x, thr, glen), R)
    ours["zgate"] = median_time(lambda a: a[0]._zgate_ip(thr, glen), R, fresh)

    # Geometry: in place on a scan of its own (each call moves every sample once).
    geo = {
        "rotate 90": (lambda a: a._rotate(90), lambda: np.ascontiguousarray(np.rot90(view, k=-1)),
                      lambda: np.array_equal(s._rotated(90).data.reshape(nc, nl, L), np.rot90(view, k=-1))),
        "rotate 180": (lambda a: a._rotate(180), lambda: np.ascontiguousarray(np.rot90(view, k=2)),
                       lambda: np.array_equal(s._rotated(180).data.reshape(nl, nc, L), np.rot90(view, k=2))),
        "mirror x": (lambda a: a._mirror("x"), lambda: np.ascontiguousarray(view[:, ::-1]),
                     lambda: np.array_equal(s._mirrored("x").data.reshape(nl, nc, L), view[:, ::-1])),
        "mirror y": (lambda a: a._mirror("y"), lambda: np.ascontiguousarray(view[::-1]),
                     lambda: np.array_equal(s._mirrored("y").data.reshape(nl, nc, L), view[::-1])),
    }
    l0, l1, c0, c1 = nl // 5, nl * 4 // 5, nc // 10, nc * 9 // 10
    t0, t1 = 1000 + 100 * 4.0, 1000 + 600 * 4.0  # samples 100 .. 599 at 250 MHz
    sel = {
        "rectangle": (lambda a: s._rectangle_select(l0, l1, c0, c1),
                      lambda: np.ascontiguousarray(view[l0:l1, c0:c1]),
                      lambda: np.array_equal(s._rectangle_select(l0, l1, c0, c1).data.reshape(l1 - l0, c1 - c0, L),
                                             view[l0:l1, c0:c1])),
        "time range": (lambda a: s._time_range_select(t0, t1), lambda: np.ascontiguousarray(x[:, 100:600]),
                       lambda: np.array_equal(s._time_range_select(t0, t1).data, x[:, 100:600])),
    }
    for name, (mine, theirs, ok) in geo.items():
        if with_ref:
            check(name, ok())
            ref[name] = median_time(lambda a: theirs(), R)
        own = s.copy()
        # Samples that no numpy view holds are rearranged inside their buffer.
        ours[name] = median_time(lambda a: mine(own), R)
        if name == "rotate 90":
            # With a view of the old samples alive, a new buffer is filled.
            if with_ref:
                ref[name + " v"] = ref[name]
            ours[name + " v"] = median_time(lambda a: mine(a[0]), R, lambda: (own, own.data))
        del own
    for name, (mine, theirs, ok) in sel.items():
        if with_ref:
            check(name, ok())
            ref[name] = median_time(lambda a: theirs(), R)
        ours[name] = median_time(mine, R)
    print(json.dumps({"ours": ours, "ref": ref}))


TARGETS = {  # operation: (target speed-up, at which thread count)
    "decimate": (3.0, "1"), "mean": (5.0, "default"), "median": (5.0, "default"), "zgate": (5.0, "default"),
    "sample": (1.0, "default"), "rotate 90": (1.0, "default"), "rotate 90 v": (1.0, "default"),
    "rotate 180": (1.0, "default"),
    "mirror x": (1.0, "default"), "mirror y": (1.0, "default"), "rectangle": (1.0, "default"),
    "time range": (1.0, "default"),
}


def run_worker(argv, env):
    out = subprocess.run([sys.executable, __file__, "--worker"] + argv, env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small", action="store_true", help="100 x 100 x 1000 instead of 500 x 500 x 1000")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--factor", type=int, default=4, help="downsampling factor")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--reference", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        worker(args)
        return

    base = ["--repeats", str(args.repeats), "--factor", str(args.factor)] + (["--small"] if args.small else [])
    cores = len(os.sched_getaffinity(0))
    size = "100 x 100 x 1000" if args.small else "500 x 500 x 1000"
    print(f"scan {size}, factor {args.factor}, {args.repeats} repeats; cores: {os.cpu_count()} "
          f"(usable {cores}); OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    default = run_worker(base + ["--reference"], dict(os.environ))
    single = run_worker(base, dict(os.environ, OMP_NUM_THREADS="1"))
    ref = default["ref"]
    print("all results checked against their references")
    print(f"{'operation':<12} {'reference':>10} {'ours':>10} {'speed-up':>9} {'ours 1 thr':>11} {'speed-up':>9}"
          f" {'scaling':>8}  target")
    failed = []
    for name, (target, at) in TARGETS.items():
        r, o, o1 = ref[name], default["ours"][name], single["ours"][name]
        ratio, ratio1 = r / o, r / o1
        got = ratio1 if at == "1" else ratio
        ok = got >= target
        if not ok:
            failed.append(name)
        print(f"{name:<12} {r * 1e3:9.1f}ms {o * 1e3:8.1f}ms {ratio:8.1f}x {o1 * 1e3:9.1f}ms {ratio1:8.1f}x"
              f" {o1 / o:7.1f}x  >= {target:g}x at {at} thread{'s' if at != '1' else ''}: "
              f"{'ok' if ok else 'MISSED'}")
    if failed:
        print("missed:", ", ".join(failed))


if __name__ == "__main__":
    main()

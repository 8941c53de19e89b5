"""Benchmark of .h5sam reading (run on demand; not a test).

Eager opening of a deflate-compressed scan against h5py's read_direct into a
preallocated array (time and peak memory, each read in a fresh process), and
lazy opening (time, for a small and a large file). Run at the default thread
count and with OMP_NUM_THREADS=1.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_h5sam.py            # 500 x 500 x 1000
    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_h5sam.py --small    # 100 x 100 x 1000
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# One measurement in a fresh interpreter: peak RSS is per process.
CHILD = r"""
import json, resource, sys, time
import numpy as np
mode, path, warm = sys.argv[1], sys.argv[2], sys.argv[3]
# The libraries are loaded and used once on a tiny file first, so that what
# is measured is the read, not the first touch of the libraries' code.
if mode in ("ours", "lazy"):
    import _duroviz as dv
    dv.SAMScan(warm, False).data
else:
    import h5py
    with h5py.File(warm, "r") as f:
        f["data"].read_direct(np.empty(f["data"].shape, np.int8))
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
# Peak RSS from here on: the peak of the imports is cleared (VmHWM reset);
# where that is refused, the peak of getrusage is taken against the
# current RSS.
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    def rss():
        return status("VmHWM")
except OSError:
    def rss():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = status("VmRSS")
t0 = time.perf_counter()
if mode == "ours":
    s = dv.SAMScan(path, False)
    n = s.data.nbytes
elif mode == "h5py":
    with h5py.File(path, "r") as f:
        d = f["data"]
        out = np.empty(d.shape, np.int8)
        d.read_direct(out)
        n = out.nbytes
elif mode == "lazy":
    s = dv.SAMScan(path, True)
    n = len(s)
t1 = time.perf_counter()
print(json.dumps({"seconds": t1 - t0, "peak_delta": rss() - before, "bytes": n}))
"""


def make_scan_file(path, nlines, cols, scanlen):
    """A scan of SAM-like A-scans (decaying echoes plus noise), written by our writer."""
    import _duroviz as dv

    rows = nlines * cols
    rng = np.random.default_rng(0)
    t = np.arange(scanlen, dtype=np.float32)
    data = np.empty((rows, scanlen), np.int8)
    block = 4096
    for r0 in range(0, rows, block):
        r1 = min(rows, r0 + block)
        k = r1 - r0
        delay = rng.uniform(min(50, scanlen / 4), scanlen / 2, size=(k, 1)).astype(np.float32)
        amp = rng.uniform(20, 110, size=(k, 1)).astype(np.float32)
        x = t[None, :] - delay
        sig = amp * np.exp(-np.maximum(x, 0) / 60.0) * np.sin(0.4 * x) * (x > 0)
        sig += rng.normal(0, 2.0, size=sig.shape).astype(np.float32)
        data[r0:r1] = np.clip(np.rint(sig), -128, 127).astype(np.int8)
    header = dv.SAMHeader(cols, nlines, scanlen, 500.0, 0, 10.0)
    dv.SAMScan.from_data(data, header).to_h5sam(path)
    return data


def run_child(mode, path, env, warm):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, warm], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{mode} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(mode, path, env, repeat, warm):
    runs = [run_child(mode, path, env, warm) for _ in range(repeat)]
    return (statistics.median(r["seconds"] for r in runs), statistics.median(r["peak_delta"] for r in runs),
            runs[0]["bytes"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="100 x 100 x 1000 instead of 500 x 500 x 1000")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="directory for the scan files (default: a temporary one)")
    args = ap.parse_args()
    nlines, cols, scanlen = (100, 100, 1000) if args.small else (500, 500, 1000)

    import h5py
    import _duroviz as dv

    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}); "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        big = os.path.join(tmp, "big.h5sam")
        small = os.path.join(tmp, "tiny.h5sam")
        t0 = time.perf_counter()
        ref = make_scan_file(big, nlines, cols, scanlen)
        make_scan_file(small, 2, 2, scanlen)
        # The same A-scans (labels) with a hundredth of the samples.
        short = os.path.join(tmp, "short.h5sam")
        make_scan_file(short, nlines, cols, max(1, scanlen // 100))
        print(f"scan {nlines} x {cols} x {scanlen} = {ref.nbytes / 1e6:.0f} MB of samples, "
              f"file {os.path.getsize(big) / 1e6:.0f} MB (deflate 3), made in {time.perf_counter() - t0:.1f} s")

        # Same values first: ours against h5py's read.
        with h5py.File(big, "r") as f:
            assert f["data"].compression == "gzip"
            theirs = np.empty(f["data"].shape, np.int8)
            f["data"].read_direct(theirs)
        ours = dv.SAMScan(big, False).data
        assert np.array_equal(ours, theirs) and np.array_equal(ours, ref), "results differ"
        lazy = dv.SAMScan(big, True)
        assert not lazy.loaded and np.array_equal(lazy.data, ref), "lazy results differ"
        del ours, theirs, lazy
        print("results equal (eager, lazy and h5py)")

        for label, extra in (("default threads", {}), ("OMP_NUM_THREADS=1", {"OMP_NUM_THREADS": "1"})):
            env = dict(os.environ, **extra)
            if not extra:
                env.pop("OMP_NUM_THREADS", None)
            run_child("ours", big, env, small)  # warm the page cache
            t_ours, m_ours, n = measure("ours", big, env, args.repeat, small)
            t_h5, m_h5, _ = measure("h5py", big, env, args.repeat, small)
            t_lz_big, _, _ = measure("lazy", big, env, args.repeat, small)
            t_lz_short, _, _ = measure("lazy", short, env, args.repeat, small)
            t_lz_small, _, _ = measure("lazy", small, env, args.repeat, small)
            print(f"\n[{label}] medians of {args.repeat} fresh processes")
            print(f"  eager open, ours       : {t_ours * 1e3:8.1f} ms   peak +{m_ours / 1e6:7.1f} MB "
                  f"({m_ours / n:.3f} x samples)")
            print(f"  h5py read_direct       : {t_h5 * 1e3:8.1f} ms   peak +{m_h5 / 1e6:7.1f} MB "
                  f"({m_h5 / n:.3f} x samples)")
            print(f"  ratio ours / h5py      : time {t_ours / t_h5:.3f}   peak {m_ours / max(m_h5, 1):.3f}")
            print(f"  lazy open, {nlines * cols:>7} A-scans x {scanlen:>5}: {t_lz_big * 1e3:8.3f} ms")
            print(f"  lazy open, {nlines * cols:>7} A-scans x {max(1, scanlen // 100):>5}: {t_lz_short * 1e3:8.3f} ms   "
                  f"(ratio to it {t_lz_big / max(t_lz_short, 1e-9):.2f})")
            print(f"  lazy open, {4:>7} A-scans x {scanlen:>5}: {t_lz_small * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()

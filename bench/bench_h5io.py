"""Benchmark of .h5sam file work on every core (run on demand; not a test).

Eager opening and loading of a lazily opened scan against h5py's read_direct
into a preallocated array, and writing (SAMScan.to_h5sam) against h5py's
create_dataset with the same chunks, gzip level 3 and no shuffle. Results are
checked equal first (the samples, and every stored chunk of the two written
files). Each measurement runs in a fresh process; medians of --repeat runs,
at the default thread count and with OMP_NUM_THREADS=1. The children run with
OPENBLAS_NUM_THREADS=1: neither side uses BLAS, and numpy's BLAS threads
otherwise spin on every core for a while after the import, right when the
measurement runs.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_h5io.py            # 500 x 500 x 1000
    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_h5io.py --small    # 100 x 100 x 1000
    ... --before OTHER_BUILD_DIR    # also time an earlier build of the module ("today")
    ... --many-only                 # the many-chunk rows alone

Many chunks: a scan of 32,000 A-scans of 16 samples stored one per gzip
chunk by h5py (--many sets the count), read by io.read_h5sam, the eager
opening, the lazy opening's image() and the converter (each against h5py
reading the samples and labels), and a dataset whose X is stored so, read by
io.read_h5samd (against h5py reading X and labels).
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_h5sam import make_scan_file  # noqa: E402

CHILD = r"""
import json, resource, sys, time
import numpy as np
mode, path, out, warm = sys.argv[1:5]
chunk_rows = int(sys.argv[5])
import h5py
import _duroviz as dv
# The libraries' code is touched once on a tiny file first.
dv.SAMScan(warm, False).data
with h5py.File(warm, "r") as f:
    f["data"].read_direct(np.empty(f["data"].shape, np.int8))
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
if mode in ("write", "h5py_write"):
    src = dv.SAMScan(path, False)
    data = src.data
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    def rss():
        return status("VmHWM")
except OSError:
    def rss():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
before = status("VmRSS")
if mode == "lazy":
    s = dv.SAMScan(path, True)
t0 = time.perf_counter()
if mode == "open":
    s = dv.SAMScan(path, False)
    n = s.data.nbytes
elif mode == "lazy":
    s.load()
    n = s.data.nbytes
elif mode == "h5py_read":
    with h5py.File(path, "r") as f:
        d = f["data"]
        a = np.empty(d.shape, np.int8)
        d.read_direct(a)
        n = a.nbytes
elif mode == "write":
    src.to_h5sam(out)
    n = data.nbytes
elif mode == "h5py_write":
    with h5py.File(out, "w") as f:
        f.create_dataset("data", data=data, chunks=(chunk_rows, data.shape[1]), compression="gzip",
                         compression_opts=3, shuffle=False)
    n = data.nbytes
elif mode == "many_read":
    n = dv.io.read_h5sam(path)[0].nbytes
elif mode == "many_image":
    n = dv.SAMScan(path, True).image("max").nbytes
elif mode == "many_convert":
    dv.io.convert_h5sam_to_h5samd([path], out)
    n = 0
elif mode == "many_x":
    n = dv.io.read_h5samd(path).X.nbytes
elif mode in ("h5py_many", "h5py_many_x"):
    with h5py.File(path, "r") as f:
        a = f["data" if mode == "h5py_many" else "X"][...]
        f["labels"][...]
    n = a.nbytes
t1 = time.perf_counter()
print(json.dumps({"seconds": t1 - t0, "peak_delta": rss() - before, "bytes": n}))
"""


def run_child(mode, path, out, warm, chunk_rows, env):
    r = subprocess.run([sys.executable, "-c", CHILD, mode, path, out, warm, str(chunk_rows)], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{mode} failed:\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def measure(mode, path, out, warm, chunk_rows, env, repeat):
    runs = [run_child(mode, path, out, warm, chunk_rows, env) for _ in range(repeat)]
    return statistics.median(r["seconds"] for r in runs), statistics.median(r["peak_delta"] for r in runs), \
        runs[0]["bytes"]


def make_many_chunk_files(scan, dataset, rows):
    """A scan and a dataset whose samples (X) are stored one row per gzip
    chunk, written by h5py; their samples and X."""
    import h5py

    data = np.random.default_rng(1).integers(-100, 101, size=(rows, 16), dtype=np.int8)
    with h5py.File(scan, "w") as f:
        f.create_group("header").attrs.update(scanspline=rows // 100, nlines=100, scanlen=16)
        f.create_dataset("data", data=data, chunks=(1, 16), compression="gzip")
        f["labels"] = (np.arange(rows) % 2).astype(np.int8)
    x = data.astype(np.float32)
    with h5py.File(dataset, "w") as f:
        f.create_dataset("X", data=x, chunks=(1, 16), compression="gzip")
        f["labels"] = (np.arange(rows) % 2).astype(np.int8)
        f["label_names"] = np.array([b"healthy", b"x"])
    return data, x


MANY_ROWS = [
    # (our mode, label, h5py's mode, file)
    ("many_read", "io.read_h5sam", "h5py_many", "scan"),
    ("open", "eager open", "h5py_many", "scan"),
    ("many_image", "lazy image()", "h5py_many", "scan"),
    ("many_convert", "converter", "h5py_many", "scan"),
    ("many_x", "io.read_h5samd", "h5py_many_x", "dataset"),
]


def many_chunks(tmp, warm, rows, builds, repeat, base_env):
    import _duroviz as dv

    files = {"scan": os.path.join(tmp, "many.h5sam"), "dataset": os.path.join(tmp, "many.h5samd")}
    out = os.path.join(tmp, "many_out.h5samd")
    data, x = make_many_chunk_files(files["scan"], files["dataset"], rows)
    # Same results first.
    assert np.array_equal(dv.io.read_h5sam(files["scan"])[0], data), "io.read_h5sam differs"
    assert np.array_equal(dv.SAMScan(files["scan"], False).data, data), "eager open differs"
    assert np.array_equal(dv.SAMScan(files["scan"], True).image("max"), data.max(axis=1).reshape(100, -1)), \
        "lazy image differs"
    dv.io.convert_h5sam_to_h5samd([files["scan"]], out)
    assert np.array_equal(dv.io.read_h5samd(out).X, x), "converted X differs"
    assert np.array_equal(dv.io.read_h5samd(files["dataset"]).X, x), "io.read_h5samd differs"
    print(f"\nmany chunks: {rows} rows of 16 samples, one gzip chunk each (h5py's files); results equal: "
          f"io.read_h5sam, eager open, lazy image, converter, io.read_h5samd")
    for label, extra in (("default threads", {}), ("OMP_NUM_THREADS=1", {"OMP_NUM_THREADS": "1"})):
        env = dict(base_env, **extra)
        theirs = {m: measure(m, files[f], out, warm, 1, env, repeat)[0] for m, f in
                  (("h5py_many", "scan"), ("h5py_many_x", "dataset"))}
        print(f"[{label}] medians of {repeat} fresh processes; h5py reads the samples (X) and labels in "
              f"{theirs['h5py_many'] * 1e3:.1f} ms ({theirs['h5py_many_x'] * 1e3:.1f} ms)")
        for mode, name, ref, f in MANY_ROWS:
            line = f"  {name:15s}"
            for build_name, build in builds:
                benv = dict(env)
                if build:
                    benv["PYTHONPATH"] = build
                t = measure(mode, files[f], out, warm, 1, benv, repeat)[0]
                line += f" | {build_name} {t * 1e3:9.1f} ms, h5py / it {theirs[ref] / t:6.2f}"
            print(line)


def stored_chunks(path):
    import h5py

    with h5py.File(path, "r") as f:
        d = f["data"]
        out = []
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, raw = d.id.read_direct_chunk(info.chunk_offset)
            out.append((tuple(info.chunk_offset), mask, bytes(raw)))
        return sorted(out), d.chunks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="100 x 100 x 1000 instead of 500 x 500 x 1000")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    ap.add_argument("--before", default=None, help="build directory of an earlier module, timed as well")
    ap.add_argument("--many", type=int, default=32000, help="rows (and chunks) of the many-chunk files")
    ap.add_argument("--many-only", action="store_true", help="only the many-chunk rows")
    args = ap.parse_args()
    nlines, cols, scanlen = (100, 100, 1000) if args.small else (500, 500, 1000)

    import h5py
    import _duroviz as dv

    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}); load average "
          f"{os.getloadavg()[0]:.1f}; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        big = os.path.join(tmp, "big.h5sam")
        warm = os.path.join(tmp, "tiny.h5sam")
        out_ours = os.path.join(tmp, "ours.h5sam")
        out_h5py = os.path.join(tmp, "h5py.h5")
        builds = [("ours", None)] + ([("before", args.before)] if args.before else [])
        base_env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        base_env.pop("OMP_NUM_THREADS", None)
        if args.many_only:
            make_scan_file(warm, 2, 2, scanlen)
            many_chunks(tmp, warm, args.many, builds, args.repeat, base_env)
            return
        t0 = time.perf_counter()
        ref = make_scan_file(big, nlines, cols, scanlen)
        make_scan_file(warm, 2, 2, scanlen)
        print(f"scan {nlines} x {cols} x {scanlen} = {ref.nbytes / 1e6:.0f} MB of samples, "
              f"file {os.path.getsize(big) / 1e6:.0f} MB (deflate 3), made in {time.perf_counter() - t0:.1f} s")
        chunk_rows = min(ref.shape[0], max(1, 1048576 // ref.shape[1]))

        # Same results first.
        with h5py.File(big, "r") as f:
            theirs = np.empty(f["data"].shape, np.int8)
            f["data"].read_direct(theirs)
        assert np.array_equal(theirs, ref), "h5py reads other samples"
        assert np.array_equal(dv.SAMScan(big, False).data, ref), "eager open differs"
        lazy = dv.SAMScan(big, True)
        assert not lazy.loaded
        lazy.load()
        assert np.array_equal(lazy.data, ref), "lazy load differs"
        del lazy, theirs
        run_child("write", big, out_ours, warm, chunk_rows, base_env)
        run_child("h5py_write", big, out_h5py, warm, chunk_rows, base_env)
        a, b = stored_chunks(out_ours), stored_chunks(out_h5py)
        assert a[1] == b[1] == (chunk_rows, ref.shape[1]) and a[0] == b[0], "written chunks differ"
        assert np.array_equal(dv.SAMScan(out_ours, False).data, ref), "written file reads back other samples"
        print(f"results equal: eager, lazy and h5py reads; all {len(a[0])} chunks of the written files "
              f"(bytes and filter masks)")

        for label, extra in (("default threads", {}), ("OMP_NUM_THREADS=1", {"OMP_NUM_THREADS": "1"})):
            env = dict(base_env, **extra)
            run_child("open", big, out_ours, warm, chunk_rows, env)  # page cache
            res = {}
            for mode in ("h5py_read", "h5py_write"):
                res[mode] = measure(mode, big, out_h5py, warm, chunk_rows, env, args.repeat)
            for name, build in builds:
                benv = dict(env)
                if build:
                    benv["PYTHONPATH"] = build
                for mode in ("open", "lazy", "write"):
                    res[(name, mode)] = measure(mode, big, out_ours, warm, chunk_rows, benv, args.repeat)
            t_r, m_r, n = res["h5py_read"]
            t_w = res["h5py_write"][0]
            print(f"\n[{label}] medians of {args.repeat} fresh processes")
            print(f"  h5py read_direct       : {t_r * 1e3:8.1f} ms   peak +{m_r / 1e6:7.1f} MB ({m_r / n:.3f} x samples)")
            print(f"  h5py create_dataset    : {t_w * 1e3:8.1f} ms")
            for name, _ in builds:
                t_o, m_o, _ = res[(name, "open")]
                t_l, m_l, _ = res[(name, "lazy")]
                t_s = res[(name, "write")][0]
                print(f"  {name:6s} eager open      : {t_o * 1e3:8.1f} ms   peak +{m_o / 1e6:7.1f} MB "
                      f"({m_o / n:.3f} x samples)   h5py / it {t_r / t_o:5.2f}")
                print(f"  {name:6s} lazy load       : {t_l * 1e3:8.1f} ms   peak +{m_l / 1e6:7.1f} MB "
                      f"({m_l / n:.3f} x samples)   h5py / it {t_r / t_l:5.2f}")
                print(f"  {name:6s} to_h5sam        : {t_s * 1e3:8.1f} ms   h5py / it {t_w / t_s:5.2f}")
            if args.before:
                for mode in ("open", "lazy", "write"):
                    print(f"  before / ours, {mode:5s}     : {res[('before', mode)][0] / res[('ours', mode)][0]:5.2f}")
        many_chunks(tmp, warm, args.many, builds, args.repeat, base_env)


if __name__ == "__main__":
    main()

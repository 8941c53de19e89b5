"""Datasets: converting .h5sam files into one .h5samd, writing and reading a
.h5samd (SAMDataset.save, io.read_h5samd, SAMDataset.load), and pooling scans
in memory, against the same work written with h5py and numpy.

Saving is timed against h5py's create_dataset with the same chunks,
compression='gzip', compression_opts=3 and no shuffle, reading against h5py's
read_direct into a preallocated array, both on the dataset of the first scan
(500 x 500 x 1000: a 1 GB float32 X).

Default sizes: four 500 x 500 scans of 1000, 1000, 900 and 800 samples
(about 1 GB of int8 input and a 3.7 GB float32 X). --scale shrinks the grids
(0.2 gives 100 x 100) for a quick run.

Every measurement runs in a fresh child process, so that its peak resident
memory (VmHWM, reset before the work) is its own. Results are checked equal
before anything is timed; medians are printed at the default thread count and
at one thread (OMP_NUM_THREADS=1). The h5py/numpy side uses no OpenMP, so it is
timed once for both; an earlier build (--before) is timed at one thread.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_datasets.py [--scale 0.2] [--repeat 3]
    ... --before OTHER_BUILD_DIR    # also time an earlier build of the module
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import numpy as np

import _duroviz as dv

LENGTHS = (1000, 1000, 900, 800)

CHILD = textwrap.dedent(r"""
    import json, os, resource, sys, time
    import numpy as np, h5py
    import _duroviz as dv

    # The peak is the kernel's high-water mark of this process, reset at the
    # start of the measured work (ru_maxrss would carry the parent's over
    # the exec).
    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(key)

    def rss():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status("VmRSS")

    def peak():
        return status("VmHWM")

    task, out, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    res = {}
    if task == "convert_dv":
        base = rss()
        t = time.perf_counter()
        dv.io.convert_h5sam_to_h5samd(inputs, out, pad_value=-1.0)
        res = dict(seconds=time.perf_counter() - t, peak=peak() - base)
    elif task == "convert_h5py":
        base = rss()
        t = time.perf_counter()
        shapes, lengths, rows, labels = [], [], [], []
        for p in inputs:  # first pass: shapes and labels only
            with h5py.File(p, "r") as f:
                r, c = f["data"].shape
                rows.append(r); lengths.append(c)
                shapes.append((f["header"].attrs["nlines"], f["header"].attrs["scanspline"]))
                labels.append(f["labels"][()])
        n, length = sum(rows), max(lengths)
        chunk = min(n, max(1, 1048576 // (4 * length)))
        with h5py.File(out, "w") as g:
            x = g.create_dataset("X", shape=(n, length), dtype="f4", chunks=(chunk, length),
                                 compression="gzip", compression_opts=3)
            r0 = 0
            for p, r, c in zip(inputs, rows, lengths):
                with h5py.File(p, "r") as f:
                    d = f["data"][()]
                block = np.full((r, length), -1.0, np.float32)
                block[:, :c] = d
                x[r0:r0 + r] = block
                del d, block
                r0 += r
            g["labels"] = np.concatenate(labels)
            g["cube_shapes"] = np.array(shapes, np.int32)
            g["scanlens"] = np.array(lengths, np.int32)
            g["unsupervised"] = np.uint8(0)
        res = dict(seconds=time.perf_counter() - t, peak=peak() - base)
    elif task in ("save_dv", "save_h5py"):
        ds = dv.SAMDataset([dv.SAMScan(inputs[0])], pad_value=-1.0)
        x = ds.X
        chunk = min(x.shape[0], max(1, 1048576 // (4 * x.shape[1])))
        base = rss()
        t = time.perf_counter()
        if task == "save_dv":
            ds.save(out)
        else:
            with h5py.File(out, "w") as g:
                g.create_dataset("X", data=x, chunks=(chunk, x.shape[1]), compression="gzip", compression_opts=3,
                                 shuffle=False)
        res = dict(seconds=time.perf_counter() - t, peak=peak() - base, x_bytes=x.nbytes)
    elif task in ("read_dv", "load_dv", "read_h5py"):
        base = rss()
        t = time.perf_counter()
        if task == "read_dv":
            x = dv.io.read_h5samd(inputs[0]).X
        elif task == "load_dv":
            x = dv.SAMDataset.load(inputs[0]).X
        else:
            with h5py.File(inputs[0], "r") as f:
                x = np.empty(f["X"].shape, np.float32)
                f["X"].read_direct(x)
        res = dict(seconds=time.perf_counter() - t, peak=peak() - base, x_bytes=x.nbytes)
        if out != "-":
            import hashlib
            res["digest"] = hashlib.sha256(x).hexdigest()
    elif task in ("pool_dv", "pool_numpy"):
        scans = [dv.SAMScan(p) for p in inputs]
        base = rss()
        t = time.perf_counter()
        if task == "pool_dv":
            ds = dv.SAMDataset(scans, pad_value=-1.0)
            x = ds.X
        else:
            datas = [s.data for s in scans]
            length = max(d.shape[1] for d in datas)
            x = np.full((sum(d.shape[0] for d in datas), length), np.float32(-1.0), np.float32)
            r0 = 0
            for d in datas:
                x[r0:r0 + d.shape[0], :d.shape[1]] = d
                r0 += d.shape[0]
        seconds = time.perf_counter() - t
        res = dict(seconds=seconds, peak=peak() - base, x_bytes=x.nbytes,
                   scan_bytes=max(s.data.nbytes for s in scans))
        if out != "-":
            np.save(out, x[:: max(1, x.shape[0] // 2000)])
    print(json.dumps(res))
""")


def run_child(task, out, inputs, threads=None, build=None):
    # Neither side uses BLAS; numpy's BLAS threads would otherwise spin on
    # every core for a while after the import, right when the work runs.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if build is not None:
        env["PYTHONPATH"] = build
    r = subprocess.run([sys.executable, "-c", CHILD, task, out] + list(inputs), capture_output=True, text=True,
                       env=env)
    if r.returncode != 0:
        raise SystemExit(f"{task} failed:\n{r.stderr}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def make_inputs(directory, side):
    """Echo-like synthetic scans (a surface echo, a back wall, small noise)."""
    paths = []
    rng = np.random.default_rng(0)
    for i, length in enumerate(LENGTHS):
        n = side * side
        data = rng.integers(-3, 4, size=(n, length), dtype=np.int8)
        k = np.arange(-12, 13)
        pulse = (80 * np.exp(-(k / 5.0) ** 2) * np.cos(k * 0.9)).astype(np.int8)
        surface = 100 + (np.arange(n) % side) // 8
        for off in (0, length // 2):
            idx = (surface + off)[:, None] + k
            np.put_along_axis(data, idx, np.take_along_axis(data, idx, 1) + pulse, 1)
        labels = dv.SAMLabels((np.arange(n) % 3 == 0).astype(np.int8), ["healthy", "defect"])
        scan = dv.SAMScan.from_data(data, dv.SAMHeader(side, side, length, 250.0, 0, 10.0), samlabels=labels)
        p = os.path.join(directory, f"scan{i}.h5sam")
        scan.to_h5sam(p)
        paths.append(p)
    return paths


def stored_chunks(path, name="X"):
    """Number of chunks, chunk shape, filters and a digest of every chunk's
    offset, filter mask and stored bytes, in offset order."""
    import hashlib

    with h5py.File(path, "r") as f:
        d = f[name]
        offsets = sorted(tuple(d.id.get_chunk_info(i).chunk_offset) for i in range(d.id.get_num_chunks()))
        h = hashlib.sha256()
        for o in offsets:
            mask, raw = d.id.read_direct_chunk(o)
            h.update(repr((o, mask, len(raw))).encode())
            h.update(raw)
        return len(offsets), d.chunks, d.compression, d.compression_opts, d.shuffle, h.hexdigest()


def same_x(a, b):
    with h5py.File(a, "r") as f, h5py.File(b, "r") as g:
        x, y = f["X"], g["X"]
        if x.shape != y.shape:
            return False
        step = max(1, 2 ** 26 // (4 * max(1, x.shape[1])))
        for r in range(0, x.shape[0], step):
            if x[r:r + step].tobytes() != y[r:r + step].tobytes():
                return False
    return True


def median_of(task, out, inputs, repeat, threads=None, build=None):
    runs = [run_child(task, out, inputs, threads, build) for _ in range(repeat)]
    return statistics.median(r["seconds"] for r in runs), max(r["peak"] for r in runs), runs[-1]


def mib(b):
    return b / 2 ** 20


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0, help="grid side as a fraction of 500 (default 1.0)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    ap.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    ap.add_argument("--before", default=None, help="build directory of an earlier module, timed as well")
    args = ap.parse_args()

    def before(task, out, inputs, threads):
        """Median time, peak and last run of the earlier build."""
        return median_of(task, out, inputs, args.repeat, threads, args.before)
    side = max(2, int(round(500 * args.scale)))
    print(f"{os.cpu_count()} cores (usable {len(os.sched_getaffinity(0))}), load average "
          f"{os.getloadavg()[0]:.1f}, default threads = the runtime's default, "
          f"grids {side} x {side}, scan lengths {LENGTHS}, {args.repeat} runs each")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        t = time.perf_counter()
        inputs = make_inputs(d, side)
        in_bytes = [os.path.getsize(p) for p in inputs]
        largest = side * side * max(LENGTHS)
        print(f"inputs written in {time.perf_counter() - t:.1f} s ({mib(sum(in_bytes)):.0f} MiB on disk, "
              f"largest scan {mib(largest):.0f} MiB of int8)")

        ours, theirs = os.path.join(d, "dv.h5samd"), os.path.join(d, "h5py.h5samd")
        run_child("convert_dv", ours, inputs)
        run_child("convert_h5py", theirs, inputs)
        assert same_x(ours, theirs), "X differs between the two conversions"
        if args.before:
            earlier = os.path.join(d, "before.h5samd")
            run_child("convert_dv", earlier, inputs, build=args.before)
            assert stored_chunks(earlier) == stored_chunks(ours), "the earlier build stores other chunks of X"
        x_bytes = 4 * 4 * side * side * max(LENGTHS)
        print(f"\nconversion (X {mib(x_bytes):.0f} MiB float32), X bit-equal to the h5py/numpy result")
        # h5py and numpy (BLAS kept to one thread) do not use OpenMP: their
        # work is timed once and compared with both of ours.
        b, pb, _ = median_of("convert_h5py", theirs, inputs, args.repeat)
        for threads in (None, 1):
            tag = "default threads" if threads is None else "1 thread"
            a, pa, _ = median_of("convert_dv", ours, inputs, args.repeat, threads)
            print(f"  {tag:<16s} duroviz {a:7.2f} s  peak +{mib(pa):6.0f} MiB | h5py+numpy {b:7.2f} s  "
                  f"peak +{mib(pb):6.0f} MiB | time ratio {b / a:5.2f}x")
            if args.before and threads == 1:
                e, pe, _ = before("convert_dv", earlier, inputs, threads)
                print(f"  {tag:<16s} earlier build {e:7.2f} s  peak +{mib(pe):6.0f} MiB | earlier / now {e / a:5.2f}x")
        print(f"  bound for duroviz: one input ({mib(largest):.0f} MiB) + 128 MiB of buffers "
              f"= {mib(largest) + 128:.0f} MiB")

        saved, saved_h5py = os.path.join(d, "one.h5samd"), os.path.join(d, "one_h5py.h5")
        run_child("save_dv", saved, inputs)
        run_child("save_h5py", saved_h5py, inputs)
        a, b = stored_chunks(saved), stored_chunks(saved_h5py)
        assert a == b, "saved X differs from h5py's (chunks, filters or stored bytes)"
        digests = {t: run_child(t, "+", [saved])["digest"] for t in ("read_dv", "load_dv", "read_h5py")}
        if args.before:
            earlier_saved = os.path.join(d, "one_before.h5samd")
            run_child("save_dv", earlier_saved, inputs, build=args.before)
            assert stored_chunks(earlier_saved) == a, "the earlier build saves other chunks of X"
            digests["before"] = run_child("read_dv", "+", [saved], build=args.before)["digest"]
        assert len(set(digests.values())) == 1, "read X differs"
        print(f"\nsaving and reading one scan's dataset: all {a[0]} chunks of X {a[1]} equal to h5py's "
              f"(bytes and filter masks); X read equal by all three")
        b, pb, _ = median_of("save_h5py", saved_h5py, inputs, args.repeat)
        h, ph, rh = median_of("read_h5py", "-", [saved], args.repeat)
        for threads in (None, 1):
            tag = "default threads" if threads is None else "1 thread"
            a, pa, ra = median_of("save_dv", saved, inputs, args.repeat, threads)
            print(f"  {tag:<16s} {'save':<11s} {a:7.3f} s  peak +{mib(pa):5.0f} MiB | h5py create_dataset {b:7.3f} s"
                  f"  | time ratio {b / a:5.2f}x")
            if args.before and threads == 1:
                e, _, _ = before("save_dv", earlier_saved, inputs, threads)
                print(f"  {tag:<16s} {'save':<11s} earlier build {e:7.3f} s | earlier / now {e / a:5.2f}x")
            for task, name in (("read_dv", "read_h5samd"), ("load_dv", "load")):
                a, pa, _ = median_of(task, "-", [saved], args.repeat, threads)
                print(f"  {tag:<16s} {name:<11s} {a:7.3f} s  peak +{mib(pa):5.0f} MiB | h5py read_direct "
                      f"{h:7.3f} s peak +{mib(ph):5.0f} MiB | time ratio {h / a:5.2f}x")
                if args.before and threads == 1:
                    e, _, _ = before(task, "-", [saved], threads)
                    print(f"  {tag:<16s} {name:<11s} earlier build {e:7.3f} s | earlier / now {e / a:5.2f}x")
        print(f"  X is {mib(rh['x_bytes']):.0f} MiB")

        print("\npooling in memory (peak beyond the loaded scans)")
        sa, sb = os.path.join(d, "a.npy"), os.path.join(d, "b.npy")
        run_child("pool_dv", sa, inputs)
        run_child("pool_numpy", sb, inputs)
        assert np.load(sa).tobytes() == np.load(sb).tobytes(), "pooled X differs"
        for threads in (None, 1):
            tag = "default threads" if threads is None else "1 thread"
            a, pa, ra = median_of("pool_dv", "-", inputs, args.repeat, threads)
            b, pb, _ = median_of("pool_numpy", "-", inputs, args.repeat, threads)
            print(f"  {tag:<16s} duroviz {a:7.3f} s  peak +{mib(pa):6.0f} MiB | numpy {b:7.3f} s  "
                  f"peak +{mib(pb):6.0f} MiB | time ratio {b / a:5.2f}x")
        print(f"  X is {mib(ra['x_bytes']):.0f} MiB; allowed: X + one scan = "
              f"{mib(ra['x_bytes'] + ra['scan_bytes']):.0f} MiB")


if __name__ == "__main__":
    main()

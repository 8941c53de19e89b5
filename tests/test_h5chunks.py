"""The chunks of the matrices of both file formats on every core: the bytes
stored are those of the library's own deflate filter (checked chunk by chunk
against h5py and zlib), files in every other form read as h5py reads them,
unwritten chunks read as the fill value, damaged chunks fail cleanly, and the
thread count changes nothing. First the scan's `data`, then the dataset's
`X`, `Z` and `V` and the converter's `X`."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from concurrent.futures import ThreadPoolExecutor

import h5py
import numpy as np
import pytest

import _duroviz as dv
from conftest import SANITIZED, raises_exactly


# --- helpers ------------------------------------------------------------------

def samlike(rows, cols, seed=0):
    """Decaying echoes plus noise, as deflate sees real A-scans (they shrink)."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float32)
    delay = rng.uniform(0, cols / 2, size=(rows, 1)).astype(np.float32)
    x = t[None, :] - delay
    sig = 90 * np.exp(-np.maximum(x, 0) / 40) * np.sin(0.4 * x) * (x > 0)
    sig = sig + rng.normal(0, 2, size=(rows, cols))
    return np.clip(np.rint(sig), -128, 127).astype(np.int8)


def noise(rows, cols, seed=1):
    """Uniform bytes: deflate makes them larger, not smaller."""
    return np.random.default_rng(seed).integers(-128, 128, size=(rows, cols), dtype=np.int8)


def rule_chunk_rows(rows, cols, elem=1):
    return min(rows, max(1, 1048576 // (elem * cols)))


def header_for(data):
    return dv.SAMHeader(data.shape[0], 1, data.shape[1], 50.0, 0, 1.0)


def write_ours(path, data):
    dv.SAMScan.from_data(data, header_for(data)).to_h5sam(str(path))


def write_h5py_scan(path, data=None, shape=None, libver=None, fill_rows=None, **dataset_kw):
    """A .h5sam file made by h5py; `fill_rows` (slices) are the only rows written
    into a dataset created empty."""
    rows, cols = data.shape if data is not None else shape
    kw = {} if libver is None else {"libver": libver}
    with h5py.File(path, "w", **kw) as f:
        g = f.create_group("header")
        g.attrs["scanspline"] = rows
        g.attrs["nlines"] = 1
        g.attrs["scanlen"] = cols
        if fill_rows is None:
            f.create_dataset("data", data=data, **dataset_kw)
        else:
            d = f.create_dataset("data", shape=(rows, cols), dtype=np.int8, **dataset_kw)
            for sl in fill_rows:
                d[sl] = data[sl]
        f["labels"] = np.zeros(rows, np.int8)


def stored_chunks(path, name="data"):
    """(offset, filter mask, stored bytes) of every chunk of a dataset, by offset."""
    with h5py.File(path, "r") as f:
        d = f[name]
        out = []
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, raw = d.id.read_direct_chunk(info.chunk_offset)
            out.append((tuple(info.chunk_offset), mask, bytes(raw)))
        return sorted(out)


def h5py_read(path):
    with h5py.File(path, "r") as f:
        return f["data"][...]


def read_both_ways(path):
    eager = dv.SAMScan(str(path), False).data.copy()
    lazy = dv.SAMScan(str(path), True)
    assert not lazy.loaded
    return eager, lazy.data.copy()


# --- writing: the library's own bytes ------------------------------------------

def mixed(rows, cols):
    """Compressible rows with one stretch of noise, so that one chunk does not shrink."""
    data = samlike(rows, cols)
    cr = rule_chunk_rows(rows, cols)
    if rows > cr:
        data[cr:2 * cr] = noise(min(cr, rows - cr), cols)
    else:
        data[rows // 2:] = noise(rows - rows // 2, cols)
    return data


WRITE_CASES = [
    # name, rows, cols, data
    ("one_small_chunk", 6, 5, samlike),
    ("edge_and_incompressible", 3000, 700, mixed),
    ("whole_chunks_only", 2048, 1024, samlike),
    ("edge_chunk_1024", 2500, 1024, samlike),
    ("many_chunks", 30000, 100, mixed),
    ("row_over_1mib", 3, 1_100_000, mixed),
    ("all_noise", 1500, 1000, noise),
]


@pytest.mark.parametrize("name,rows,cols,make", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_written_chunks_are_the_deflate_filters_bytes(tmp_path, name, rows, cols, make):
    data = make(rows, cols)
    ours = tmp_path / "ours.h5sam"
    write_ours(ours, data)
    cr = rule_chunk_rows(rows, cols)
    theirs = tmp_path / "theirs.h5"
    with h5py.File(theirs, "w") as f:
        f.create_dataset("data", data=data, chunks=(cr, cols), compression="gzip", compression_opts=3,
                         shuffle=False)
    with h5py.File(ours, "r") as f:
        d = f["data"]
        assert (d.chunks, d.compression, d.compression_opts, d.shuffle, d.fletcher32, d.fillvalue) == \
            ((cr, cols), "gzip", 3, False, False, 0)
        assert d.id.get_create_plist().get_nfilters() == 1
        assert np.array_equal(d[...], data)
    a, b = stored_chunks(ours), stored_chunks(theirs)
    assert len(a) == -(-rows // cr)
    assert [(o, m) for o, m, _ in a] == [(o, m) for o, m, _ in b]
    assert [r for _, _, r in a] == [r for _, _, r in b]
    # And independently of both libraries: zlib level 3 on the whole chunk,
    # the edge chunk padded with zeros.
    for (r0, _), mask, raw in a:
        chunk = np.zeros((cr, cols), np.int8)
        part = data[r0:r0 + cr]
        chunk[:len(part)] = part
        assert mask == 0 and raw == zlib.compress(chunk.tobytes(), 3)
    if make is noise or make is mixed:
        # A chunk that does not shrink is stored deflated all the same.
        assert any(len(raw) > cr * cols for _, _, raw in a)


def test_empty_matrix_writes_no_chunk(tmp_path):
    p = tmp_path / "e.h5sam"
    labels = dv.SAMLabels(np.zeros(1, np.int8), ["healthy"])
    dv.SAMScan.from_data(np.zeros((0, 16), np.int8), dv.SAMHeader(0, 0, 16, 1.0, 0, 1.0), samlabels=labels) \
        .to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert f["data"].shape == (0, 16) and f["data"].id.get_num_chunks() == 0


# --- reading: every form h5py writes --------------------------------------------

ROWS, COLS = 333, 40

READ_FORMS = [
    ("contiguous", {}, dict(chunks=None)),
    ("gzip_rows_7", {}, dict(chunks=(7, COLS), compression="gzip")),
    ("gzip_partial_columns", {}, dict(chunks=(16, 7), compression="gzip")),
    ("shuffle_gzip", {}, dict(chunks=(64, COLS), compression="gzip", shuffle=True)),
    ("gzip_fletcher32", {}, dict(chunks=(64, COLS), compression="gzip", fletcher32=True)),
    ("chunked_uncompressed", {}, dict(chunks=(64, COLS))),
    ("gzip_level_9", {}, dict(chunks=(64, COLS), compression="gzip", compression_opts=9)),
    ("gzip_one_chunk", {}, dict(chunks=(ROWS, COLS), compression="gzip")),
    ("chunk_taller_than_data", {}, dict(chunks=(500, COLS), maxshape=(None, COLS), compression="gzip")),
    ("extensible_index", {"libver": ("v110", "v110")},
     dict(chunks=(50, COLS), maxshape=(None, COLS), compression="gzip")),
    ("fixed_array_index", {"libver": ("v110", "v110")}, dict(chunks=(50, COLS), compression="gzip")),
    ("two_unlimited_dims", {"libver": ("v110", "v110")},
     dict(chunks=(50, COLS), maxshape=(None, None), compression="gzip")),
    ("stored_as_int16", {"as": np.int16}, dict(chunks=(50, COLS), compression="gzip")),
    ("stored_big_endian", {"as": ">i1"}, dict(chunks=(50, COLS), compression="gzip")),
]


@pytest.mark.parametrize("name,file_kw,kw", READ_FORMS, ids=[c[0] for c in READ_FORMS])
def test_reads_every_form_as_h5py_does(tmp_path, name, file_kw, kw):
    data = mixed(ROWS, COLS)
    stored = data.astype(file_kw.get("as", np.int8))
    p = tmp_path / (name + ".h5sam")
    write_h5py_scan(p, stored, libver=file_kw.get("libver"), **kw)
    expected = h5py_read(p).astype(np.int8)
    assert np.array_equal(expected, data)
    eager, lazy = read_both_ways(p)
    assert np.array_equal(eager, expected) and np.array_equal(lazy, expected)


SPARSE = [
    # name, chunk rows, fill value, row slices written
    ("nothing_written", 50, None, []),
    ("some_chunks", 50, None, [slice(50, 100), slice(200, 250)]),
    ("fill_value_-5", 50, -5, [slice(0, 50), slice(300, 333)]),
    ("part_of_a_chunk", 50, 9, [slice(60, 70)]),
    ("edge_chunk_unwritten", 50, 3, [slice(0, 300)]),
    ("one_row_chunks", 1, -1, [slice(1, 2), slice(332, 333)]),
]


@pytest.mark.parametrize("name,cr,fill,written", SPARSE, ids=[c[0] for c in SPARSE])
def test_unwritten_chunks_read_as_the_fill_value(tmp_path, name, cr, fill, written):
    data = samlike(ROWS, COLS)
    p = tmp_path / (name + ".h5sam")
    kw = dict(chunks=(cr, COLS), compression="gzip")
    if fill is not None:
        kw["fillvalue"] = fill
    write_h5py_scan(p, data, fill_rows=written, **kw)
    expected = np.full((ROWS, COLS), 0 if fill is None else fill, np.int8)
    for sl in written:
        expected[sl] = data[sl]
    assert np.array_equal(h5py_read(p), expected)
    eager, lazy = read_both_ways(p)
    assert np.array_equal(eager, expected) and np.array_equal(lazy, expected)


def test_unfiltered_chunk_of_the_right_size_reads(tmp_path):
    # The deflate filter is optional: a chunk it was skipped for is stored as
    # it is, flagged in its filter mask.
    data = samlike(3000, 700)
    p = tmp_path / "raw.h5sam"
    write_ours(p, data)
    cr = rule_chunk_rows(3000, 700)
    with h5py.File(p, "r+") as f:
        f["data"].id.write_direct_chunk((cr, 0), data[cr:2 * cr].tobytes(), filter_mask=1)
    assert np.array_equal(h5py_read(p), data)
    eager, lazy = read_both_ways(p)
    assert np.array_equal(eager, data) and np.array_equal(lazy, data)


# --- damaged chunks -----------------------------------------------------------------

DROWS, DCOLS = 3000, 700
DCR = rule_chunk_rows(DROWS, DCOLS)  # 1497: chunks at rows 0, 1497 and the edge chunk at 2994
DCHUNK = DCR * DCOLS


def _chunk_bytes(data, r0):
    chunk = np.zeros((DCR, DCOLS), np.int8)
    part = data[r0:r0 + DCR]
    chunk[:len(part)] = part
    return chunk.tobytes()


def _patch_stored(path, r0, edit, name="data"):
    """Changes the stored bytes of one chunk in place, found through h5py."""
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord((r0, 0))
    raw = bytearray(path.read_bytes())
    stored = raw[info.byte_offset:info.byte_offset + info.size]
    edit(stored)
    raw[info.byte_offset:info.byte_offset + info.size] = stored
    path.write_bytes(bytes(raw))


def _replace_chunk(path, r0, raw, mask=0, name="data"):
    with h5py.File(path, "r+") as f:
        f[name].id.write_direct_chunk((r0, 0), raw, filter_mask=mask)


def _patch_index_size(path, r0, size, name="data"):
    """Rewrites the stored size of one chunk in the chunk index itself (a
    version 1 B-tree key: size, filter mask, the offsets, the element offset)."""
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord((r0, 0))
    raw = path.read_bytes()
    key = struct.pack("<IIQQQ", info.size, 0, r0, 0, 0)
    assert raw.count(key) == 1
    path.write_bytes(raw.replace(key, struct.pack("<IIQQQ", size, 0, r0, 0, 0)))


def _set(i, v):
    def edit(b):
        b[i] = v
    return edit


DAMAGE = [
    # name, chunk row, damage(path, data), message after "'data' dataset: "
    ("bad_checksum", DCR, lambda p, d: _patch_stored(p, DCR, _set(-1, 0)),
     "the chunk at row 1497 is damaged (its deflate stream does not inflate)"),
    ("bad_stream_header", DCR, lambda p, d: _patch_stored(p, DCR, _set(0, 0)),
     "the chunk at row 1497 is damaged (its deflate stream does not inflate)"),
    ("edge_chunk_checksum", 2 * DCR, lambda p, d: _patch_stored(p, 2 * DCR, _set(-2, 0x55)),
     "the chunk at row 2994 is damaged (its deflate stream does not inflate)"),
    ("inflates_short", DCR, lambda p, d: _replace_chunk(p, DCR, zlib.compress(_chunk_bytes(d, DCR)[:-1], 3)),
     f"the chunk at row 1497 does not inflate to the {DCHUNK} bytes of a chunk"),
    ("inflates_long", 0, lambda p, d: _replace_chunk(p, 0, zlib.compress(_chunk_bytes(d, 0) + b"\0", 3)),
     f"the chunk at row 0 does not inflate to the {DCHUNK} bytes of a chunk"),
    ("absurd_stored_size", DCR,
     lambda p, d: _replace_chunk(p, DCR, zlib.compress(_chunk_bytes(d, DCR), 3) + bytes(2 * DCHUNK)),
     None),
    ("absurd_size_in_index", DCR, lambda p, d: _patch_index_size(p, DCR, 0x7FFFFFF0),
     f"the chunk at row 1497 stores {0x7FFFFFF0} bytes, more than a chunk of {DCHUNK} bytes can take"),
    ("unfiltered_wrong_size", DCR, lambda p, d: _replace_chunk(p, DCR, _chunk_bytes(d, DCR)[:-1], mask=1),
     f"the chunk at row 1497 is stored unfiltered in {DCHUNK - 1} bytes instead of {DCHUNK}"),
]


@pytest.mark.parametrize("name,r0,damage,msg", DAMAGE, ids=[c[0] for c in DAMAGE])
def test_damaged_chunk_fails_with_the_operations_error(tmp_path, name, r0, damage, msg):
    data = samlike(DROWS, DCOLS)
    p = tmp_path / (name + ".h5sam")
    write_ours(p, data)
    damage(p, data)
    if msg is None:
        with h5py.File(p, "r") as f:
            size = f["data"].id.get_chunk_info_by_coord((r0, 0)).size
        msg = f"the chunk at row {r0} stores {size} bytes, more than a chunk of {DCHUNK} bytes can take"
    detail = "'data' dataset: " + msg
    with pytest.raises(RuntimeError) as e:
        dv.SAMScan(str(p), False)
    assert str(e.value) == f"read_h5sam({p}): {detail}"
    s = dv.SAMScan(str(p), True)
    for attempt in range(2):  # stays lazy, and a later load fails the same way
        with pytest.raises(RuntimeError) as e:
            s.load()
        assert str(e.value) == f"load_h5sam({p}): {detail}"
        assert not s.loaded and len(s) == DROWS


def test_damaged_chunk_in_another_form_is_named_too(tmp_path):
    # Shuffle before deflate is not the engine's form: the library reads it,
    # through the checked inflation, which names the damaged chunk as well.
    data = samlike(DROWS, DCOLS)
    p = tmp_path / "shuffled.h5sam"
    write_h5py_scan(p, data, chunks=(DCR, DCOLS), compression="gzip", shuffle=True)
    _patch_stored(p, DCR, _set(-1, 0))
    detail = "'data' dataset: the chunk at row 1497 is damaged (its deflate stream does not inflate)"
    raises_exactly(RuntimeError, f"read_h5sam({p}): {detail}", dv.SAMScan, str(p), False)
    raises_exactly(RuntimeError, f"load_h5sam({p}): {detail}", dv.SAMScan(str(p), True).load)


# --- the thread count changes nothing ---------------------------------------------

CHILD = textwrap.dedent(r"""
    import hashlib, json, sys
    import numpy as np
    import _duroviz as dv
    src, out, other = sys.argv[1], sys.argv[2], sys.argv[3]
    digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    eager = dv.SAMScan(src, False)
    lazy = dv.SAMScan(src, True)
    res = {"eager": digest(eager.data), "lazy": digest(lazy.data), "other": digest(dv.SAMScan(other).data)}
    eager.to_h5sam(out)
    res["reread"] = digest(dv.SAMScan(out).data)
    print(json.dumps(res))
""")


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    rows = 6000 if SANITIZED else 12000
    data = mixed(rows, 1000)  # 1048-row chunks: more chunks than threads, and an edge chunk
    src = tmp_path / "src.h5sam"
    write_ours(src, data)
    other = tmp_path / "other.h5sam"  # the engine's form, h5py-made, with unwritten chunks
    write_h5py_scan(other, data, fill_rows=[slice(0, 3000), slice(9000, rows)], chunks=(500, 1000),
                    compression="gzip", fillvalue=-7)
    expected = {}
    want = h5py_read(other)
    digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    results, chunks = {}, {}
    for threads in ("1", "2", "3", "8"):
        out = tmp_path / f"out{threads}.h5sam"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", CHILD, str(src), str(out), str(other)], env=env,
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        results[threads] = json.loads(r.stdout.strip().splitlines()[-1])
        chunks[threads] = stored_chunks(out)
    expected = {"eager": digest(data), "lazy": digest(data), "other": digest(want), "reread": digest(data)}
    for threads, res in results.items():
        assert res == expected, threads
        assert chunks[threads] == chunks["1"], threads
    assert chunks["1"] == stored_chunks(src)


# === the dataset file: X, Z and V, and the converter's X ===========================

def float_noise(rows, cols, seed=2):
    """Random bit patterns (NaNs with payloads among them): deflate makes
    them larger, not smaller."""
    return np.random.default_rng(seed).integers(0, 2 ** 32, size=(rows, cols), dtype=np.uint32).view(np.float32)


def float_smooth(rows, cols, seed=3):
    """Slowly varying values that deflate shrinks a little."""
    rng = np.random.default_rng(seed)
    return (np.round(rng.standard_normal((rows, 1)) * 8) + np.arange(cols) // 16).astype(np.float32)


def sparse_echoes(rows, cols, seed=4):
    """int8 A-scans that are zero but for one short burst at a row's own place:
    cheap to make and to deflate, yet every row differs from its neighbours."""
    rng = np.random.default_rng(seed)
    data = np.zeros((rows, cols), np.int8)
    width = min(cols, 64)
    starts = rng.integers(0, cols - width + 1, size=rows)
    burst = rng.integers(-128, 128, size=(rows, width), dtype=np.int8)
    data[np.arange(rows)[:, None], starts[:, None] + np.arange(width)] = burst
    return data


def pooled(datas, pad):
    """X of the pooling rule, built with numpy."""
    length = max(d.shape[1] for d in datas)
    x = np.full((sum(d.shape[0] for d in datas), length), np.float32(pad), np.float32)
    r0 = 0
    for d in datas:
        x[r0:r0 + d.shape[0], :d.shape[1]] = d
        r0 += d.shape[0]
    return x


def scans_of(datas):
    return [dv.SAMScan.from_data(d, header_for(d)) for d in datas]


def write_h5py_rule_chunks(path, **matrices):
    """The matrices as h5py stores them with the matrix rule's chunks, gzip 3, no shuffle."""
    with h5py.File(path, "w") as f:
        for name, m in matrices.items():
            f.create_dataset(name, data=m, chunks=(rule_chunk_rows(*m.shape, 4), m.shape[1]), compression="gzip",
                             compression_opts=3, shuffle=False)


def check_float_chunks(path, name, expected, reference):
    """Every chunk of the float matrix `name`: the matrix rule's shape, gzip 3
    only, the same chunks, masks and bytes as h5py stored in `reference`, and
    zlib level 3 of the chunk padded with zeros. Returns the chunks."""
    rows, cols = expected.shape
    cr = rule_chunk_rows(rows, cols, 4)
    with h5py.File(path, "r") as f:
        d = f[name]
        assert (d.dtype, d.shape, d.chunks, d.compression, d.compression_opts, d.shuffle, d.fletcher32,
                d.fillvalue) == (np.float32, (rows, cols), (cr, cols), "gzip", 3, False, False, 0), name
        assert d.id.get_create_plist().get_nfilters() == 1
    got = stored_chunks(path, name)
    assert [o for o, _, _ in got] == [(r0, 0) for r0 in range(0, rows, cr)], name

    def want(r0):
        chunk = np.zeros((cr, cols), np.float32)
        part = expected[r0:r0 + cr]
        chunk[:len(part)] = part
        return zlib.compress(chunk.tobytes(), 3)

    with ThreadPoolExecutor() as pool:  # zlib lets go of the interpreter lock
        wants = list(pool.map(want, range(0, rows, cr)))
    for (offset, mask, raw), w in zip(got, wants):
        assert mask == 0 and raw == w, (name, offset)
    theirs = stored_chunks(reference, name)
    assert [(o, m) for o, m, _ in got] == [(o, m) for o, m, _ in theirs], name
    assert all(a[2] == b[2] for a, b in zip(got, theirs)), name
    return got


SAVE_CASES = [
    # name, (rows, scan length) per scan, Z, V
    ("one_chunk_each", [(6, 100), (20, 80)], lambda: float_noise(26, 3), lambda: np.ones((4, 2), np.float32)),
    ("edge_chunks", [(600, 1000), (400, 700)], lambda: float_noise(1000, 300), lambda: float_smooth(5000, 7)),
    ("row_over_1mib", [(3, 300000)], lambda: float_noise(2, 270000), None),
    ("many_chunks", [(20000, 64)], lambda: float_smooth(30000, 10), lambda: float_noise(100, 2621)),
]


@pytest.mark.parametrize("name,scans,make_z,make_v", SAVE_CASES, ids=[c[0] for c in SAVE_CASES])
def test_saved_matrices_are_the_deflate_filters_bytes(tmp_path, name, scans, make_z, make_v):
    datas = [samlike(r, n, seed=i) for i, (r, n) in enumerate(scans)]
    ds = dv.SAMDataset(scans_of(datas), pad_value=-1.0)
    x = pooled(datas, -1.0)
    assert np.array_equal(ds.X, x)
    matrices = {"X": x}
    if make_z:
        ds.Z = matrices["Z"] = make_z()
    if make_v:
        ds.V = matrices["V"] = make_v()
    ours, theirs = tmp_path / "ours.h5samd", tmp_path / "theirs.h5"
    ds.save(str(ours))
    write_h5py_rule_chunks(theirs, **matrices)
    chunks = {n: check_float_chunks(ours, n, m, theirs) for n, m in matrices.items()}
    if "Z" in matrices and name != "many_chunks":
        # Noise does not shrink, and is stored deflated all the same.
        cr = rule_chunk_rows(*matrices["Z"].shape, 4)
        assert any(len(raw) > cr * matrices["Z"].shape[1] * 4 for _, _, raw in chunks["Z"])
    back = dv.io.read_h5samd(str(ours))
    for n, m in matrices.items():
        assert getattr(back, n).tobytes() == m.tobytes(), n


def test_converter_chunks_cut_by_inputs_and_stages(tmp_path):
    # The converter turns 64 MiB of rows at a time into floats (here 209 rows
    # of 80000) and hands them to the writer, whose chunks hold 3 rows: the
    # rows of an unfinished chunk wait for the next stage. Inputs of other
    # lengths and row counts end inside chunks and inside stages; the last
    # chunk is an edge chunk.
    length = 80000
    rows = [150, 97, 1, 81] if SANITIZED else [250, 97, 1, 301]
    lengths = [length, 63001, length, 71111]
    assert rule_chunk_rows(sum(rows), length, 4) == 3 and (64 << 20) // (4 * length) == 209
    assert sum(rows) > (1 if SANITIZED else 3) * 209 and sum(rows) % 3 != 0
    datas = [sparse_echoes(r, n, seed=i) for i, (r, n) in enumerate(zip(rows, lengths))]
    paths = []
    for i, d in enumerate(datas):
        paths.append(str(tmp_path / f"in{i}.h5sam"))
        write_ours(paths[-1], d)
    out = tmp_path / "out.h5samd"
    dv.io.convert_h5sam_to_h5samd(paths, str(out), pad_value=-1.5)
    x = pooled(datas, -1.5)
    del datas
    theirs = tmp_path / "theirs.h5"
    write_h5py_rule_chunks(theirs, X=x)
    check_float_chunks(out, "X", x, theirs)
    assert dv.io.read_h5samd(str(out)).X.tobytes() == x.tobytes()


def test_converter_rows_larger_than_the_engines_chunks(tmp_path):
    # One row of X beyond 64 MiB makes a chunk the library writes itself:
    # the conversion still writes every row where it belongs.
    length = (64 << 20) // 4 + 1
    datas = [sparse_echoes(1, length, seed=7), sparse_echoes(1, 50, seed=8)]
    paths = [str(tmp_path / "long.h5sam"), str(tmp_path / "short.h5sam")]
    for p, d in zip(paths, datas):
        write_ours(p, d)
    out = tmp_path / "out.h5samd"
    dv.io.convert_h5sam_to_h5samd(paths, str(out), pad_value=2.0)
    x = pooled(datas, 2.0)
    del datas
    with h5py.File(out, "r") as f:
        d = f["X"]
        assert (d.chunks, d.compression, d.compression_opts) == ((1, length), "gzip", 3)
        assert d[...].tobytes() == x.tobytes()
    assert dv.io.read_h5samd(str(out)).X.tobytes() == x.tobytes()


# --- reading dataset files in every form h5py writes --------------------------------

XR, XC = 333, 40

DATASET_FORMS = [
    # name, file options, dataset options
    ("rule_chunks_by_h5py", {}, dict(chunks="rule", compression="gzip", compression_opts=3)),
    ("contiguous", {}, dict(chunks=None)),
    ("gzip_rows_7", {}, dict(chunks=(7, "cols"), compression="gzip")),
    ("gzip_partial_columns", {}, dict(chunks=(16, 3), compression="gzip")),
    ("shuffle_gzip", {}, dict(chunks=(64, "cols"), compression="gzip", shuffle=True)),
    ("gzip_fletcher32", {}, dict(chunks=(64, "cols"), compression="gzip", fletcher32=True)),
    ("chunked_uncompressed", {}, dict(chunks=(64, "cols"))),
    ("gzip_level_9", {}, dict(chunks=(64, "cols"), compression="gzip", compression_opts=9)),
    ("chunk_taller_than_data", {}, dict(chunks=(500, "cols"), maxshape=(None, "cols"), compression="gzip")),
    ("extensible_index", {"libver": ("v110", "v110")},
     dict(chunks=(50, "cols"), maxshape=(None, "cols"), compression="gzip")),
    ("two_unlimited_dims", {"libver": ("v110", "v110")},
     dict(chunks=(50, "cols"), maxshape=(None, None), compression="gzip")),
    ("stored_as_float64", {"as": np.float64}, dict(chunks=(50, "cols"), compression="gzip")),
    ("stored_big_endian", {"as": ">f4"}, dict(chunks=(50, "cols"), compression="gzip")),
]


def _dataset_kw(kw, shape):
    kw = dict(kw)
    rows, cols = shape
    if kw.get("chunks") == "rule":
        kw["chunks"] = (rule_chunk_rows(rows, cols, 4), cols)
    elif kw.get("chunks"):
        r, c = kw["chunks"]
        kw["chunks"] = (r if "maxshape" in kw else min(r, rows), cols if c == "cols" else min(c, cols))
    if "maxshape" in kw:
        kw["maxshape"] = tuple(cols if c == "cols" else c for c in kw["maxshape"])
    return kw


def read_h5py_matrices(path):
    with h5py.File(path, "r") as f:
        return {n: f[n][...].astype(np.float32) for n in ("X", "Z", "V") if n in f}


@pytest.mark.parametrize("name,file_kw,kw", DATASET_FORMS, ids=[c[0] for c in DATASET_FORMS])
def test_dataset_reads_every_form_as_h5py_does(tmp_path, name, file_kw, kw):
    # Finite noise: a NaN's payload need not survive a stored float64.
    finite = lambda a: np.where(np.isfinite(a), a, np.float32(0.5))
    matrices = {"X": float_smooth(XR, XC), "Z": finite(float_noise(XR, 7)), "V": float_smooth(5, XC, seed=9)}
    matrices["X"][100:140] = finite(float_noise(40, XC))
    p = tmp_path / (name + ".h5samd")
    opts = {} if "libver" not in file_kw else {"libver": file_kw["libver"]}
    with h5py.File(p, "w", **opts) as f:
        for n, m in matrices.items():
            f.create_dataset(n, data=m.astype(file_kw.get("as", np.float32)), **_dataset_kw(kw, m.shape))
        f["labels"] = np.zeros(XR, np.int8)
    expected = read_h5py_matrices(p)
    for n, m in matrices.items():
        assert expected[n].tobytes() == m.tobytes()
    for back in (dv.io.read_h5samd(str(p)), dv.SAMDataset.load(str(p))):
        for n, m in expected.items():
            assert getattr(back, n).tobytes() == m.tobytes(), n


SPARSE_X = [
    # name, chunk rows, fill value, row slices written
    ("nothing_written", 50, None, []),
    ("some_chunks", 50, None, [slice(50, 100), slice(200, 250)]),
    ("fill_value_-2.5", 50, -2.5, [slice(0, 50), slice(300, 333)]),
    ("fill_value_nan", 50, np.nan, [slice(100, 150)]),
    ("part_of_a_chunk", 50, 9.0, [slice(60, 70)]),
    ("edge_chunk_unwritten", 50, 3.0, [slice(0, 300)]),
    ("rule_chunks_edge_unwritten", rule_chunk_rows(3000, 700, 4), -1.0, [slice(0, 374), slice(748, 1122)]),
]


@pytest.mark.parametrize("name,cr,fill,written", SPARSE_X, ids=[c[0] for c in SPARSE_X])
def test_dataset_unwritten_chunks_read_as_the_fill_value(tmp_path, name, cr, fill, written):
    rows, cols = (3000, 700) if name.startswith("rule") else (XR, XC)
    data = float_smooth(rows, cols)
    p = tmp_path / (name + ".h5samd")
    kw = dict(chunks=(cr, cols), compression="gzip", compression_opts=3)
    if fill is not None:
        kw["fillvalue"] = fill
    with h5py.File(p, "w") as f:
        x = f.create_dataset("X", shape=(rows, cols), dtype=np.float32, **kw)
        for sl in written:
            x[sl] = data[sl]
        z = f.create_dataset("Z", shape=(rows, 3), dtype=np.float32, **dict(kw, chunks=(cr, 3)))
        z[written[0] if written else slice(0, 0)] = 1.0
    expected = read_h5py_matrices(p)
    want = np.full((rows, cols), np.float32(0 if fill is None else fill), np.float32)
    for sl in written:
        want[sl] = data[sl]
    assert expected["X"].tobytes() == want.tobytes()
    back = dv.io.read_h5samd(str(p))
    assert back.X.tobytes() == expected["X"].tobytes() and back.Z.tobytes() == expected["Z"].tobytes()


# --- damaged chunks of a dataset file ----------------------------------------------

XROWS, XCOLS = 1000, 700
XCR = rule_chunk_rows(XROWS, XCOLS, 4)  # 374: chunks at rows 0, 374 and the edge chunk at 748
XCHUNK = XCR * XCOLS * 4


def _float_chunk_bytes(data, r0):
    chunk = np.zeros((XCR, data.shape[1]), np.float32)
    part = data[r0:r0 + XCR]
    chunk[:len(part)] = part
    return chunk.tobytes()


DATASET_DAMAGE = [
    # name, matrix, chunk row, damage(path, data), message after "'<matrix>' dataset: "
    ("bad_checksum", "X", XCR, lambda p, d: _patch_stored(p, XCR, _set(-1, 0), "X"),
     "the chunk at row 374 is damaged (its deflate stream does not inflate)"),
    ("edge_chunk_stream", "X", 2 * XCR, lambda p, d: _patch_stored(p, 2 * XCR, _set(0, 0), "X"),
     "the chunk at row 748 is damaged (its deflate stream does not inflate)"),
    ("inflates_short", "X", XCR,
     lambda p, d: _replace_chunk(p, XCR, zlib.compress(_float_chunk_bytes(d, XCR)[:-4], 3), name="X"),
     f"the chunk at row 374 does not inflate to the {XCHUNK} bytes of a chunk"),
    ("inflates_long", "X", 0,
     lambda p, d: _replace_chunk(p, 0, zlib.compress(_float_chunk_bytes(d, 0) + bytes(4), 3), name="X"),
     f"the chunk at row 0 does not inflate to the {XCHUNK} bytes of a chunk"),
    ("absurd_size_in_index", "X", XCR, lambda p, d: _patch_index_size(p, XCR, 0x7FFFFFF0, "X"),
     f"the chunk at row 374 stores {0x7FFFFFF0} bytes, more than a chunk of {XCHUNK} bytes can take"),
    ("unfiltered_wrong_size", "X", XCR,
     lambda p, d: _replace_chunk(p, XCR, _float_chunk_bytes(d, XCR)[:-1], mask=1, name="X"),
     f"the chunk at row 374 is stored unfiltered in {XCHUNK - 1} bytes instead of {XCHUNK}"),
    ("z_bad_checksum", "Z", XCR, lambda p, d: _patch_stored(p, XCR, _set(-1, 0), "Z"),
     "the chunk at row 374 is damaged (its deflate stream does not inflate)"),
]


@pytest.mark.parametrize("name,matrix,r0,damage,msg", DATASET_DAMAGE, ids=[c[0] for c in DATASET_DAMAGE])
def test_damaged_dataset_chunk_fails_with_the_readers_error(tmp_path, name, matrix, r0, damage, msg):
    data = samlike(XROWS, XCOLS)
    ds = dv.SAMDataset(scans_of([data]))
    ds.Z = float_smooth(XROWS, XCOLS)
    p = tmp_path / (name + ".h5samd")
    ds.save(str(p))
    damage(p, data.astype(np.float32) if matrix == "X" else ds.Z)
    held = ds
    x_view, z_before = held.X, held.Z.copy()
    for load in (dv.io.read_h5samd, dv.SAMDataset.load):
        with pytest.raises(RuntimeError) as e:
            held = load(str(p))
        assert str(e.value) == f"read_h5samd({p}): '{matrix}' dataset: {msg}"
    # The object the failed load would have replaced is untouched.
    assert held is ds and np.shares_memory(held.X, x_view)
    assert np.array_equal(held.X, data) and np.array_equal(held.Z, z_before)


# --- the thread count changes nothing, for dataset files ----------------------------

DATASET_CHILD = textwrap.dedent(r"""
    import hashlib, json, sys
    import numpy as np
    import _duroviz as dv
    src, other, saved, converted = sys.argv[1:5]
    inputs = sys.argv[5:]
    digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    res = {}
    ds = dv.io.read_h5samd(src)
    res["read"] = [digest(ds.X), digest(ds.Z), digest(ds.V)]
    res["load_other"] = digest(dv.SAMDataset.load(other).X)
    ds.save(saved)
    back = dv.SAMDataset.load(saved)
    res["reread"] = [digest(back.X), digest(back.Z), digest(back.V)]
    dv.io.convert_h5sam_to_h5samd(inputs, converted, pad_value=-1.0)
    res["converted"] = digest(dv.io.read_h5samd(converted).X)
    print(json.dumps(res))
""")


def test_dataset_results_do_not_depend_on_the_thread_count(tmp_path):
    rows = 1500 if SANITIZED else 3000
    # 262-row chunks of X, more of them than a batch of 8 workers takes, and
    # an edge chunk.
    datas = [mixed(rows, 1000), samlike(rows, 700, seed=5)]
    paths = []
    for i, d in enumerate(datas):
        paths.append(str(tmp_path / f"in{i}.h5sam"))
        write_ours(paths[-1], d)
    x = pooled(datas, -1.0)
    ds = dv.SAMDataset(scans_of(datas), pad_value=-1.0)
    ds.Z = z = float_noise(2 * rows, 300)
    ds.V = v = float_smooth(rows, 500)
    src = tmp_path / "src.h5samd"
    ds.save(str(src))
    other = tmp_path / "other.h5samd"  # the engine's form, h5py-made, with unwritten chunks
    with h5py.File(other, "w") as f:
        xo = f.create_dataset("X", shape=x.shape, dtype=np.float32, chunks=(200, x.shape[1]), compression="gzip",
                              fillvalue=-7.0)
        xo[:1000] = x[:1000]
        xo[2000:] = x[2000:]
    want_other = read_h5py_matrices(other)["X"]
    digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    expected = {"read": [digest(x), digest(z), digest(v)], "load_other": digest(want_other),
                "reread": [digest(x), digest(z), digest(v)], "converted": digest(x)}
    results, chunks = {}, {}
    for threads in ("1", "2", "3", "8"):
        saved, converted = tmp_path / f"saved{threads}.h5samd", tmp_path / f"conv{threads}.h5samd"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", DATASET_CHILD, str(src), str(other), str(saved), str(converted)]
                           + paths, env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        results[threads] = json.loads(r.stdout.strip().splitlines()[-1])
        chunks[threads] = [stored_chunks(saved, n) for n in ("X", "Z", "V")] + [stored_chunks(converted, "X")]
    for threads, res in results.items():
        assert res == expected, threads
        assert chunks[threads] == chunks["1"], threads
    assert chunks["1"][:3] == [stored_chunks(src, n) for n in ("X", "Z", "V")]
    assert chunks["1"][3] == chunks["1"][0]

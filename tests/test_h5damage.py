"""Damaged element types and chunk sizes, read by every reader of both file
formats (eager, lazy opening and loading, io.read_h5sam, the converter's two
passes, SAMDataset.load, io.read_h5samd), each case in a child process so
that a crash is seen as one; memory whatever the chunking; Ctrl-C during a
long read."""

import hashlib
import json
import struct
import subprocess
import sys
import textwrap
import zlib

import h5py
import numpy as np
import pytest

import _duroviz as dv
from conftest import SANITIZED

ROWS, COLS = 6, 100

# Datatype messages (version 1) as this library release writes them: class
# and version, three bytes of class flags, the 4-byte size at offset 4, then
# the bit offset (2 bytes) and precision (2 bytes).
INT8 = bytes.fromhex("1008000001000000000008")
INT32 = bytes.fromhex("100800000400000000002000")
FLOAT32 = bytes.fromhex("11201f00040000000000200017080017")

# A reader that succeeds reports a digest of what it read: the samples, the
# image of a lazy scan, the X of the converter's output or of a dataset.
CHILD = textwrap.dedent(r"""
    import hashlib, json, sys
    import numpy as np
    import _duroviz as dv
    p, out, readers = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    def loaded(s):
        s.load()
        return s.data
    def converted():
        dv.io.convert_h5sam_to_h5samd([p], out)
        return dv.io.read_h5samd(out).X
    calls = {
        "read_h5sam": lambda: dv.io.read_h5sam(p)[0],
        "eager": lambda: dv.SAMScan(p, False).data,
        "lazy": lambda: loaded(dv.SAMScan(p, True)),
        "image": lambda: dv.SAMScan(p, True).image("max"),
        "convert": converted,
        "load": lambda: dv.SAMDataset.load(p).X,
        "read_h5samd": lambda: dv.io.read_h5samd(p).X,
    }
    for r in readers:
        try:
            a = np.ascontiguousarray(calls[r]())
            print(json.dumps([r, "ok", f"{a.dtype} {a.shape} {hashlib.sha256(a).hexdigest()}"]), flush=True)
        except Exception as e:
            print(json.dumps([r, type(e).__name__, str(e)]), flush=True)
""")

SCAN_READERS = ["read_h5sam", "eager", "lazy", "image", "convert"]
DATASET_READERS = ["load", "read_h5samd"]


def digest(a):
    a = np.ascontiguousarray(a)
    return f"{a.dtype} {a.shape} {hashlib.sha256(a).hexdigest()}"


def as_read(path, reader):
    """What a reader that succeeds gives, worked out from h5py's reading of
    the file: its samples (or X), a lazy scan's image of row maxima, the
    converter's float32 X of the samples."""
    with h5py.File(path, "r") as f:
        if reader in DATASET_READERS:
            return digest(f["X"][...].astype(np.float32))
        data = f["data"][...].astype(np.int8)
        shape = (int(f["header"].attrs["nlines"]), int(f["header"].attrs["scanspline"]))
    if reader == "image":
        return digest(data.max(axis=1).reshape(shape))
    return digest(data.astype(np.float32) if reader == "convert" else data)


def run_readers(path, readers):
    r = subprocess.run([sys.executable, "-c", CHILD, str(path), str(path.parent / "out.h5samd"), ",".join(readers)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return {name: (kind, text) for name, kind, text in map(json.loads, r.stdout.splitlines())}


def context(reader, member, path):
    """The error text's head: the operation and the path."""
    if reader in ("lazy", "image"):
        # The lazy opening reads everything but the samples.
        return f"{'load_h5sam' if member == 'data' else 'read_h5sam_lazy'}({path})"
    if reader in ("load", "read_h5samd"):
        return f"read_h5samd({path})"
    return f"read_h5sam({path})"


# --- files the module wrote, their datatype messages patched --------------------

def module_scan(path):
    data = (np.arange(ROWS * COLS) % 251 - 125).astype(np.int8).reshape(ROWS, COLS)
    dv.io.write_h5sam(str(path), data, dv.SAMHeader(3, 2, COLS, 1.0, 0, 1.0),
                      dv.SAMLabels([0, 1, 0, 1, 0, 1], ["healthy", "x"]), np.arange(ROWS, dtype=np.int32))


def module_dataset(path):
    s = dv.SAMScan.from_data(np.ones((ROWS, COLS), np.int8), dv.SAMHeader(3, 2, COLS, 1.0, 0, 1.0),
                             samlabels=dv.SAMLabels([0, 1, 0, 1, 0, 1], ["healthy", "x"]))
    ds = dv.SAMDataset([s])
    ds.Z = np.ones((ROWS, 3), np.float32)
    ds.save(str(path))


def patch_type(pattern, nth, offset, fmt, value):
    """Sets a field of the nth datatype message that starts with `pattern`."""
    def edit(raw):
        at = -1
        for _ in range(nth + 1):
            at = raw.find(pattern, at + 1)
            assert at >= 0
        struct.pack_into(fmt, raw, at + offset, value)
    return edit


def size_of(pattern, nth, value):
    return patch_type(pattern, nth, 4, "<I", value)


def size_fault(member, n):
    return f"'{member}' dataset: stored element type has {n} bytes (1, 2, 4 or 8 are read)"


def precision_fault(member, prec, offset, size):
    return (f"'{member}' dataset: stored element type has a precision of {prec} bits at bit {offset}, "
            f"outside its {size} bytes")


# (id, file kind, member, edit of the file's bytes, detail after the context)
TYPE_CASES = [
    ("data_size_5889", "scan", "data", size_of(INT8, 0, 5889), size_fault("data", 5889)),
    ("data_size_3", "scan", "data", size_of(INT8, 0, 3), size_fault("data", 3)),
    ("data_size_16", "scan", "data", size_of(INT8, 0, 16), size_fault("data", 16)),
    # Two bytes with eight bits of precision is a sound type, but the chunks
    # hold one byte per element.
    ("data_size_2", "scan", "data", size_of(INT8, 0, 2),
     "'data' dataset: the chunk at row 0 does not inflate to the 1200 bytes of a chunk"),
    ("data_precision_9", "scan", "data", patch_type(INT8, 0, 10, "<H", 9), precision_fault("data", 9, 0, 1)),
    ("data_precision_0", "scan", "data", patch_type(INT8, 0, 10, "<H", 0), precision_fault("data", 0, 0, 1)),
    ("data_bit_offset_4", "scan", "data", patch_type(INT8, 0, 8, "<H", 4), precision_fault("data", 8, 4, 1)),
    ("labels_size_5889", "scan", "labels", size_of(INT8, 1, 5889), size_fault("labels", 5889)),
    ("labels_size_2**20", "scan", "labels", size_of(INT8, 1, 2 ** 20), size_fault("labels", 2 ** 20)),
    ("starts_size_5889", "scan", "starts", size_of(INT32, 0, 5889), size_fault("starts", 5889)),
    ("set_labels_size_47389", "set", "labels", size_of(INT8, 0, 47389), size_fault("labels", 47389)),
    ("set_labels_precision_64", "set", "labels", patch_type(INT8, 0, 10, "<H", 64), precision_fault("labels", 64, 0, 1)),
    ("cube_shapes_size_5889", "set", "cube_shapes", size_of(INT32, 0, 5889), size_fault("cube_shapes", 5889)),
    ("scanlens_size_5889", "set", "scanlens", size_of(INT32, 1, 5889), size_fault("scanlens", 5889)),
    ("x_size_5889", "set", "X", size_of(FLOAT32, 0, 5889), size_fault("X", 5889)),
    ("x_exponent_size_40", "set", "X", patch_type(FLOAT32, 0, 13, "<B", 40),
     "'X' dataset: stored element type has its sign, exponent or mantissa outside its precision"),
    ("z_mantissa_beyond", "set", "Z", patch_type(FLOAT32, 1, 15, "<B", 30),
     "'Z' dataset: stored element type has its sign, exponent or mantissa outside its precision"),
]


@pytest.mark.parametrize("name,kind,member,edit,detail", TYPE_CASES, ids=[c[0] for c in TYPE_CASES])
def test_damaged_element_type_is_refused_by_every_reader(tmp_path, name, kind, member, edit, detail):
    p = tmp_path / ("bad.h5sam" if kind == "scan" else "bad.h5samd")
    (module_scan if kind == "scan" else module_dataset)(p)
    raw = bytearray(p.read_bytes())
    edit(raw)
    p.write_bytes(bytes(raw))
    got = run_readers(p, SCAN_READERS if kind == "scan" else DATASET_READERS)
    for reader, result in got.items():
        assert result == ("RuntimeError", f"{context(reader, member, p)}: {detail}"), reader


# --- files made with h5py: chunks that do not hold a chunk ------------------------

def scan_base(f, data=None, labels=True):
    g = f.create_group("header")
    g.attrs.update(scanspline=2, nlines=3, scanlen=COLS)
    if data is not False:
        f["data"] = np.zeros((ROWS, COLS), np.int8) if data is None else data
    if labels:
        f["labels"] = np.zeros(ROWS, np.int8)


def direct(ds, offset, raw, mask=0):
    ds.id.write_direct_chunk(offset, raw, filter_mask=mask)


def x_unfiltered_100_bytes(f):
    d = f.create_dataset("X", shape=(29, 64), dtype=np.float32, chunks=(29, 64))
    direct(d, (0, 0), bytes(range(100)))


def set_labels_unfiltered_short(f):
    f["X"] = np.zeros((29, 4), np.float32)
    d = f.create_dataset("labels", shape=(29,), dtype=np.int8, chunks=(10,))
    d[...] = 1
    direct(d, (10,), bytes(3))


def set_labels_inflate_long(f):
    f["X"] = np.zeros((29, 4), np.float32)
    d = f.create_dataset("labels", shape=(29,), dtype=np.int8, chunks=(10,), compression="gzip")
    direct(d, (20,), zlib.compress(bytes(11)))


def many_labels(**kw):
    # More written chunks than are listed at once: each chunk is looked up.
    def make(f, raw, mask=0):
        f["X"] = np.zeros((29, 4), np.float32)
        d = f.create_dataset("labels", data=np.ones(2400, np.int8), chunks=(2,), **kw)
        direct(d, (2000,), raw, mask)
    return make


def z_partial_columns_inflate_short(f):
    f["X"] = np.zeros((29, 4), np.float32)
    d = f.create_dataset("Z", shape=(29, 40), dtype=np.float32, chunks=(8, 16), compression="gzip")
    direct(d, (8, 16), zlib.compress(bytes(8 * 16 * 4 - 1)))


def data_unfiltered_short(f):
    scan_base(f, data=False)
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS))
    d[...] = 3
    direct(d, (2, 0), bytes(199))


def data_shuffled_inflate_short(f):
    scan_base(f, data=False)
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS), compression="gzip",
                         shuffle=True)
    d[...] = 3
    direct(d, (4, 0), zlib.compress(bytes(150)))


def data_filters_skipped_short(f):
    scan_base(f, data=False)
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS), compression="gzip",
                         shuffle=True)
    d[...] = 3
    direct(d, (0, 0), bytes(100), mask=0b11)


def data_shuffle_only_short(f):
    scan_base(f, data=False)
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS), shuffle=True)
    d[...] = 3
    direct(d, (2, 0), bytes(100))


def data_checksum_too_short(f):
    scan_base(f, data=False)
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS), compression="gzip",
                         fletcher32=True)
    d[...] = 3
    direct(d, (2, 0), bytes(2))


def data_absurd_stored_size(f):
    scan_base(f, data=False)
    # Shuffle makes it a form that the library reads, not the chunk engine.
    d = f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2, COLS), compression="gzip",
                         shuffle=True)
    d[...] = 3
    direct(d, (0, 0), zlib.compress(bytes(200)) + bytes(5000))


def scan_labels_damaged_stream(f):
    scan_base(f, labels=False)
    d = f.create_dataset("labels", shape=(ROWS,), dtype=np.int8, chunks=(3,), compression="gzip")
    d[...] = 0
    direct(d, (3,), b"\x78\x9c" + bytes(10))


def starts_unfiltered_long(f):
    scan_base(f)
    d = f.create_dataset("starts", shape=(ROWS,), dtype=np.int32, chunks=(4,))
    d[...] = 1
    direct(d, (4,), bytes(17))


def names_inflate_short(f):
    scan_base(f)
    d = f.create_dataset("label_names", shape=(2,), dtype="S7", chunks=(1,), compression="gzip")
    d[0] = b"healthy"
    direct(d, (1,), zlib.compress(b"x"))


def data_int24(f):
    # A type HDF5 itself accepts, three bytes wide.
    scan_base(f, data=False)
    t = h5py.h5t.STD_I32LE.copy()
    t.set_size(3)
    ds = h5py.h5d.create(f.id, b"data", t, h5py.h5s.create_simple((ROWS, COLS)))
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ones((ROWS, COLS), np.int32))


def flag_int24(f):
    f["X"] = np.zeros((29, 4), np.float32)
    t = h5py.h5t.STD_U32LE.copy()
    t.set_size(3)
    h5py.h5d.create(f.id, b"unsupervised", t, h5py.h5s.create(h5py.h5s.SCALAR))


def flag_huge_first_chunk_short(f):
    # Only the first of 2**32 elements is read, and its chunk is checked.
    f["X"] = np.zeros((29, 4), np.float32)
    d = f.create_dataset("unsupervised", shape=(2 ** 32,), dtype=np.uint8, chunks=(64,))
    direct(d, (0,), bytes(3))


def data_scaleoffset(f):
    scan_base(f, data=False)
    f.create_dataset("data", data=np.ones((ROWS, COLS), np.int8), chunks=(2, COLS), scaleoffset=0)


def data_giant_chunks(f):
    scan_base(f, data=False)
    f.create_dataset("data", shape=(ROWS, COLS), dtype=np.int8, chunks=(2 ** 12, 2 ** 15), maxshape=(None, None))


H5PY_CASES = [
    ("x_unfiltered_100_bytes", "set", "X", x_unfiltered_100_bytes,
     "'X' dataset: the chunk at row 0 is stored unfiltered in 100 bytes instead of 7424"),
    ("set_labels_unfiltered_short", "set", "labels", set_labels_unfiltered_short,
     "'labels' dataset: the chunk at element 10 is stored unfiltered in 3 bytes instead of 10"),
    ("set_labels_inflate_long", "set", "labels", set_labels_inflate_long,
     "'labels' dataset: the chunk at element 20 does not inflate to the 10 bytes of a chunk"),
    ("many_chunks_inflate_short", "set", "labels", lambda f: many_labels(compression="gzip")(f, zlib.compress(b"\1")),
     "'labels' dataset: the chunk at element 2000 does not inflate to the 2 bytes of a chunk"),
    ("many_chunks_filter_skipped_short", "set", "labels",
     lambda f: many_labels(compression="gzip")(f, b"\1", mask=1),
     "'labels' dataset: the chunk at element 2000 is stored unfiltered in 1 bytes instead of 2"),
    ("z_partial_columns_inflate_short", "set", "Z", z_partial_columns_inflate_short,
     "'Z' dataset: the chunk at (8, 16) does not inflate to the 512 bytes of a chunk"),
    ("data_unfiltered_short", "scan", "data", data_unfiltered_short,
     "'data' dataset: the chunk at row 2 is stored unfiltered in 199 bytes instead of 200"),
    ("data_shuffled_inflate_short", "scan", "data", data_shuffled_inflate_short,
     "'data' dataset: the chunk at row 4 does not inflate to the 200 bytes of a chunk"),
    ("data_filters_skipped_short", "scan", "data", data_filters_skipped_short,
     "'data' dataset: the chunk at row 0 is stored unfiltered in 100 bytes instead of 200"),
    ("data_shuffle_only_short", "scan", "data", data_shuffle_only_short,
     "'data' dataset: the chunk at row 2 is stored in 100 bytes instead of 200"),
    ("data_checksum_too_short", "scan", "data", data_checksum_too_short,
     "'data' dataset: the chunk at row 2 stores 2 bytes, too few for its checksum"),
    ("data_absurd_stored_size", "scan", "data", data_absurd_stored_size,
     None),
    ("scan_labels_damaged_stream", "scan", "labels", scan_labels_damaged_stream,
     "'labels' dataset: the chunk at element 3 is damaged (its deflate stream does not inflate)"),
    ("starts_unfiltered_long", "scan", "starts", starts_unfiltered_long,
     "'starts' dataset: the chunk at element 4 is stored unfiltered in 17 bytes instead of 16"),
    ("names_inflate_short", "scan", "label_names", names_inflate_short,
     "'label_names' dataset: the chunk at element 1 does not inflate to the 7 bytes of a chunk"),
    ("data_int24", "scan", "data", data_int24, size_fault("data", 3)),
    ("flag_int24", "set", "unsupervised", flag_int24, size_fault("unsupervised", 3)),
    ("flag_huge_first_chunk_short", "set", "unsupervised", flag_huge_first_chunk_short,
     "'unsupervised' dataset: the chunk at element 0 is stored unfiltered in 3 bytes instead of 64"),
    ("data_scaleoffset", "scan", "data", data_scaleoffset,
     "'data' dataset: stored through the filter 'scaleoffset' (6), which this reader does not read "
     "(it reads deflate, shuffle and fletcher32)"),
    ("data_giant_chunks", "scan", "data", data_giant_chunks,
     f"'data' dataset: declares chunks of {2 ** 27} bytes for {ROWS * COLS} bytes of data"),
]


@pytest.mark.parametrize("name,kind,member,make,detail", H5PY_CASES, ids=[c[0] for c in H5PY_CASES])
def test_chunk_that_does_not_hold_a_chunk_is_refused_by_every_reader(tmp_path, name, kind, member, make, detail):
    p = tmp_path / ("bad.h5sam" if kind == "scan" else "bad.h5samd")
    with h5py.File(p, "w") as f:
        make(f)
    if detail is None:
        with h5py.File(p, "r") as f:
            size = f[member].id.get_chunk_info_by_coord((0, 0)).size
        detail = f"'{member}' dataset: the chunk at row 0 stores {size} bytes, more than a chunk of 200 bytes can take"
    got = run_readers(p, SCAN_READERS if kind == "scan" else DATASET_READERS)
    for reader, result in got.items():
        assert result == ("RuntimeError", f"{context(reader, member, p)}: {detail}"), reader


# --- the chunk index, compact and scalar members, the fill time ----------------------

def btree_keys(raw, rank):
    """Every key of every leaf of the file's version 1 chunk B-trees: (where
    the key starts, stored size, filter mask, chunk offsets). A node: 'TREE',
    its type (1 for chunks) and level, the entries used, two sibling
    addresses, then keys and child addresses in turn; a key: the size, the
    mask, an offset per dimension and one for the element."""
    keys, at = [], raw.find(b"TREE")
    while at >= 0:
        if raw[at + 4] == 1 and raw[at + 5] == 0:
            p = at + 24
            for _ in range(struct.unpack_from("<H", raw, at + 6)[0] + 1):
                size, mask = struct.unpack_from("<II", raw, p)
                keys.append((p, size, mask, struct.unpack_from(f"<{rank + 1}Q", raw, p + 8)))
                p += 8 + 8 * (rank + 1) + 8
        at = raw.find(b"TREE", at + 1)
    return keys


def chunk_at_offset_of_first(member_rank, row):
    """The key of the chunk at `row` given the offset of the first chunk: two
    entries at one offset, the second larger."""
    def edit(raw):
        [key] = [k for k in btree_keys(raw, member_rank) if k[3][0] == row and k[1] > 0]
        struct.pack_into("<Q", raw, key[0] + 8, 0)
    return edit


def patch_once(old, new):
    def edit(raw):
        assert raw.count(old) == 1
        at = raw.find(old)
        raw[at:at + len(old)] = new
    return edit


def rows_of(rows, cols, seed=0):
    # Compressible rows but for the second pair, random ones: the chunk at
    # row 2 stores far more than the one at row 0.
    a = np.full((rows, cols), 5, np.int8)
    a[:2] = 0
    a[2:4] = np.random.default_rng(seed).integers(-128, 128, (2, cols))
    return a


def dup_data(shuffle=False, damaged_row=None):
    def make(f):
        scan_base(f, data=False)
        f["header"].attrs["scanlen"] = 4000
        d = f.create_dataset("data", data=rows_of(ROWS, 4000), chunks=(2, 4000), compression="gzip", shuffle=shuffle)
        if damaged_row is not None:
            direct(d, (damaged_row, 0), b"\x78\x9c" + bytes(10))
    return make


def dup_x(f):
    f.create_dataset("X", data=rows_of(ROWS, 1000).astype(np.float32), chunks=(2, 1000), compression="gzip")


def dup_among_many(f):
    # More chunks than are listed at once: each is searched for.
    f.create_group("header").attrs.update(scanspline=40, nlines=60, scanlen=4)
    data = np.arange(2400 * 4).reshape(2400, 4).astype(np.int8)
    d = f.create_dataset("data", data=data, chunks=(2, 4), compression="gzip", shuffle=True)
    direct(d, (1000, 0), b"\x78\x9c" + bytes(10))
    f["labels"] = np.zeros(2400, np.int8)


def compact(f, name, values, dtype=None):
    space = h5py.h5s.create_simple(values.shape) if values.ndim else h5py.h5s.create(h5py.h5s.SCALAR)
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    tid = h5py.h5t.py_create(dtype or values.dtype, logical=True)
    h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl).write(h5py.h5s.ALL, h5py.h5s.ALL, values)


def compact_data(f):
    scan_base(f, data=False)
    compact(f, "data", (np.arange(ROWS * COLS) % 7).astype(np.int8).reshape(ROWS, COLS))


def compact_names(f):
    scan_base(f)
    compact(f, "label_names", np.array(["healthy", "x"], dtype=object), h5py.string_dtype())


def compact_x(f):
    compact(f, "X", np.ones((4, 25), np.float32))


# A compact layout message (version 3): its version, class 0 and the size.
def compact_size(was, now):
    return patch_once(struct.pack("<BBH", 3, 0, was), struct.pack("<BBH", 3, 0, now))


def scalar_labels(f):
    scan_base(f, labels=False)
    f.create_dataset("labels", data=np.zeros(1, np.int8), chunks=(1,), compression="gzip")


def scalar_flag(f):
    f["X"] = np.zeros((29, 4), np.float32)
    f.create_dataset("unsupervised", data=np.zeros(1, np.uint8), chunks=(1,))


# A dataspace message (version 1) of one dimension of 1, with its maximum:
# rank 0 makes it a scalar.
SPACE_OF_ONE = struct.pack("<BBBB4xQQ", 1, 1, 1, 0, 1, 1)
SCALAR_SPACE = struct.pack("<BBBB4xQQ", 1, 0, 1, 0, 1, 1)


def fill_minus_7(member):
    def make(f):
        if member == "X":
            f.create_dataset("X", data=np.ones((6, 8), np.float32), chunks=(2, 8), compression="gzip", fillvalue=-7)
            return
        scan_base(f, data=False if member == "data" else None, labels=member != "labels")
        values = np.ones((ROWS, COLS) if member == "data" else ROWS, np.int8)
        f.create_dataset(member, data=values, chunks=(2, COLS) if member == "data" else (2,), compression="gzip",
                         fillvalue=-7)
    return make


# A fill-value message (version 2): the version, the allocation time, the
# fill time (2: if set), the value defined, its size and the value.
def fill_time_of(value_bytes, now):
    def edit(raw):
        tail = struct.pack("<BI", 1, len(value_bytes)) + value_bytes
        [at] = [i for i in range(len(raw) - 3) if raw[i] == 2 and raw[i + 2] == 2 and raw[i + 3:i + 3 + len(tail)] == tail]
        raw[at + 2] = now
    return edit


def single_element_in_chunks(member):
    return f"'{member}' dataset: a single element stored in chunks"


def compact_fault(member, stored, need):
    return f"'{member}' dataset: stored compact in {stored} bytes instead of the {need} its elements take"


def fill_time_fault(member):
    return f"'{member}' dataset: its fill-value message gives an unknown fill time (255)"


# (id, file kind, member, h5py builder, edit of the file's bytes, what every
# reader gives: the text after the context, or None for h5py's data)
INDEX_CASES = [
    ("data_two_chunks_at_one_offset", "scan", "data", dup_data(), chunk_at_offset_of_first(2, 2), None),
    ("data_two_chunks_at_one_offset_another_damaged", "scan", "data", dup_data(shuffle=True, damaged_row=4),
     chunk_at_offset_of_first(2, 2), "'data' dataset: the chunk at row 4 is damaged (its deflate stream does not inflate)"),
    ("x_two_chunks_at_one_offset", "set", "X", dup_x, chunk_at_offset_of_first(2, 2), None),
    ("data_two_chunks_at_one_offset_among_many", "scan", "data", dup_among_many, chunk_at_offset_of_first(2, 2),
     "'data' dataset: the chunk at row 1000 is damaged (its deflate stream does not inflate)"),
    ("data_compact_short", "scan", "data", compact_data, compact_size(600, 100), compact_fault("data", 100, 600)),
    ("data_compact_long", "scan", "data", compact_data, compact_size(600, 601), compact_fault("data", 601, 600)),
    ("names_compact_short", "scan", "label_names", compact_names, compact_size(32, 16),
     compact_fault("label_names", 16, 32)),
    ("x_compact_short", "set", "X", compact_x, compact_size(400, 396), compact_fault("X", 396, 400)),
    ("labels_scalar_in_chunks", "scan", "labels", scalar_labels, patch_once(SPACE_OF_ONE, SCALAR_SPACE),
     single_element_in_chunks("labels")),
    ("flag_scalar_in_chunks", "set", "unsupervised", scalar_flag, patch_once(SPACE_OF_ONE, SCALAR_SPACE),
     single_element_in_chunks("unsupervised")),
    ("data_fill_time_255", "scan", "data", fill_minus_7("data"), fill_time_of(b"\xf9", 255), fill_time_fault("data")),
    ("labels_fill_time_255", "scan", "labels", fill_minus_7("labels"), fill_time_of(b"\xf9", 255),
     fill_time_fault("labels")),
    ("x_fill_time_255", "set", "X", fill_minus_7("X"), fill_time_of(struct.pack("<f", -7), 255), fill_time_fault("X")),
]


@pytest.mark.parametrize("name,kind,member,make,edit,detail", INDEX_CASES, ids=[c[0] for c in INDEX_CASES])
def test_damaged_index_or_storage_gives_h5pys_data_or_an_error(tmp_path, name, kind, member, make, edit, detail):
    p = tmp_path / ("bad.h5sam" if kind == "scan" else "bad.h5samd")
    with h5py.File(p, "w") as f:
        make(f)
    raw = bytearray(p.read_bytes())
    edit(raw)
    p.write_bytes(bytes(raw))
    got = run_readers(p, SCAN_READERS if kind == "scan" else DATASET_READERS)
    for reader, result in got.items():
        if detail is None:
            assert result == ("ok", as_read(p, reader)), reader
        else:
            assert result == ("RuntimeError", f"{context(reader, member, p)}: {detail}"), reader


# --- sound types and forms keep reading as h5py reads them -------------------------

def custom_int(base, precision, offset):
    t = base.copy()
    t.set_precision(precision)
    t.set_offset(offset)
    return t


SOUND_TYPES = [
    # (id, stored type: a numpy dtype or an h5py type made from one)
    ("int16", np.int16), ("uint8", np.uint8), ("big_endian_int32", ">i4"), ("int64", np.int64),
    ("float16", np.float16), ("big_endian_float64", ">f8"),
    ("int16_12_bits_at_2", custom_int(h5py.h5t.STD_I16LE, 12, 2)),
]


def write_typed(f, name, values, stored, **kw):
    if isinstance(stored, h5py.h5t.TypeID):
        tid = stored
        space = h5py.h5s.create_simple(values.shape)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk(kw["chunks"])
        dcpl.set_deflate(3)
        ds = h5py.h5d.create(f.id, name.encode(), tid, space, dcpl=dcpl)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, values.astype(np.int16))
    else:
        f.create_dataset(name, data=values.astype(stored), compression="gzip", **kw)


@pytest.mark.parametrize("name,stored", SOUND_TYPES, ids=[c[0] for c in SOUND_TYPES])
def test_sound_types_read_as_h5py_reads_them(tmp_path, name, stored):
    values = (np.arange(ROWS * COLS) % 100).reshape(ROWS, COLS)
    labels = np.array([0, 1, 0, 1, 0, 1])
    scan, dataset = tmp_path / "t.h5sam", tmp_path / "t.h5samd"
    with h5py.File(scan, "w") as f:
        scan_base(f, data=False, labels=False)
        write_typed(f, "data", values, stored, chunks=(4, COLS))
        write_typed(f, "labels", labels, stored, chunks=(4,))
    with h5py.File(dataset, "w") as f:
        write_typed(f, "X", values, stored, chunks=(4, 50))
        write_typed(f, "labels", labels, stored, chunks=(4,))
    with h5py.File(scan, "r") as f:
        data, lab = f["data"][...], f["labels"][...]
    with h5py.File(dataset, "r") as f:
        x = f["X"][...]
    eager, lazy = dv.SAMScan(str(scan), False), dv.SAMScan(str(scan), True)
    for s in (eager, lazy):
        np.testing.assert_array_equal(s.data, data.astype(np.int8))
        np.testing.assert_array_equal(s.labels, lab.astype(np.int8))
    back = dv.SAMDataset.load(str(dataset))
    np.testing.assert_array_equal(back.X, x.astype(np.float32))
    np.testing.assert_array_equal(back.labels.labels, labels.astype(np.int8))


@pytest.mark.parametrize("strings", ["fixed", "vlen"])
def test_compact_members_read_as_h5py_reads_them(tmp_path, strings):
    p, q = tmp_path / "c.h5sam", tmp_path / "c.h5samd"
    with h5py.File(p, "w") as f:
        scan_base(f, data=False, labels=False)
        compact(f, "data", (np.arange(ROWS * COLS) % 201 - 100).astype(np.int8).reshape(ROWS, COLS))
        compact(f, "labels", np.array([0, 1, 0, 1, 1, 0], np.int8))
        if strings == "fixed":
            compact(f, "label_names", np.array([b"healthy", b"x"]))
        else:
            compact(f, "label_names", np.array(["healthy", "x"], dtype=object), h5py.string_dtype())
    with h5py.File(q, "w") as f:
        compact(f, "X", np.arange(100, dtype=np.float32).reshape(4, 25))
        compact(f, "unsupervised", np.array(1, np.uint8))
    got = run_readers(p, SCAN_READERS)
    got.update(run_readers(q, DATASET_READERS))
    for reader, result in got.items():
        assert result == ("ok", as_read(q if reader in DATASET_READERS else p, reader)), reader
    s = dv.SAMScan(str(p), False)
    assert s.label_names == ["healthy", "x"] and s.labels.tolist() == [0, 1, 0, 1, 1, 0]
    assert dv.SAMDataset.load(str(q)).unsupervised


# --- memory whatever the chunking --------------------------------------------------

MEMORY_CHILD = textwrap.dedent(r"""
    import resource, sys
    import numpy as np
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    import _duroviz as dv
    d = dv.SAMDataset.load(sys.argv[1])
    np.save(sys.argv[2], d.labels.labels)
""")


@pytest.mark.skip_sanitized(reason="the sanitizers reserve more address space than the limit")
def test_labels_in_one_element_chunks_load_within_2_gib(tmp_path):
    # 2**20 chunks, two of them written: HDF5 keeps ~4 KiB per chunk of one
    # read, 3.8 GiB for the whole member in one call.
    p = tmp_path / "many.h5samd"
    n = 2 ** 20
    with h5py.File(p, "w") as f:
        f["X"] = np.zeros((n // 1024, 4), np.float32)
        d = f.create_dataset("labels", shape=(n,), dtype=np.int8, chunks=(1,), fillvalue=1)
        d[5] = 0
        d[n - 1] = 2
        f["label_names"] = np.array([b"healthy", b"a", b"b"])
    with h5py.File(p, "r") as f:
        expected = f["labels"][...]
    out = tmp_path / "labels.npy"
    r = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(p), str(out)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    np.testing.assert_array_equal(np.load(out), expected)


# --- Ctrl-C during a long read ------------------------------------------------------

# A read holds the interpreter lock throughout, so no Python thread can run
# meanwhile (a threading.Timer calling _thread.interrupt_main would act only
# once the read has returned); a timer signal, like Ctrl-C, is noted by the
# C-level handler at once, and raises KeyboardInterrupt when the read acts on
# pending signals.
INTERRUPT_CHILD = textwrap.dedent(r"""
    import json, signal, sys, time
    import _duroviz as dv
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    scan, dataset = sys.argv[1], sys.argv[2]
    calls = {
        "eager": lambda: dv.SAMScan(scan, False),
        "read_h5sam": lambda: dv.io.read_h5sam(scan),
        "lazy_open": lambda: dv.SAMScan(dataset.replace(".h5samd", "_labels.h5sam"), True),
        "lazy_load": lambda s=dv.SAMScan(scan, True): s.load(),
        "load": lambda: dv.SAMDataset.load(dataset),
        "read_h5samd": lambda: dv.io.read_h5samd(dataset),
    }
    got, took = {}, {}
    for name, call in calls.items():
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            call()
            signal.setitimer(signal.ITIMER_REAL, 0)
            got[name] = "returned"
        except KeyboardInterrupt:
            got[name] = "interrupted"
        took[name] = round(time.monotonic() - start, 2)
    print(json.dumps(got))
    print(json.dumps(took))
""")


def test_ctrl_c_stops_a_long_read(tmp_path):
    # Members of 2**21 one-element chunks (one written, so that the library
    # visits every chunk) take seconds to read; the interrupt comes after
    # 0.2 s.
    n = 2 ** 21
    scan, dataset = tmp_path / "long.h5sam", tmp_path / "long.h5samd"
    with h5py.File(scan, "w") as f:
        f.create_group("header").attrs.update(scanspline=2 ** 10, nlines=1, scanlen=2 ** 11)
        f.create_dataset("data", shape=(2 ** 10, 2 ** 11), dtype=np.int8, chunks=(1, 1))[0, 0] = 1
        f["labels"] = np.zeros(2 ** 10, np.int8)
    with h5py.File(tmp_path / "long_labels.h5sam", "w") as f:
        f.create_group("header").attrs.update(scanspline=n, nlines=1, scanlen=1)
        f["data"] = np.zeros((n, 1), np.int8)
        f.create_dataset("labels", shape=(n,), dtype=np.int8, chunks=(1,))[0] = 1
    with h5py.File(dataset, "w") as f:
        f.create_dataset("X", shape=(n, 1), dtype=np.float32, chunks=(1, 1))[0, 0] = 1
    r = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, str(scan), str(dataset)], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.splitlines()[0]) == dict.fromkeys(
        ["eager", "read_h5sam", "lazy_open", "lazy_load", "load", "read_h5samd"], "interrupted")


# Code run by a signal handler while a lazy scan loads may use that scan:
# loading it again is refused (the first load then fails with that error and
# the scan stays lazy, to be loaded later), and a scan assigned to it
# meanwhile keeps what it was given. In a child: the fault was a crash.
REENTRY_CHILD = textwrap.dedent(r"""
    import json, signal, sys
    import numpy as np
    import _duroviz as dv
    path, action = sys.argv[1], sys.argv[2]
    scan = dv.SAMScan(path, True)
    small = dv.SAMScan.from_data(np.full((2, 3), 5, np.int8), dv.SAMHeader(2, 1, 3, 1.0, 0, 1.0))
    def handler(signum, frame):
        scan.load() if action == "reload" else scan._assign(small)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        scan.load()
        first = "loaded"
    except RuntimeError as e:
        first = str(e)
    signal.setitimer(signal.ITIMER_REAL, 0)
    lazy_after = not scan.loaded
    scan.load()
    print(json.dumps([first, lazy_after, np.asarray(scan.data).shape]))
""")


@pytest.mark.parametrize("action,expected", [
    ("reload", ["the scan is being loaded; it can be used once the load has ended", True, [2 ** 10, 2 ** 11]]),
    ("assign", ["loaded", False, [2, 3]]),
])
def test_handler_using_a_scan_while_it_loads(tmp_path, action, expected):
    scan = tmp_path / "long.h5sam"
    with h5py.File(scan, "w") as f:
        f.create_group("header").attrs.update(scanspline=2 ** 10, nlines=1, scanlen=2 ** 11)
        f.create_dataset("data", shape=(2 ** 10, 2 ** 11), dtype=np.int8, chunks=(1, 1))[0, 0] = 1
        f["labels"] = np.zeros(2 ** 10, np.int8)
    r = subprocess.run([sys.executable, "-c", REENTRY_CHILD, str(scan), action], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout) == expected


# Without filters, a chunk's stored size cannot be learnt one chunk at a
# time once a member has too many chunks to list (the library reports the
# declared size): such a chunk stored short is read straight from the file
# at its declared size, with the byte that follows it in the file, never with
# the process's memory. In a child: the fault was a read past a heap buffer.
SHORT_AMONG_MANY_CHILD = textwrap.dedent(r"""
    import json, sys
    import numpy as np
    import _duroviz as dv
    got = [np.asarray(dv.SAMDataset.load(sys.argv[1]).labels)[2000:2002].tolist(),
           np.asarray(dv.io.read_h5samd(sys.argv[1]).labels)[2000:2002].tolist()]
    print(json.dumps(got))
""")


def test_unfiltered_chunk_stored_short_among_many_reads_only_the_file(tmp_path):
    p = tmp_path / "many.h5samd"
    with h5py.File(p, "w") as f:
        f["X"] = np.zeros((4000, 4), np.float32)
        d = f.create_dataset("labels", shape=(4000,), dtype=np.int8, chunks=(2,))
        d[...] = 1
        direct(d, (2000,), b"\x01")
        f["after"] = np.full(100, 7, np.int8)
    with h5py.File(p, "r") as f:
        at = f["labels"].id.get_chunk_info_by_coord((2000,)).byte_offset
    following = int(np.frombuffer(p.read_bytes()[at + 1:at + 2], np.int8)[0])
    r = subprocess.run([sys.executable, "-c", SHORT_AMONG_MANY_CHILD, str(p)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout) == [[1, following]] * 2

"""The .h5sam scan file: layout as h5py sees it, files written by h5py,
header attribute reading, extension and path rules, error texts, damaged and
hostile files, the write that never destroys the old file, and lazy opening."""

import os
import resource
import stat
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _duroviz as dv
from conftest import build_scan, random_samples

FIELDS = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]


# --- helpers ------------------------------------------------------------------

def make_scan(nlines=2, cols=3, scanlen=5, starts=None, names=("healthy", "tumor"), extra=None, seed=0):
    data = random_samples(seed, nlines * cols, scanlen)
    s = build_scan(data, nlines, cols, samplerate=50.0, tzero=120, resolution=2.5, interpolated=True, quality=False,
                   mode="pulse-echo", transducer_in="T50", transducer_through="", cellid="c-7", downsample_factor=2,
                   extra=extra, starts=starts, labels=np.arange(nlines * cols) % 2, names=names)
    return s, data


def attr_order(group):
    """Attribute names in storage order (the order in which they were created)."""
    names = []
    h5py.h5a.iterate(group.id, lambda n, *a: names.append(n.decode()), index_type=h5py.h5.INDEX_NAME,
                     order=h5py.h5.ITER_NATIVE)
    return names


def write_h5py(path, data, attrs, labels=None, names=None, starts=None, chunks=True, compression="gzip",
               strings="fixed"):
    """A .h5sam file written by h5py alone."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k, v in attrs.items():
            g.attrs[k] = v
        kw = {} if chunks is None else dict(chunks=chunks)
        if compression and chunks is not None:
            kw.update(compression=compression)
        f.create_dataset("data", data=data, **kw)
        if isinstance(chunks, tuple):
            kw["chunks"] = True
        if labels is not None:
            f.create_dataset("labels", data=np.asarray(labels, np.int8), **kw)
        if names is not None:
            if strings == "fixed":
                f.create_dataset("label_names", data=np.array([n.encode() for n in names], dtype="S"))
            else:
                f.create_dataset("label_names", data=list(names), dtype=h5py.string_dtype())
        if starts is not None:
            f.create_dataset("starts", data=np.asarray(starts, np.int32), **kw)


BASIC_ATTRS = {"scanspline": 3, "nlines": 2, "scanlen": 5}


def basic_file(path, rows=6, cols=5, **kw):
    data = np.arange(rows * cols, dtype=np.int64).reshape(rows, cols).astype(np.int8)
    write_h5py(path, data, kw.pop("attrs", BASIC_ATTRS), labels=kw.pop("labels", [0] * rows), **kw)
    return data


def leftovers(directory):
    return sorted(p for p in os.listdir(directory) if p.endswith(".tmp"))


# --- our files as h5py sees them ------------------------------------------------

def test_layout_seen_by_h5py(tmp_path):
    scan, data = make_scan(starts=[0, -1, 3, 4, 5, 6], extra={"zeta": 1, "alpha": 2.5, "flag": True, "note": "hi"})
    p = tmp_path / "s.h5sam"
    scan.to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert list(f.keys()) == ["data", "header", "label_names", "labels", "starts"]
        assert not f.attrs.keys()
        g = f["header"]
        assert attr_order(g) == FIELDS + ["alpha", "flag", "note", "zeta"]
        expected = {"scanspline": np.int64, "nlines": np.int64, "interpolated": np.uint8, "scanlen": np.int64,
                    "samplerate": np.float64, "tzero": np.int64, "quality": np.uint8, "resolution": np.float64,
                    "downsample_factor": np.int64, "zeta": np.int64, "alpha": np.float64, "flag": np.uint8}
        for name, dt in expected.items():
            aid = g.attrs.get_id(name)
            assert aid.dtype == dt, name
            assert aid.shape == (), name
        for name in ("mode", "transducer_in", "transducer_through", "cellid", "note"):
            t = g.attrs.get_id(name).get_type()
            assert isinstance(t, h5py.h5t.TypeStringID) and t.is_variable_str(), name
            assert t.get_cset() == h5py.h5t.CSET_UTF8, name
            assert g.attrs.get_id(name).shape == ()
        assert g.attrs["mode"] == "pulse-echo" and g.attrs["transducer_through"] == ""
        assert (g.attrs["interpolated"], g.attrs["quality"], g.attrs["flag"]) == (1, 0, 1)
        assert g.attrs["downsample_factor"] == 2 and g.attrs["tzero"] == 120

        d = f["data"]
        assert d.dtype == np.int8 and d.shape == (6, 5) and d.chunks == (6, 5)
        assert (d.compression, d.compression_opts) == ("gzip", 3)
        np.testing.assert_array_equal(d[()], data)
        lab = f["labels"]
        assert lab.dtype == np.int8 and lab.chunks == (6,) and lab.compression_opts == 3
        np.testing.assert_array_equal(lab[()], [0, 1, 0, 1, 0, 1])
        st = f["starts"]
        assert st.dtype == np.int32 and st.chunks == (6,) and st.compression_opts == 3
        np.testing.assert_array_equal(st[()], [0, -1, 3, 4, 5, 6])
        ln = f["label_names"]
        t = ln.id.get_type()
        assert isinstance(t, h5py.h5t.TypeStringID) and not t.is_variable_str()
        assert t.get_size() == 7 and t.get_cset() == h5py.h5t.CSET_ASCII
        assert t.get_strpad() == h5py.h5t.STR_NULLTERM
        assert ln.chunks == (1,) and ln.compression_opts == 3
        assert ln[()].tolist() == [b"healthy", b"tumor"]
        raw = np.frombuffer(ln[()].tobytes(), np.uint8)
        assert raw.tolist() == list(b"healthy") + list(b"tumor\0\0")


def test_round_trip_restores_everything(tmp_path):
    scan, data = make_scan(starts=[7, -1, 2, 0, 1, 9], extra={"b": True, "i": -5, "f": 0.25, "s": "x y"})
    p = str(tmp_path / "r.h5sam")
    scan.to_h5sam(p)
    for mmap in (False, True):
        back = dv.SAMScan(p, mmap)
        h = back.header
        assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (3, 2, 5, 50.0, 120, 2.5)
        assert (h.interpolated, h.quality, h.downsample_factor) == (True, False, 2)
        assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("pulse-echo", "T50", "", "c-7")
        # A bool entry comes back as an int entry.
        assert h.extra == {"b": 1, "f": 0.25, "i": -5, "s": "x y"}
        assert type(h.extra["b"]) is int
        np.testing.assert_array_equal(back.data, data)
        np.testing.assert_array_equal(back.labels, [0, 1, 0, 1, 0, 1])
        assert back.label_names == ["healthy", "tumor"]
        np.testing.assert_array_equal(back.starts, [7, -1, 2, 0, 1, 9])
        assert back.path == p


def test_absent_starts_write_no_dataset(tmp_path):
    scan, _ = make_scan()
    p = tmp_path / "n.h5sam"
    scan.to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert "starts" not in f
    assert dv.SAMScan(str(p)).starts is None


@pytest.mark.parametrize("rows,cols,chunk", [(3, 300, (3, 300)), (2000, 1024, (1024, 1024)), (5, 300000, (3, 300000))])
def test_matrix_chunk_rule(tmp_path, rows, cols, chunk):
    data = np.ones((rows, cols), np.int8)
    header = dv.SAMHeader(rows, 1, cols, 1.0, 0, 1.0)
    p = tmp_path / "m.h5sam"
    dv.SAMScan.from_data(data, header).to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert f["data"].chunks == chunk


def test_vector_rule_and_empty_lists(tmp_path):
    n = 100000
    data = np.zeros((n, 1), np.int8)
    labels = dv.SAMLabels(np.zeros(n, np.int8), [])
    scan = dv.SAMScan.from_data(data, dv.SAMHeader(n, 1, 1, 1.0, 0, 1.0), starts=[], samlabels=labels)
    p = tmp_path / "v.h5sam"
    scan.to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert f["labels"].chunks == (65536,)
        ln = f["label_names"]
        assert ln.shape == (0,) and ln.chunks is None and ln.id.get_type().get_size() == 1
        st = f["starts"]
        assert st.shape == (0,) and st.chunks is None
    back = dv.SAMScan(str(p))
    assert back.label_names == [] and back.starts.shape == (0,)


def test_zero_rows_with_labels(tmp_path):
    data = np.zeros((0, 16), np.int8)
    scan = dv.SAMScan.from_data(data, dv.SAMHeader(0, 0, 16, 1.0, 0, 1.0), samlabels=dv.SAMLabels([0], []))
    p = tmp_path / "z.h5sam"
    scan.to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert f["data"].shape == (0, 16) and f["data"].chunks == (1, 16)
    lazy = dv.SAMScan(str(p), True)
    assert len(lazy) == 0 and not lazy.loaded
    assert lazy.data.shape == (0, 16) and lazy.loaded


# --- files written by h5py --------------------------------------------------------

@pytest.mark.parametrize("chunks,compression", [(True, "gzip"), (True, None), ((2, 5), "gzip"), (None, None)])
@pytest.mark.parametrize("strings", ["fixed", "vlen"])
@pytest.mark.parametrize("mmap", [False, True])
def test_read_h5py_files(tmp_path, chunks, compression, strings, mmap):
    rng = np.random.default_rng(3)
    data = rng.integers(-128, 128, size=(6, 5), dtype=np.int8)
    attrs = {"scanspline": 3, "nlines": 2, "scanlen": 5, "samplerate": 100.0, "tzero": 9, "resolution": 4.0,
             "interpolated": np.uint8(1), "quality": np.uint8(0), "mode": "m", "cellid": np.bytes_(b"cell"),
             "downsample_factor": 4, "operator": "ann", "gain": 1.5, "count": np.int32(-3)}
    p = tmp_path / "h.h5sam"
    write_h5py(p, data, attrs, labels=[0, 1, 2, -1, 0, 1], names=["healthy", "a", "bb"], starts=[1, 2, 3, 4, 5, 6],
               chunks=chunks, compression=compression, strings=strings)
    s = dv.SAMScan(str(p), mmap)
    h = s.header
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (3, 2, 5, 100.0, 9, 4.0)
    assert (h.interpolated, h.quality, h.mode, h.cellid, h.downsample_factor) == (True, False, "m", "cell", 4)
    assert h.extra == {"count": -3, "gain": 1.5, "operator": "ann"}
    np.testing.assert_array_equal(s.labels, [0, 1, 2, -1, 0, 1])
    assert s.label_names == ["healthy", "a", "bb"]
    np.testing.assert_array_equal(s.starts, [1, 2, 3, 4, 5, 6])
    np.testing.assert_array_equal(s.data, data)


def test_h5py_float_data_is_converted(tmp_path):
    data = np.array([[1.7, -2.2, 300.0, -300.0]] * 2)
    p = tmp_path / "f.h5sam"
    write_h5py(p, data, {"scanspline": 2, "nlines": 1, "scanlen": 4}, labels=[0, 0])
    got = dv.SAMScan(str(p)).data
    # The library's own conversion, as h5py applies it too.
    ref = np.empty((2, 4), np.int8)
    with h5py.File(p, "r") as f:
        f["data"].read_direct(ref)
    np.testing.assert_array_equal(got, ref)
    assert got[0, 2] == 127 and got[0, 3] == -128


def test_multidimensional_starts_and_labels(tmp_path):
    p = tmp_path / "st.h5sam"
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        g.attrs.update(BASIC_ATTRS)
        f["data"] = np.zeros((6, 5), np.int8)
        f["labels"] = np.array([[0, 1, 0], [1, 0, 1]], np.int8)
        f["starts"] = np.arange(6, dtype=np.int16).reshape(2, 3)
    s = dv.SAMScan(str(p))
    np.testing.assert_array_equal(s.starts, np.arange(6))
    assert s.starts.dtype == np.int32
    np.testing.assert_array_equal(s.labels, [0, 1, 0, 1, 0, 1])


@pytest.mark.parametrize("labels,names", [(None, None), ([], ["healthy", "x"])])
def test_missing_or_empty_labels_give_unlabeled(tmp_path, labels, names):
    p = tmp_path / "u.h5sam"
    write_h5py(p, np.zeros((6, 5), np.int8), BASIC_ATTRS, labels=labels, names=names)
    s = dv.SAMScan(str(p))
    np.testing.assert_array_equal(s.labels, [-1] * 6)
    assert s.label_names == ["healthy"]


def test_label_name_rules(tmp_path, capfd):
    p = tmp_path / "ln.h5sam"
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        g.attrs.update(BASIC_ATTRS)
        f["data"] = np.zeros((6, 5), np.int8)
        f["labels"] = np.zeros(6, np.int8)
        f["label_names"] = np.array([b"normal", b"a\0b", b"ab\0\0", b""], dtype="S4")
    s = dv.SAMScan(str(p))
    # First name replaced with the constructor's warning; interior NUL kept,
    # trailing NULs dropped.
    assert s.label_names == ["healthy", "a\0b", "ab", ""]
    assert "Changing first label name to 'healthy'" in capfd.readouterr().out


def test_variable_length_names_with_null_entry(tmp_path):
    p = tmp_path / "vn.h5sam"
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        g.attrs.update(BASIC_ATTRS)
        f["data"] = np.zeros((6, 5), np.int8)
        f["labels"] = np.zeros(6, np.int8)
        ds = f.create_dataset("label_names", shape=(3,), dtype=h5py.string_dtype())
        ds[0] = "healthy"
        ds[2] = "z"  # element 1 never written: a null pointer
    assert dv.SAMScan(str(p)).label_names == ["healthy", "", "z"]


# An acquisition stored one A-scan per chunk: tens of thousands of chunks,
# each looked up in a time that does not grow with their number.
MANY_FORMS = [
    ("gzip", dict(compression="gzip")),  # the chunk engine
    ("shuffle_gzip", dict(compression="gzip", shuffle=True)),  # the library's read, every chunk checked
    ("unfiltered", {}),
]


def many_chunk_scan(path, rows, cols=16, gap=(0, 0), **kw):
    """A scan of one-row chunks (labels in one-element chunks), the rows of
    `gap` never written."""
    data = np.random.default_rng(5).integers(-128, 128, size=(rows, cols), dtype=np.int8)
    with h5py.File(path, "w") as f:
        f.create_group("header").attrs.update(scanspline=rows // 100, nlines=100, scanlen=cols)
        d = f.create_dataset("data", shape=(rows, cols), dtype=np.int8, chunks=(1, cols), fillvalue=-3, **kw)
        d[:gap[0]] = data[:gap[0]]
        d[gap[1]:] = data[gap[1]:]
        f.create_dataset("labels", data=np.arange(rows) % 2, dtype=np.int8, chunks=(1,), **kw)
    with h5py.File(path, "r") as f:
        return f["data"][...], f["labels"][...]


def lazy_loaded(path):
    s = dv.SAMScan(str(path), True)
    s.load()
    return s


@pytest.mark.parametrize("name,kw", MANY_FORMS, ids=[c[0] for c in MANY_FORMS])
def test_many_one_row_chunks_read_as_h5py_reads_them(tmp_path, name, kw):
    p = tmp_path / "many.h5sam"
    data, labels = many_chunk_scan(p, 6000, gap=(3000, 3100), **kw)
    assert (data[3000:3100] == -3).all()
    got = dv.io.read_h5sam(str(p))
    np.testing.assert_array_equal(got[0], data)
    np.testing.assert_array_equal(got[2].labels, labels)
    for s in (dv.SAMScan(str(p), False), lazy_loaded(p)):
        np.testing.assert_array_equal(s.data, data)
        np.testing.assert_array_equal(s.labels, labels)
    np.testing.assert_array_equal(dv.SAMScan(str(p), True).image("max"), data.max(axis=1).reshape(100, 60))
    out = tmp_path / "many.h5samd"
    dv.io.convert_h5sam_to_h5samd([str(p)], str(out))
    np.testing.assert_array_equal(dv.io.read_h5samd(str(out)).X, data.astype(np.float32))


# --- header attributes ------------------------------------------------------------

@pytest.mark.parametrize("attrs,field,expected", [
    ({"nlines": 12.9}, "nlines", 12),
    ({"nlines": -12.9}, "nlines", -12),
    ({"nlines": float("nan")}, "nlines", 0),
    ({"nlines": 1e300}, "nlines", 2**63 - 1),
    ({"interpolated": 0.5}, "interpolated", False),
    ({"interpolated": 2.0}, "interpolated", True),
    ({"interpolated": True}, "interpolated", True),
    ({"quality": np.bool_(False)}, "quality", False),
    ({"samplerate": 50}, "samplerate", 50.0),
    ({"samplerate": np.float16(2.5)}, "samplerate", 2.5),
    ({"mode": 7}, "mode", ""),
    ({"nlines": "3"}, "nlines", 0),
    ({"samplerate": "fast"}, "samplerate", 0.0),
    ({"quality": "yes"}, "quality", False),
    ({"scanlen": np.uint16(65535)}, "scanlen", 65535),
    ({"tzero": np.uint64(2**63 + 5)}, "tzero", 2**63 - 1),
    ({"tzero": np.array([4, 5, 6])}, "tzero", 4),
    ({"mode": np.array([b"ab", b"cd"])}, "mode", "ab"),
    ({"mode": ["first", "second"]}, "mode", "first"),
    ({"tzero": h5py.Empty("f8")}, "tzero", 0),
    ({}, "quality", True),
    ({}, "downsample_factor", 1),
])
def test_header_attribute_types(tmp_path, attrs, field, expected):
    p = tmp_path / "a.h5sam"
    write_h5py(p, np.zeros((1, 1), np.int8), attrs, labels=[0])
    # Lazily: the eager opening would also compare the grid with the samples.
    h = dv.SAMScan.from_file(str(p), True).header
    assert getattr(h, field) == expected


def test_extra_attributes_and_reserved_names(tmp_path):
    p = tmp_path / "e.h5sam"
    attrs = {"version": 3, "headerlen": "x", "bytes_p_sample": 1.0, "padded": np.bytes_(b"ab\0\0"),
             "u16": np.uint16(7), "flag": True, "f": np.float32(0.5), "s": "text"}
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        for k, v in attrs.items():
            g.attrs[k] = v
        g.attrs.create("fixed", np.bytes_(b"cd"), dtype="S6")
        f["data"] = np.zeros((1, 1), np.int8)
        f["labels"] = np.zeros(1, np.int8)
    h = dv.SAMScan(str(p), True).header
    assert h.extra == {"f": 0.5, "fixed": "cd", "flag": 1, "padded": "ab", "s": "text", "u16": 7}


def test_header_string_up_to_nul(tmp_path):
    scan, _ = make_scan()
    scan.header.mode = "ab\0cd"
    p = tmp_path / "nul.h5sam"
    scan.to_h5sam(str(p))
    assert dv.SAMScan(str(p)).header.mode == "ab"


def test_dense_attribute_storage(tmp_path):
    # libver "latest" keeps many attributes in dense storage without
    # creation order; they are still all read.
    p = tmp_path / "d.h5sam"
    with h5py.File(p, "w", libver="latest") as f:
        g = f.create_group("header")
        g.attrs.update(BASIC_ATTRS)
        for i in range(20):
            g.attrs[f"k{i:02d}"] = i
        f["data"] = np.zeros((6, 5), np.int8)
        f["labels"] = np.zeros(6, np.int8)
    h = dv.SAMScan(str(p)).header
    assert h.nlines == 2 and h.extra == {f"k{i:02d}": i for i in range(20)}


# --- extension rules and paths ------------------------------------------------------

@pytest.mark.parametrize("name", ["scan.H5SAM", "a.b.h5sam", "x.H5Sam"])
def test_extension_any_case(tmp_path, name):
    scan, data = make_scan()
    p = str(tmp_path / name)
    scan.to_h5sam(p)
    for mmap in (False, True):
        np.testing.assert_array_equal(dv.SAMScan(p, mmap).data, data)


@pytest.mark.parametrize("name", ["scan.h5", ".h5sam", "scan", "scan.h5sam/", "scan.h5samd", "scan.h5sam.bak"])
def test_extension_refused(tmp_path, name):
    p = str(tmp_path / name) + ("/" if name.endswith("/") else "")
    for mmap in (False, True):
        with pytest.raises(ValueError) as e:
            dv.SAMScan(p, mmap)
        assert str(e.value) == "File format not supported: " + p
        with pytest.raises(ValueError, match="^File format not supported: "):
            dv.SAMScan.from_file(p, mmap)
    scan, _ = make_scan()
    with pytest.raises(ValueError) as e:
        scan.to_h5sam(p)
    assert str(e.value) == "Output path must end with .h5sam"
    assert not os.path.exists(p.rstrip("/"))


def test_nul_in_path_is_refused(tmp_path):
    victim = tmp_path / "notes.txt"
    victim.write_bytes(b"precious")
    p = str(victim) + "\0.h5sam"
    for mmap in (False, True):
        with pytest.raises(ValueError) as e:
            dv.SAMScan(p, mmap)
        assert str(e.value) == "Path must not contain NUL bytes: " + str(victim) + "\\0.h5sam"
    scan, _ = make_scan()
    with pytest.raises(ValueError, match="^Path must not contain NUL bytes: "):
        scan.to_h5sam(p)
    with pytest.raises(ValueError, match="^Path must not contain NUL bytes: "):
        scan._load_file(p)
    assert victim.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]


# --- error texts ---------------------------------------------------------------------

def test_missing_file_error_text(tmp_path):
    p = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as e:
        dv.SAMScan(p)
    # The library's own cause follows the failing function, with the
    # system's error text.
    cause = "H5Fopen failed: unable to open file (No such file or directory)"
    assert str(e.value) == f"read_h5sam({p}): {cause}"
    with pytest.raises(RuntimeError) as e:
        dv.SAMScan(p, True)
    assert str(e.value) == f"read_h5sam_lazy({p}): {cause}"


def test_write_error_text(tmp_path):
    p = str(tmp_path / "no-such-dir" / "x.h5sam")
    scan, _ = make_scan()
    with pytest.raises(RuntimeError) as e:
        scan.to_h5sam(p)
    assert str(e.value) == f"write_h5sam({p}): unable to create file (No such file or directory)"


# --- damaged and hostile files --------------------------------------------------------

def _header(f, **extra):
    g = f.create_group("header")
    g.attrs.update(BASIC_ATTRS)
    for k, v in extra.items():
        g.attrs[k] = v
    return g


def bad_no_header(f):
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)


def bad_no_data(f):
    _header(f)
    f["labels"] = np.zeros(6, np.int8)


def bad_data_rank(rank):
    def make(f):
        _header(f)
        f["data"] = np.zeros((6,) + (1,) * (rank - 1), np.int8) if rank else np.int8(0)
        f["labels"] = np.zeros(6, np.int8)
    return make


def bad_data_type(f):
    _header(f)
    f["data"] = np.array([[b"ab"] * 5] * 6)
    f["labels"] = np.zeros(6, np.int8)


def bad_data_compound(f):
    _header(f)
    f["data"] = np.zeros((6, 5), dtype=[("a", "i1"), ("b", "f4")])
    f["labels"] = np.zeros(6, np.int8)


def bad_data_group(f):
    _header(f)
    f.create_group("data")
    f["labels"] = np.zeros(6, np.int8)


def bad_labels_type(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.array([b"x"] * 6)


def bad_names_type(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f["label_names"] = np.arange(3)


def bad_empty_names_type(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f["label_names"] = np.zeros(0, np.int32)


def bad_starts_type(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f["starts"] = np.array([b"a"] * 6)


def bad_header_attr_compound(f):
    _header(f, nlines=np.zeros((), dtype=[("a", "i4"), ("b", "f8")]))
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)


def bad_header_attr_vlen(f):
    g = _header(f)
    dt = h5py.vlen_dtype(np.int32)
    seq = np.empty(1, dtype=dt)
    seq[0] = np.arange(3, dtype=np.int32)
    g.attrs.create("seq", seq, dtype=dt)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)


def bad_huge_names(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f.create_dataset("label_names", shape=(2**40,), dtype="S1")


def bad_huge_vlen_names(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f.create_dataset("label_names", shape=(2**40,), dtype=h5py.string_dtype())


def bad_wrapping_names(f):
    # 2**40 names of 2**30 bytes: the byte count wraps a 64-bit size.
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f.create_dataset("label_names", shape=(2**40,), dtype="S%d" % 2**30, chunks=(1,))


def bad_huge_labels(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f.create_dataset("labels", shape=(2**40,), dtype="i1")


def bad_huge_starts(f):
    _header(f)
    f["data"] = np.zeros((6, 5), np.int8)
    f["labels"] = np.zeros(6, np.int8)
    f.create_dataset("starts", shape=(2**40,), dtype="i4")


def bad_huge_data(f):
    _header(f)
    f.create_dataset("data", shape=(2**20, 2**20), dtype="i1", chunks=(1, 1024))
    f["labels"] = np.zeros(6, np.int8)


def bad_wrapping_data(f):
    _header(f)
    f.create_dataset("data", shape=(2**40, 2**30), dtype="i1", chunks=(1, 1024))
    f["labels"] = np.zeros(6, np.int8)


def bad_zero_rows_unlabeled(f):
    _header(f)
    f["data"] = np.zeros((0, 5), np.int8)


def bad_zero_rows_empty_labels(f):
    _header(f)
    f["data"] = np.zeros((0, 5), np.int8)
    f["labels"] = np.zeros(0, np.int8)


# (maker, exception, message: exact text, or prefix ending in ": " for
# library errors wrapped with the operation's context, checked for both
# openings; lazy: what the lazy opening raises, or "load" when it opens and
# the failure comes at loading)
DAMAGED = [
    ("no_header", bad_no_header, RuntimeError, "{op}({p}): ", None),
    ("no_data", bad_no_data, RuntimeError, "{op}({p}): ", None),
    ("data_rank1", bad_data_rank(1), RuntimeError, "'data' dataset must be 2-D", None),
    ("data_rank0", bad_data_rank(0), RuntimeError, "'data' dataset must be 2-D", None),
    ("data_rank3", bad_data_rank(3), RuntimeError, "'data' dataset must be 2-D", None),
    ("data_strings", bad_data_type, RuntimeError, "read_h5sam({p}): ", "load"),
    ("data_compound", bad_data_compound, RuntimeError, "read_h5sam({p}): ", "load"),
    ("data_group", bad_data_group, RuntimeError, "{op}({p}): ", None),
    ("labels_strings", bad_labels_type, RuntimeError, "{op}({p}): ", None),
    ("names_numbers", bad_names_type, RuntimeError, "expected a string dataset", None),
    ("names_empty_numbers", bad_empty_names_type, RuntimeError, "expected a string dataset", None),
    ("starts_strings", bad_starts_type, RuntimeError, "{op}({p}): ", None),
    ("attr_compound", bad_header_attr_compound, RuntimeError, "{op}({p}): ", None),
    ("attr_vlen", bad_header_attr_vlen, RuntimeError, "{op}({p}): ", None),
    # Declared sizes beyond the memory of any machine this runs on (a
    # sparse file within memory reads as its fill value, see below).
    ("huge_names", bad_huge_names, MemoryError,
     "'label_names' dataset: declared size of 1099511627776 bytes exceeds the memory of this machine", None),
    ("huge_vlen_names", bad_huge_vlen_names, MemoryError,
     "'label_names' dataset: declared size of 8796093022208 bytes exceeds the memory of this machine", None),
    ("wrapping_names", bad_wrapping_names, OverflowError, "'label_names' dataset: n*size overflows size_t", None),
    ("huge_labels", bad_huge_labels, MemoryError,
     "'labels' dataset: declared size of 1099511627776 bytes exceeds the memory of this machine", None),
    ("huge_starts", bad_huge_starts, MemoryError,
     "'starts' dataset: declared size of 4398046511104 bytes exceeds the memory of this machine", None),
    ("huge_data", bad_huge_data, MemoryError,
     "'data' dataset: declared size of 1099511627776 bytes exceeds the memory of this machine", "load"),
    ("wrapping_data", bad_wrapping_data, OverflowError, "array2d: rows*cols overflows size_t", "load"),
    ("zero_rows_unlabeled", bad_zero_rows_unlabeled, ValueError, "Labels array cannot be empty.", None),
    ("zero_rows_empty_labels", bad_zero_rows_empty_labels, ValueError, "Labels array cannot be empty.", None),
]


def _check(exc, msg, fn):
    with pytest.raises(exc) as e:
        fn()
    if msg.endswith(": "):
        assert str(e.value).startswith(msg) and len(str(e.value)) > len(msg)
    else:
        assert str(e.value) == msg
    return e


@pytest.mark.parametrize("name,maker,exc,msg,lazy", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_files(tmp_path, name, maker, exc, msg, lazy):
    p = str(tmp_path / (name + ".h5sam"))
    with h5py.File(p, "w") as f:
        maker(f)
    _check(exc, msg.format(op="read_h5sam", p=p), lambda: dv.SAMScan(p))
    if lazy == "load":
        s = dv.SAMScan(p, True)
        assert not s.loaded
        load_msg = msg.replace("read_h5sam(", "load_h5sam(").format(p=p)
        _check(exc, load_msg, s.load)
        assert not s.loaded  # still lazy, a later load tries again
        _check(exc, load_msg, lambda: s.data)
    else:
        _check(exc, msg.format(op="read_h5sam_lazy", p=p), lambda: dv.SAMScan(p, True))


def _good_file(path):
    scan, _ = make_scan(nlines=20, cols=20, scanlen=200, starts=list(range(400)))
    scan.to_h5sam(str(path))


@pytest.mark.parametrize("keep", [0, 8, 100, 800, 2000, 0.5, 0.9])
def test_truncated_files(tmp_path, keep):
    good = tmp_path / "good.h5sam"
    _good_file(good)
    raw = good.read_bytes()
    n = int(len(raw) * keep) if isinstance(keep, float) else keep
    p = tmp_path / "cut.h5sam"
    p.write_bytes(raw[:n])
    for mmap in (False, True):
        with pytest.raises(RuntimeError, match=r"^read_h5sam(_lazy)?\("):
            dv.SAMScan(str(p), mmap).load()


def test_not_an_hdf5_file(tmp_path):
    p = tmp_path / "text.h5sam"
    p.write_text("just some notes\n" * 100)
    for mmap, op in ((False, "read_h5sam"), (True, "read_h5sam_lazy")):
        with pytest.raises(RuntimeError, match=rf"^{op}\("):
            dv.SAMScan(str(p), mmap)


def test_damaged_chunks_fail_cleanly(tmp_path):
    # Bytes changed in the compressed sample chunks (past the metadata at the
    # start of the file): the deflate filter or the reader refuses them.
    good = tmp_path / "good.h5sam"
    _good_file(good)
    raw = bytearray(good.read_bytes())
    rng = np.random.default_rng(7)
    for i in range(12):
        bad = bytearray(raw)
        for q in rng.integers(8192, len(bad), size=32):
            bad[q] = rng.integers(0, 256)
        p = tmp_path / f"g{i}.h5sam"
        p.write_bytes(bytes(bad))
        for mmap in (False, True):
            try:
                s = dv.SAMScan(str(p), mmap)
                s.load()
            except (RuntimeError, ValueError, OverflowError, MemoryError):
                pass


@pytest.mark.skip_sanitized(reason="the HDF5 library itself over-reads some damaged attribute messages by a "
                    "few bytes while decoding them, which the address sanitizer reports")
@pytest.mark.xfail(reason="after hundreds of damaged files in one process, HDF5 1.10 can crash inside its own "
                   "metadata cache while closing one of them", strict=False)
def test_damaged_header_attributes_fail_cleanly(tmp_path):
    # Single bytes changed around each numeric attribute message of the
    # header: a damaged message must give an exception, not bring down the
    # interpreter (run in a child process, so that a crash is seen as one).
    code = textwrap.dedent("""
        import sys, numpy as np, _duroviz as dv
        p = sys.argv[1]
        dv.SAMScan.from_data(np.zeros((4, 8), np.int8), dv.SAMHeader(2, 2, 8, 1.0, 0, 1.0)).to_h5sam(p)
        raw = open(p, "rb").read()
        opened = failed = 0
        for name in (b"scanspline", b"nlines", b"interpolated", b"scanlen", b"samplerate", b"tzero", b"quality"):
            pos = raw.find(name)
            assert pos > 0
            for off in range(-12, 36):
                for val in (0xFF, 0x00):
                    b = bytearray(raw)
                    b[pos + off] = val
                    open(p, "wb").write(bytes(b))
                    try:
                        dv.SAMScan(p, True)
                        opened += 1
                    except (RuntimeError, ValueError, OverflowError, MemoryError):
                        failed += 1
        print(opened, failed)
    """)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "att.h5sam")], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    opened, failed = map(int, r.stdout.split())
    assert failed > 0 and opened + failed == 7 * 48 * 2


def test_lazy_file_not_matching_header(tmp_path):
    p = str(tmp_path / "mm.h5sam")
    data = np.arange(50, dtype=np.int8).reshape(10, 5)
    write_h5py(p, data, {"scanspline": 4, "nlines": 3, "scanlen": 5}, labels=[0] * 10)
    with pytest.raises(ValueError) as e:
        dv.SAMScan(p)
    assert str(e.value) == "Data mismatch with header."
    s = dv.SAMScan(p, True)
    assert len(s) == 10 and s.shape == (3, 4) and not s.loaded
    s.load()
    np.testing.assert_array_equal(s.data, data)
    # Operations that walk the header's grid must refuse or stay inside.
    for op in (lambda: s.image("max"), lambda: s[2, 3], lambda: s[9], lambda: s.normalized_data(),
               lambda: s.copy()):
        try:
            op()
        except (ValueError, IndexError, RuntimeError):
            pass


# --- writes that never destroy the old file ------------------------------------------

def _snapshot(path):
    with h5py.File(path, "r") as f:
        return f["data"][()].copy(), f["header"].attrs["nlines"]


def test_failed_checks_leave_old_file(tmp_path):
    p = tmp_path / "keep.h5sam"
    scan, data = make_scan()
    scan.to_h5sam(str(p))
    before = p.read_bytes()

    with pytest.raises(RuntimeError) as e:
        dv.SAMScan().to_h5sam(str(p))
    assert str(e.value).startswith(f"write_h5sam({p}): ")

    other, _ = make_scan(extra={"nlines": 5})
    with pytest.raises(RuntimeError) as e:
        other.to_h5sam(str(p))
    assert str(e.value) == f"write_h5sam({p}): extra key 'nlines' equals the header field of that name"

    other, _ = make_scan(extra={"a\0x": 1, "a\0y": 2})
    with pytest.raises(RuntimeError, match="two extra keys"):
        other.to_h5sam(str(p))

    assert p.read_bytes() == before
    np.testing.assert_array_equal(dv.SAMScan(str(p)).data, data)
    assert os.listdir(tmp_path) == ["keep.h5sam"]


def test_write_failing_midway_leaves_old_file(tmp_path):
    # The file-size limit makes the library's writes fail part way through.
    p = tmp_path / "old.h5sam"
    scan, data = make_scan()
    scan.to_h5sam(str(p))
    before = p.read_bytes()
    code = textwrap.dedent(f"""
        import resource, signal, numpy as np, _duroviz as dv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        rng = np.random.default_rng(1)
        d = rng.integers(-128, 128, size=(200, 1000), dtype=np.int8)
        s = dv.SAMScan.from_data(d, dv.SAMHeader(200, 1, 1000, 1.0, 0, 1.0))
        resource.setrlimit(resource.RLIMIT_FSIZE, (50000, resource.RLIM_INFINITY))
        try:
            s.to_h5sam({str(p)!r})
        except RuntimeError as e:
            assert str(e).startswith({"write_h5sam(" + str(p) + "): "!r}), e
            print("failed cleanly")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert r.returncode == 0, r.stderr[-2000:]
    assert "failed cleanly" in r.stdout
    assert p.read_bytes() == before
    assert os.listdir(tmp_path) == ["old.h5sam"]


def test_rewrite_lazy_scan_onto_its_source(tmp_path):
    p = str(tmp_path / "self.h5sam")
    scan, data = make_scan(starts=[1, 2, 3, 4, 5, 6])
    scan.to_h5sam(p)
    lazy = dv.SAMScan(p, True)
    lazy.header.cellid = "changed"
    lazy.to_h5sam(p)
    assert lazy.loaded
    back = dv.SAMScan(p)
    np.testing.assert_array_equal(back.data, data)
    assert back.header.cellid == "changed"
    np.testing.assert_array_equal(back.starts, [1, 2, 3, 4, 5, 6])
    assert leftovers(tmp_path) == []


def test_rewrite_keeps_symlink_and_permissions(tmp_path):
    real = tmp_path / "real.h5sam"
    link = tmp_path / "link.h5sam"
    scan, _ = make_scan()
    scan.to_h5sam(str(real))
    os.chmod(real, 0o640)
    link.symlink_to("real.h5sam")
    new, data = make_scan(seed=5)
    new.to_h5sam(str(link))
    assert link.is_symlink() and os.readlink(link) == "real.h5sam"
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    np.testing.assert_array_equal(dv.SAMScan(str(real)).data, data)
    assert sorted(os.listdir(tmp_path)) == ["link.h5sam", "real.h5sam"]


def test_new_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        scan, _ = make_scan()
        scan.to_h5sam(str(tmp_path / "new.h5sam"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.h5sam").st_mode) == 0o640


def test_rewrite_while_another_scan_holds_the_file_open(tmp_path):
    p = str(tmp_path / "open.h5sam")
    first, data1 = make_scan(seed=1)
    first.to_h5sam(p)
    lazy = dv.SAMScan(p, True)
    second, data2 = make_scan(seed=2)
    second.to_h5sam(p)
    np.testing.assert_array_equal(dv.SAMScan(p).data, data2)
    # The lazy scan keeps the file it opened.
    np.testing.assert_array_equal(lazy.data, data1)


# --- lazy opening ---------------------------------------------------------------------

def test_lazy_state_and_closing(tmp_path):
    p = str(tmp_path / "lazy.h5sam")
    scan, data = make_scan(starts=[0, 1, 2, 3, 4, 5])
    scan.to_h5sam(p)
    s = dv.SAMScan(p, mmap=True)
    assert not s.loaded and len(s) == 6 and s.shape == (2, 3) and s.path == p
    assert s.header.cellid == "c-7" and s.label_names == ["healthy", "tumor"]
    np.testing.assert_array_equal(s.labels, [0, 1, 0, 1, 0, 1])
    np.testing.assert_array_equal(s.starts, [0, 1, 2, 3, 4, 5])
    assert not s.loaded
    np.testing.assert_array_equal(s.data, data)
    assert s.loaded
    # The file is closed: it can be replaced and removed, and the samples stay.
    with h5py.File(p, "w") as f:
        f["x"] = 1
    os.remove(p)
    s.load()
    np.testing.assert_array_equal(s.data, data)


def test_from_file_lazy_and_load_failure(tmp_path):
    p = tmp_path / "fail.h5sam"
    scan, data = make_scan(nlines=30, cols=30, scanlen=300)
    scan.to_h5sam(str(p))
    s = dv.SAMScan.from_file(str(p), mmap=True)
    assert not s.loaded and len(s) == 900
    os.truncate(p, 3000)  # the chunks are gone under the open file
    with pytest.raises(RuntimeError, match=rf"^load_h5sam\({p}\): "):
        s.load()
    assert not s.loaded and len(s) == 900


def test_load_file_replaces_lazy_scan(tmp_path):
    a, b = str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")
    sa, da = make_scan(seed=1)
    sb, db = make_scan(nlines=1, cols=2, scanlen=4, seed=2)
    sa.to_h5sam(a)
    sb.to_h5sam(b)
    s = dv.SAMScan(a, True)
    with pytest.raises(RuntimeError):
        s._load_file(str(tmp_path / "missing.h5sam"))
    assert not s.loaded and s.path == a
    s._load_file(b)
    assert s.loaded and s.path == b
    np.testing.assert_array_equal(s.data, db)
    os.remove(a)  # the first file was closed by the replacement


def test_copy_of_lazy_scan_loads_source(tmp_path):
    p = str(tmp_path / "c.h5sam")
    scan, data = make_scan()
    scan.to_h5sam(p)
    s = dv.SAMScan(p, True)
    c = s.copy()
    assert s.loaded and c.loaded and c.path == p
    np.testing.assert_array_equal(c.data, data)


# --- readers that read only what lies inside the given file ----------------------------

def _inside_msg(op, p):
    return f"{op}({p}): "


def _open_both(p):
    """Opens a file eagerly and lazily (and loads): both must refuse it with the operation's context."""
    for mmap, op in ((False, "read_h5sam"), (True, "read_h5sam_lazy")):
        with pytest.raises(RuntimeError) as e:
            dv.SAMScan(str(p), mmap).load()
        assert str(e.value).startswith(_inside_msg(op, p)), str(e.value)
        yield str(e.value)


def _source_file(path, rows=6, cols=5):
    with h5py.File(path, "w") as f:
        f["data"] = np.full((rows, cols), 9, np.int8)
        f["labels"] = np.ones(rows, np.int8)
        f["label_names"] = np.array([b"healthy", b"x"])
        f["starts"] = np.zeros(rows, np.int32)
        g = f.create_group("header")
        g.attrs.update(BASIC_ATTRS)
        f.create_group("grp")["data"] = np.full((rows, cols), 9, np.int8)


def test_external_raw_storage_is_refused(tmp_path):
    # The samples stored "externally" in a file the process can read: the
    # reader handed out that file's bytes as samples.
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"root:x:0:0:root:/root:/bin/bash\n" * 4)
    p = tmp_path / "ext.h5sam"
    with h5py.File(p, "w") as f:
        _header(f)
        f.create_dataset("data", shape=(6, 5), dtype="i1", external=[(str(secret), 0, 30)])
        f["labels"] = np.zeros(6, np.int8)
    for msg in _open_both(p):
        assert "'data' dataset stores its data in external files" in msg


def _virtual_file(p, source, name="data", shape=(6, 5)):
    layout = h5py.VirtualLayout(shape=shape, dtype="i1")
    layout[:] = h5py.VirtualSource(str(source), "data", shape=shape)
    with h5py.File(p, "w", libver=("earliest", "v110")) as f:
        _header(f)
        f.create_virtual_dataset(name, layout, fillvalue=0)
        if name != "data":
            f["data"] = np.zeros(shape, np.int8)
        f["labels"] = np.zeros(shape[0], np.int8)


def test_virtual_dataset_is_refused(tmp_path):
    src = tmp_path / "src.h5"
    _source_file(src)
    p = tmp_path / "vds.h5sam"
    _virtual_file(p, src)
    for msg in _open_both(p):
        assert "'data' dataset is a virtual dataset" in msg


# Each member of the file replaced by an external link into another file
# that holds a valid member of that name.
@pytest.mark.parametrize("member", ["data", "header", "labels", "label_names", "starts"])
def test_external_link_to_another_file_is_refused(tmp_path, member):
    src = tmp_path / "src.h5"
    _source_file(src)
    p = tmp_path / "elink.h5sam"
    with h5py.File(p, "w") as f:
        if member != "header":
            _header(f)
        for m, value in (("data", np.zeros((6, 5), np.int8)), ("labels", np.zeros(6, np.int8)),
                         ("label_names", np.array([b"healthy"])), ("starts", np.zeros(6, np.int32))):
            if m != member:
                f[m] = value
        f[member] = h5py.ExternalLink(str(src), member)
    for msg in _open_both(p):
        assert f"'{member}' is an external link to another file" in msg


@pytest.mark.parametrize("how", ["soft_to_external", "through_external_group", "external_storage_labels",
                                 "virtual_starts"])
def test_indirect_ways_out_are_refused(tmp_path, how):
    src = tmp_path / "src.h5"
    _source_file(src)
    p = tmp_path / "indirect.h5sam"
    with h5py.File(p, "w") as f:
        _header(f)
        f["labels"] = np.zeros(6, np.int8)
        if how == "soft_to_external":
            f["elsewhere"] = h5py.ExternalLink(str(src), "data")
            f["data"] = h5py.SoftLink("/elsewhere")
        elif how == "through_external_group":
            f["g"] = h5py.ExternalLink(str(src), "grp")
            f["data"] = h5py.SoftLink("g/data")
        elif how == "external_storage_labels":
            f["data"] = np.zeros((6, 5), np.int8)
            del f["labels"]
            raw = tmp_path / "labels.bin"
            raw.write_bytes(bytes(range(6)))
            f.create_dataset("labels", shape=(6,), dtype="i1", external=[(str(raw), 0, 6)])
        else:
            f["data"] = np.zeros((6, 5), np.int8)
    if how == "virtual_starts":
        layout = h5py.VirtualLayout(shape=(6,), dtype="i4")
        layout[:] = h5py.VirtualSource(str(src), "starts", shape=(6,))
        with h5py.File(p, "a", libver=("earliest", "v110")) as f:
            f.create_virtual_dataset("starts", layout, fillvalue=0)
    expected = {"soft_to_external": "'data' is an external link to another file",
                "through_external_group": "'data' is an external link to another file",
                "external_storage_labels": "'labels' dataset stores its data in external files",
                "virtual_starts": "'starts' dataset is a virtual dataset"}[how]
    for msg in _open_both(p):
        assert expected in msg


def test_soft_links_inside_the_file_keep_working(tmp_path):
    p = tmp_path / "soft.h5sam"
    data = np.arange(30, dtype=np.int8).reshape(6, 5)
    with h5py.File(p, "w") as f:
        g = f.create_group("raw")
        g.attrs["note"] = "the real datasets"
        h = g.create_group("header")
        h.attrs.update(BASIC_ATTRS)
        g["samples"] = data
        g["labels"] = np.array([0, 1, 0, 1, 0, 1], np.int8)
        g["names"] = np.array([b"healthy", b"tumor"])
        f["starts_real"] = np.arange(6, dtype=np.int32)
        f["header"] = h5py.SoftLink("/raw/header")
        f["data"] = h5py.SoftLink("/raw/samples")
        f["alias"] = h5py.SoftLink("raw")                # relative, to a group
        f["labels"] = h5py.SoftLink("alias/labels")      # through a soft-linked group
        f["label_names"] = h5py.SoftLink("/alias/names")
        f["hop"] = h5py.SoftLink("starts_real")
        f["starts"] = h5py.SoftLink("hop")               # a chain of two
    for mmap in (False, True):
        s = dv.SAMScan(str(p), mmap)
        np.testing.assert_array_equal(s.data, data)
        np.testing.assert_array_equal(s.labels, [0, 1, 0, 1, 0, 1])
        assert s.label_names == ["healthy", "tumor"]
        np.testing.assert_array_equal(s.starts, np.arange(6))
        assert s.shape == (2, 3)


def test_soft_link_cycle_and_dangling_soft_link_fail_cleanly(tmp_path):
    p = tmp_path / "cycle.h5sam"
    with h5py.File(p, "w") as f:
        _header(f)
        f["a"] = h5py.SoftLink("/b")
        f["b"] = h5py.SoftLink("/a")
        f["data"] = h5py.SoftLink("/a")
        f["labels"] = np.zeros(6, np.int8)
    list(_open_both(p))
    q = tmp_path / "dangling.h5sam"
    with h5py.File(q, "w") as f:
        _header(f)
        f["data"] = h5py.SoftLink("/nowhere/data")
        f["labels"] = np.zeros(6, np.int8)
    list(_open_both(q))


_PIPE_CHILD = """
import sys, _duroviz as dv
p, mmap = sys.argv[1], sys.argv[2] == "1"
try:
    dv.SAMScan(p, mmap).load()
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("how", ["external_link", "virtual_source"])
@pytest.mark.parametrize("mmap", ["0", "1"])
def test_link_to_a_named_pipe_does_not_hang(tmp_path, how, mmap):
    # Opening the pipe blocks until someone writes to it: the reader must
    # refuse the link before it opens anything outside the file.
    fifo = tmp_path / "pipe.h5"
    os.mkfifo(fifo)
    p = tmp_path / "pipe.h5sam"
    if how == "external_link":
        with h5py.File(p, "w") as f:
            _header(f)
            f["data"] = h5py.ExternalLink(str(fifo), "data")
            f["labels"] = np.zeros(6, np.int8)
    else:
        _virtual_file(p, fifo)
    r = subprocess.run([sys.executable, "-c", _PIPE_CHILD, str(p), mmap], capture_output=True, text=True,
                       timeout=20, env=os.environ.copy())
    assert r.returncode == 0, r.stderr[-2000:]
    op = "read_h5sam_lazy" if mmap == "1" else "read_h5sam"
    assert r.stdout.startswith(f"{op}({p}): 'data' "), r.stdout


@pytest.mark.parametrize("mmap", ["0", "1"])
def test_a_scan_path_that_is_a_named_pipe_does_not_hang(tmp_path, mmap):
    p = tmp_path / "pipe.h5sam"
    os.mkfifo(p)
    r = subprocess.run([sys.executable, "-c", _PIPE_CHILD, str(p), mmap], capture_output=True, text=True,
                       timeout=20, env=os.environ.copy())
    assert r.returncode == 0, r.stderr[-2000:]
    op = "read_h5sam_lazy" if mmap == "1" else "read_h5sam"
    assert r.stdout.strip() == f"{op}({p}): not a regular file"


# --- writes that keep the target's identity ---------------------------------------------

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.mark.skipif(not ROOT, reason="giving a file to another owner needs root")
def test_rewrite_keeps_owner_group_and_mode(tmp_path):
    p = tmp_path / "owned.h5sam"
    scan, _ = make_scan()
    scan.to_h5sam(str(p))
    os.chown(p, 65534, 65534)
    os.chmod(p, 0o604)
    new, data = make_scan(seed=3)
    new.to_h5sam(str(p))
    st = os.stat(p)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o604)
    np.testing.assert_array_equal(dv.SAMScan(str(p)).data, data)
    assert leftovers(tmp_path) == []


# Runs as a user who may write the target but not create files beside it:
# as root, a child drops to nobody after its imports; otherwise the caller
# already is such a user.
_WRITE_CHILD = """
import os, sys, numpy as np, _duroviz as dv
target, drop = sys.argv[1], sys.argv[2] == "1"
rng = np.random.default_rng(11)
data = rng.integers(-128, 128, size=(6, 5), dtype=np.int8)
scan = dv.SAMScan.from_data(data, dv.SAMHeader(3, 2, 5, 1.0, 0, 1.0))
if drop:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
try:
    open(os.path.join(os.path.dirname(target), "probe"), "x").close()
    print("can create")
except OSError:
    pass
scan.to_h5sam(target)
print("written")
"""


def _shared_dir(mode):
    import tempfile
    d = tempfile.mkdtemp(prefix="duroviz-shared-")
    os.chmod(d, mode)
    return d


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("kind", ["unwritable_dir", "sticky_dir"])
def test_write_where_no_file_can_be_created_beside_the_target(kind):
    # A group-shared directory the writer may not create files in, or a
    # sticky directory holding someone else's file: h5py writes the file in
    # place, and so must the writer, instead of failing on the temporary
    # file or on the rename.
    import shutil
    if not ROOT and kind == "sticky_dir":
        pytest.skip("needs a file of another user in a sticky directory")
    d = _shared_dir(0o1777 if kind == "sticky_dir" else 0o755)
    try:
        target = os.path.join(d, "shared.h5sam")
        old, _ = make_scan()
        old.to_h5sam(target)
        os.chmod(target, 0o666)
        if not ROOT:
            os.chmod(d, 0o555)
        before = os.stat(target)
        r = subprocess.run([sys.executable, "-c", _WRITE_CHILD, target, "1" if ROOT else "0"],
                           capture_output=True, text=True, timeout=120, env=os.environ.copy())
        if not ROOT:
            os.chmod(d, 0o755)
        assert r.returncode == 0, r.stderr[-2000:]
        assert r.stdout.splitlines() == (["can create", "written"] if kind == "sticky_dir" else ["written"])
        after = os.stat(target)
        assert (after.st_ino, after.st_uid, after.st_gid) == (before.st_ino, before.st_uid, before.st_gid)
        rng = np.random.default_rng(11)
        np.testing.assert_array_equal(dv.SAMScan(target).data, rng.integers(-128, 128, size=(6, 5), dtype=np.int8))
        assert sorted(os.listdir(d)) == (["probe", "shared.h5sam"] if kind == "sticky_dir" else ["shared.h5sam"])
    finally:
        os.chmod(d, 0o755)
        shutil.rmtree(d)


def _fifo(p):
    os.mkfifo(p)


def _device(p):
    if not ROOT:
        pytest.skip("making a device node needs root")
    os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))


@pytest.mark.parametrize("make", [_fifo, _device], ids=["fifo", "device"])
@pytest.mark.parametrize("through_link", [False, True])
def test_target_that_is_not_a_regular_file_is_refused(tmp_path, make, through_link):
    node = tmp_path / "node.h5sam"
    make(node)
    kind = stat.S_IFMT(os.lstat(node).st_mode)
    p = node
    if through_link:
        p = tmp_path / "link.h5sam"
        p.symlink_to("node.h5sam")
    scan, _ = make_scan()
    with pytest.raises(ValueError) as e:
        scan.to_h5sam(str(p))
    assert str(e.value) == f"write_h5sam({p}): the target is not a regular file"
    assert stat.S_IFMT(os.lstat(node).st_mode) == kind
    assert leftovers(tmp_path) == []


# --- sparse files ------------------------------------------------------------------------

@pytest.mark.parametrize("mmap", [False, True])
def test_sparse_file_reads_as_its_fill_value(tmp_path, mmap):
    # A preallocated acquisition that stopped early: most chunks were never
    # written, and read as the dataset's fill value (as h5py reads them),
    # however little the file stores of its declared size (beyond 64 MiB).
    rows, cols = 9000, 8192
    p = tmp_path / "sparse.h5sam"
    head = np.arange(256 * cols, dtype=np.int64).reshape(256, cols).astype(np.int8)
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        g.attrs.update({"scanspline": 100, "nlines": 90, "scanlen": cols})
        d = f.create_dataset("data", shape=(rows, cols), dtype="i1", chunks=(128, cols), compression="gzip",
                             fillvalue=7)
        d[:256] = head
        f["labels"] = np.zeros(rows, np.int8)
    assert os.path.getsize(p) < rows * cols // 100
    with h5py.File(p, "r") as f:
        expected = f["data"][()]
    s = dv.SAMScan(str(p), mmap)
    assert s.loaded != mmap
    got = s.data
    assert got.shape == (rows, cols)
    np.testing.assert_array_equal(got[:256], head)
    assert (got[256:] == 7).all()
    np.testing.assert_array_equal(got, expected)


def test_declared_size_beyond_memory_fails_before_allocating(tmp_path):
    # 1 TiB of never-written samples: MemoryError before any allocation,
    # and a lazy scan stays lazy.
    p = tmp_path / "huge.h5sam"
    with h5py.File(p, "w") as f:
        _header(f)
        f.create_dataset("data", shape=(2**20, 2**20), dtype="i1", chunks=(1, 2**20))
        f["labels"] = np.zeros(6, np.int8)
    msg = "'data' dataset: declared size of 1099511627776 bytes exceeds the memory of this machine"
    with pytest.raises(MemoryError) as e:
        dv.SAMScan(str(p))
    assert str(e.value) == msg
    s = dv.SAMScan(str(p), True)
    assert len(s) == 2**20
    with pytest.raises(MemoryError) as e:
        s.load()
    assert str(e.value) == msg and not s.loaded

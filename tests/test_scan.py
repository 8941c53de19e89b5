"""SAMScan: construction, properties, indexing, time axes, reductions,
labels, copying, lazy files and behaviour on inconsistent scans."""

import gc
import pathlib

import numpy as np
import pytest

import _duroviz as dv
from conftest import build_header, build_scan, ramp

SAMScan = dv.SAMScan


def make_header(nlines, cols, scanlen, samplerate=250.0, tzero=100):
    return build_header(nlines, cols, scanlen, samplerate, tzero, resolution=1.5)


def make_scan(nlines=2, cols=3, scanlen=5, data=None, **kw):
    if data is None:
        data = ramp(nlines * cols, scanlen)
    return build_scan(data, nlines, cols, scanlen=scanlen, resolution=1.5, **kw), data


# --- construction ------------------------------------------------------------

def test_default_scan():
    s = SAMScan()
    assert len(s) == 0
    assert s.shape == (0, 0)
    assert s.loaded is True
    assert s.starts is None
    assert s.path == ""
    assert s.labels.dtype == np.int8 and s.labels.shape == (0,)
    assert s.label_names == []
    assert s.data.dtype == np.int8 and s.data.shape == (0, 0)
    c = s.copy()
    assert len(c) == 0 and c.labels.shape == (0,) and c.label_names == []
    c._assign(SAMScan())
    assert c.shape == (0, 0)


def test_from_data_defaults():
    data = ramp(4, 10)
    s = SAMScan.from_data(data, make_header(2, 2, 10))
    assert s.labels.tolist() == [-1] * 4
    assert s.label_names == ["healthy"]
    assert s.starts is None
    assert s.path == ""
    assert s.loaded
    np.testing.assert_array_equal(s.data, data)
    assert (s.nlines, s.rows, s.cols, s.scanlen, s.shape) == (2, 2, 2, 10, (2, 2))
    assert s.samplerate == 250.0
    assert s.samplespacing == 4.0
    assert s.downsample_factor == 1


@pytest.mark.parametrize("nlines, cols, scanlen", [
    (1, 4, 8),     # grid matches, scanlen does not
    (1, 4, 10),    # 4 rows fine, but...
    (3, 2, 10),
    (-2, -2, 10),  # a negative grid never matches, whatever its product
    (2, 2, -10),
])
def test_from_data_mismatch(nlines, cols, scanlen):
    if (nlines, cols, scanlen) == (1, 4, 10):
        SAMScan.from_data(ramp(4, 10), make_header(nlines, cols, scanlen))
        return
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        SAMScan.from_data(ramp(4, 10), make_header(nlines, cols, scanlen))


def test_from_data_keeps_labels_of_any_length():
    labels = dv.SAMLabels([0, 1, -1], ["healthy", "x"])
    s = SAMScan.from_data(ramp(4, 10), make_header(2, 2, 10), samlabels=labels)
    assert s.labels.tolist() == [0, 1, -1]
    assert s.label_names == ["healthy", "x"]


def test_from_data_zero_rows():
    data = np.zeros((0, 5), np.int8)
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMScan.from_data(data, make_header(7, 0, 5))
    s = SAMScan.from_data(data, make_header(7, 0, 5), samlabels=dv.SAMLabels([0], ["healthy"]))
    assert s.data.shape == (0, 5)
    assert len(s) == 0


def test_from_data_copies_and_converts():
    data = ramp(6, 5)
    s, _ = make_scan(data=data)
    data[0, 0] = 99
    assert s.data[0, 0] != 99
    ro = ramp(6, 5)
    ro.flags.writeable = False
    np.testing.assert_array_equal(make_scan(data=ro)[0].data, ro)
    fortran = np.asfortranarray(ramp(6, 5))
    np.testing.assert_array_equal(make_scan(data=fortran)[0].data, fortran)
    with pytest.raises(TypeError):
        SAMScan.from_data(ramp(6, 5).tolist(), make_header(2, 3, 5))
    with pytest.raises(TypeError):
        SAMScan.from_data(ramp(6, 5).ravel(), make_header(2, 3, 5))


@pytest.mark.parametrize("starts, expected", [
    ([1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]),
    ((0, -1, 7), [0, -1, 7]),
    (np.array([5, -1, 3], np.int32), [5, -1, 3]),
    ([], []),
])
def test_from_data_starts(starts, expected):
    s, _ = make_scan(starts=starts)
    assert s.starts.dtype == np.int32
    assert s.starts.tolist() == expected


@pytest.mark.parametrize("starts", [np.array([1.0, 2.0]), [2147483648], ["a"], 5])
def test_from_data_starts_refused(starts):
    with pytest.raises(TypeError):
        make_scan(starts=starts)


def test_handler_from_data_equals_from_data():
    data = ramp(6, 5)
    a = SAMScan.from_data(data, make_header(2, 3, 5), starts=[1] * 6)
    b = SAMScan.handler_from_data(data, make_header(2, 3, 5), starts=[1] * 6)
    np.testing.assert_array_equal(a.data, b.data)
    assert a.header == b.header
    assert a.starts.tolist() == b.starts.tolist()
    assert a.labels.tolist() == b.labels.tolist() and a.label_names == b.label_names
    assert a.path == b.path == ""


@pytest.mark.parametrize("mmap", [1, 0, None])
def test_path_constructor_refuses_non_bool_flag(tmp_path, mmap):
    with pytest.raises(TypeError):
        SAMScan(str(tmp_path / "a.h5sam"), mmap)
    with pytest.raises(TypeError):
        SAMScan.from_file(str(tmp_path / "a.h5sam"), mmap)


def test_path_constructor_refuses_path_objects(tmp_path):
    with pytest.raises(TypeError):
        SAMScan(tmp_path / "a.h5sam")
    with pytest.raises(TypeError):
        SAMScan.from_file(tmp_path / "a.h5sam")
    with pytest.raises(TypeError):
        SAMScan.from_file(b"a.h5sam")


@pytest.mark.parametrize("mmap", [False, True])
def test_path_constructor_wrong_extension(tmp_path, mmap):
    p = str(tmp_path / "scan.h5")
    with pytest.raises(ValueError, match=r"^File format not supported: " + p.replace(".", r"\.") + "$"):
        SAMScan(p, mmap)
    with pytest.raises(ValueError, match=r"^File format not supported: "):
        SAMScan.from_file(p, mmap=mmap)


def test_instances_take_attributes_not_weakrefs():
    import weakref
    s = SAMScan()
    s.note = 5
    assert s.note == 5
    with pytest.raises(TypeError):
        weakref.ref(s)


# --- properties and setters ----------------------------------------------------

def test_header_is_a_reference_that_keeps_the_scan_alive():
    s, _ = make_scan()
    h = s.header
    h.tzero = 555
    assert s.header.tzero == 555
    del s
    gc.collect()
    assert h.tzero == 555 and h.nlines == 2
    s2, _ = make_scan()
    assert s2.header_hash() == hash(s2.header)


def test_header_setter_copies_without_check():
    s, _ = make_scan()
    h = make_header(10, 10, 99)
    s.header = h
    h.nlines = 1
    assert s.header.nlines == 10 and s.shape == (10, 10) and s.scanlen == 99
    assert s.data.shape == (6, 5)


def test_samlabels_reference_and_setter():
    s, _ = make_scan()
    lab = dv.SAMLabels([1, 2], ["healthy", "a", "b"])
    s.samlabels = lab
    assert s.labels.tolist() == [1, 2]
    assert s.label_names == ["healthy", "a", "b"]
    lab2 = s.samlabels
    del s
    gc.collect()
    assert list(lab2.labels) == [1, 2]


def test_views_write_through_and_starts_is_a_copy():
    s, data = make_scan(starts=[0] * 6)
    s.data[2, 1] = 77
    assert s.data[2, 1] == 77
    s.labels[3] = 0
    assert s.labels[3] == 0 and s.samlabels.labels[3] == 0
    st = s.starts
    st[0] = 9
    assert s.starts[0] == 0
    assert s.starts is not s.starts


def test_views_keep_the_scan_alive():
    v = make_scan()[0].data
    lv = make_scan()[0].labels
    row = make_scan()[0][1]
    gc.collect()
    assert v.shape == (6, 5) and lv.shape == (6,) and row.shape == (5,)
    assert int(v.sum()) == int(ramp(6, 5).astype(np.int64).sum())


@pytest.mark.parametrize("value, expected", [
    (None, None),
    ([1, 2, 3], [1, 2, 3]),
    ((4, 5), [4, 5]),
    (np.arange(6, dtype=np.int32).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
    (np.arange(6, dtype=np.int32)[::-1], [5, 4, 3, 2, 1, 0]),
    (np.arange(6, dtype=np.int32).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
    (np.arange(4, dtype=np.int64), [0, 1, 2, 3]),
])
def test_starts_setter(value, expected):
    s, _ = make_scan()
    s.starts = value
    got = s.starts
    assert (got is None) if expected is None else (got.dtype == np.int32 and got.tolist() == expected)


@pytest.mark.parametrize("value", [[2147483648], ["x"], 3.0])
def test_starts_setter_refused(value):
    s, _ = make_scan(starts=[1] * 6)
    with pytest.raises(TypeError):
        s.starts = value
    assert s.starts.tolist() == [1] * 6


def test_path_setter_and_label_names_copy():
    s, _ = make_scan()
    s.path = "somewhere/x.h5sam"
    assert s.path == "somewhere/x.h5sam"
    names = s.label_names
    names.append("z")
    assert s.label_names == ["healthy"]
    with pytest.raises(TypeError):
        s.path = None


def test_timescale_and_samplespacing():
    s, _ = make_scan(scanlen=5)
    np.testing.assert_array_equal(s.timescale, [100.0, 105.0, 110.0, 115.0, 120.0])
    assert s.timescale.dtype == np.float64
    s.header.samplerate = 0.0
    assert s.samplespacing == float("inf")


# --- indexing --------------------------------------------------------------------

def test_integer_index():
    s, data = make_scan(2, 3, 5)
    np.testing.assert_array_equal(s[-1], data[5])
    np.testing.assert_array_equal(s[np.int64(2)], data[2])
    for bad in (6, -7, 2**63 - 1, -2**63):
        with pytest.raises(IndexError, match=r"^scan index out of range$"):
            s[bad]
    with pytest.raises(TypeError):
        s[2**63]
    with pytest.raises(TypeError):
        s[1.0]


def test_index_views_write_through():
    s, _ = make_scan(2, 3, 5)
    row = s[4]
    assert row.shape == (5,) and row.dtype == np.int8 and row.flags.writeable
    row[:] = 3
    assert (s.data[4] == 3).all()
    s[(1, 0)][0] = -9
    assert s.data[3, 0] == -9
    s.scan(0)[1] = 11
    s.scan(1, 2)[2] = 12
    assert s.data[0, 1] == 11 and s.data[5, 2] == 12


@pytest.mark.parametrize("pos", [(0, -1), (-1, 0), (2, 0), (0, 3), (5, 5)])
def test_grid_position_out_of_range(pos):
    s, _ = make_scan(2, 3, 5)
    with pytest.raises(IndexError, match=r"^scan index out of range$"):
        s[pos]
    with pytest.raises(IndexError, match=r"^scan index out of range$"):
        s.scan(*pos)


def test_grid_position_and_scan():
    s, data = make_scan(2, 3, 5)
    np.testing.assert_array_equal(s[(1, 2)], data[5])
    np.testing.assert_array_equal(s[1, 1], data[4])
    np.testing.assert_array_equal(s.scan(5), data[5])
    np.testing.assert_array_equal(s.scan(0, 1), data[1])
    with pytest.raises(IndexError, match=r"^scan index out of range$"):
        s.scan(6)
    with pytest.raises(TypeError):
        s.scan(-1)
    with pytest.raises(TypeError):
        s.scan(index=1)
    with pytest.raises(TypeError):
        s[1, 2, 3]


SLICES = [
    slice(2, 2), slice(1, 4), slice(None, None, 2), slice(None, None, -1), slice(None, None, -2),
    slice(4, 1, -1), slice(5, 0, -2), slice(-2, None), slice(-100, 2), slice(3, 100), slice(10, 20),
    slice(None), slice(-1, -6, -1), slice(0, 5, 7), slice(100, -100, -3), slice(1, 0), slice(4, None, 1),
]


@pytest.mark.parametrize("sl", SLICES, ids=str)
def test_slices_against_numpy(sl):
    s, data = make_scan(1, 5, 4)
    got = s[sl]
    want = data[sl]
    assert got.dtype == np.int8
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    step = 1 if sl.step is None else sl.step
    if len(want) and step == 1:
        assert np.shares_memory(got, s.data)
        got[...] = 1
        assert (s.data[sl] == 1).all()
    elif len(want):
        assert not np.shares_memory(got, s.data)
        got[...] = 1
        np.testing.assert_array_equal(s.data, data)


def test_empty_slice_shape_and_errors():
    s, _ = make_scan(1, 5, 4)
    assert s[2:2].shape == (0, 4)
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        s[::0]
    with pytest.raises(TypeError):
        s["a":]
    e = SAMScan()
    assert e[:].shape == (0, 0)
    assert e[::-1].shape == (0, 0)


# --- time axes ---------------------------------------------------------------------

def test_time_with_and_without_starts():
    s, _ = make_scan(2, 3, 5, starts=[0, -1, 2, 0, 0, -5])
    ts = s.timescale
    np.testing.assert_array_equal(s.time(), ts)
    for i in (0, 1, 5):
        np.testing.assert_array_equal(s.time(i), ts)
    np.testing.assert_array_equal(s.time(2), np.linspace(108.0, 128.0, 5))
    np.testing.assert_array_equal(s.time(index=2), s.time(2))
    with pytest.raises(IndexError, match=r"^scan index out of range$"):
        s.time(6)
    with pytest.raises(TypeError):
        s.time(-1)
    s.starts = None
    np.testing.assert_array_equal(s.time(10**12), ts)


# --- normalised data and images ----------------------------------------------------

def test_normalized_data(rng):
    data = rng.integers(-128, 128, size=(12, 33), dtype=np.int8)
    data[0, :3] = [-128, 127, 64]
    s, _ = make_scan(3, 4, 33, data=data)
    out = s.normalized_data()
    assert out.dtype == np.float32 and out.shape == (12, 33)
    np.testing.assert_array_equal(out, data.astype(np.float32) / 128)
    assert out[0, :3].tolist() == [-1.0, 0.9921875, 0.5]
    assert SAMScan().normalized_data().shape == (0, 0)


def numpy_image(data, mode, nlines, cols):
    if mode == "max":
        img = data.max(axis=1)
    elif mode == "absmax":
        img = np.minimum(np.abs(data.astype(np.int16)).max(axis=1), 127).astype(np.int8)
    else:
        img = (data.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    return img.reshape(nlines, cols)


@pytest.mark.parametrize("mode", ["max", "absmax", "power"])
@pytest.mark.parametrize("nlines, cols, scanlen", [(3, 4, 50), (1, 1, 1), (2, 7, 300), (1, 3, 70000)])
def test_image_against_numpy(rng, mode, nlines, cols, scanlen):
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    data[0, 0] = -128
    s, _ = make_scan(nlines, cols, scanlen, data=data)
    img = s.image(mode)
    want = numpy_image(data, mode, nlines, cols)
    assert img.dtype == want.dtype and img.shape == want.shape
    np.testing.assert_array_equal(img, want)


@pytest.mark.parametrize("row, mode, value", [
    ([-128, 5], "max", 5), ([-128, 5], "absmax", 127), ([-128, -128], "max", -128),
    ([-128, -128], "absmax", 127), ([3, -4], "absmax", 4), ([1, -2, 3], "power", 14.0),
    ([-128, -128, -128], "power", 49152.0),
])
def test_image_small_cases(row, mode, value):
    s, _ = make_scan(1, 1, len(row), data=np.array([row], np.int8))
    assert s.image(mode)[0, 0] == value


def test_image_layout():
    data = np.zeros((6, 2), np.int8)
    data[4] = [9, 1]
    s, _ = make_scan(2, 3, 2, data=data)
    img = s.image("max")
    assert img.shape == (2, 3) and img[1, 1] == 9 and img.sum() == 9


@pytest.mark.parametrize("mode", ["MAX", "", "max ", "Power", "abs"])
def test_image_bad_mode(mode):
    s, _ = make_scan()
    with pytest.raises(ValueError) as e:
        s.image(mode)
    assert str(e.value) == "Unsupported image type: " + mode


@pytest.mark.parametrize("mode, dtype", [("max", np.int8), ("absmax", np.int8), ("power", np.float32)])
def test_image_without_samples(mode, dtype):
    s = SAMScan.from_data(np.zeros((6, 0), np.int8), make_header(2, 3, 0))
    img = s.image(mode)
    assert img.shape == (2, 3) and img.dtype == dtype
    assert SAMScan().image(mode).shape == (0, 0)


# --- set_labels ----------------------------------------------------------------------

@pytest.mark.parametrize("labels, names, message", [
    ([], [], "Labels array cannot be empty."),
    ([0] * 5, [], "Length of labels must match the number of scans (nlines * cols)."),
    ([0] * 7, ["healthy"], "Length of labels must match the number of scans (nlines * cols)."),
    ([0, 1, 2, 0, 0, 0], ["healthy", "a"], "Length of label_names must be greater than the maximum label index."),
    ([0, 127, 0, 0, 0, 0], ["healthy"], "Length of label_names must be greater than the maximum label index."),
    ([0, -2, 0, 0, 0, 0], [], "Labels array contains invalid values (less than -1)."),
    ([0, 1, 0, 0, 0, 0], ["Healthy", "a"], "First label name must be 'healthy' if label names are provided."),
    ([0, 1, 0, 0, 0, 0], ["healthy", "a", "a"], "Duplicate label name found: a"),
])
def test_set_labels_errors(labels, names, message):
    s, _ = make_scan(2, 3, 5)
    before = s.labels.tolist(), s.label_names
    with pytest.raises(ValueError) as e:
        s.set_labels(np.array(labels, np.int8), names)
    assert str(e.value) == message
    assert (s.labels.tolist(), s.label_names) == before


def test_set_labels_success(capfd):
    s, _ = make_scan(2, 3, 5)
    s.set_labels(np.array([0, 1, 2, -1, 0, 1], np.int8), ["healthy", "a", "b"])
    assert s.labels.tolist() == [0, 1, 2, -1, 0, 1]
    assert s.label_names == ["healthy", "a", "b"]
    s.set_labels(np.array([3, 3, 3, 3, 3, 3], np.int8))
    assert s.label_names == []
    # all -1 with names: the maximum label -1 never fails the name count
    s.set_labels(np.full(6, -1, np.int8), ["healthy"])
    # the first name is replaced, with the label set's warning on stdout
    s.set_labels(np.zeros(6, np.int8), ("normal", "b"))
    assert s.label_names == ["healthy", "b"]
    assert "Changing first label name to 'healthy'" in capfd.readouterr().out
    # other dtypes are converted for the call
    s.set_labels(np.array([1, 0, 0, 0, 0, 0], np.int64), ["healthy", "x"])
    assert s.labels.tolist() == [1, 0, 0, 0, 0, 0]


def test_set_labels_argument_errors():
    s, _ = make_scan(2, 3, 5)
    with pytest.raises(TypeError):
        s.set_labels(np.zeros(6, np.int8), "healthy")
    with pytest.raises(TypeError):
        s.set_labels(np.zeros(6, np.int8), None)
    # no conversion to a one-dimensional int8 array exists for these
    for bad in ([0] * 6, np.zeros((2, 3), np.int8), "abc"):
        with pytest.raises(RuntimeError):
            s.set_labels(bad)
    assert s.labels.tolist() == [-1] * 6


def test_views_survive_replaced_storage():
    s, data = make_scan(2, 3, 5)
    lv = s.labels
    s.set_labels(np.zeros(6, np.int8))
    assert lv.tolist() == [-1] * 6   # the old storage, still alive
    lv[:] = 4                        # and writable without harm
    assert s.labels.tolist() == [0] * 6
    lv2 = s.labels
    s.samlabels = dv.SAMLabels([1] * 6, [])
    assert lv2.tolist() == [0] * 6
    dv_ = s.data
    rv = s[1:3]
    other, odata = make_scan(2, 3, 5, data=np.full((6, 5), 7, np.int8))
    s._assign(other)
    gc.collect()
    np.testing.assert_array_equal(dv_, data)
    np.testing.assert_array_equal(rv, data[1:3])
    dv_[:] = 0
    assert (s.data == 7).all()


# --- copying and assignment ------------------------------------------------------------

def test_copy_is_deep():
    s, data = make_scan(2, 3, 5, starts=[1, 2, 3, 4, 5, 6])
    s.path = "p.h5sam"
    c = s.copy()
    assert isinstance(c, SAMScan)
    s.data[0, 0] = 1
    s.labels[0] = 0
    s.header.tzero = 1
    np.testing.assert_array_equal(c.data, data)
    assert c.labels[0] == -1 and c.header.tzero == 100
    assert c.starts.tolist() == [1, 2, 3, 4, 5, 6] and c.path == "p.h5sam"


def test_assign():
    s, _ = make_scan(2, 3, 5)
    other, odata = make_scan(1, 2, 3, starts=[5, 6])
    other.path = "o.h5sam"
    s._assign(other)
    np.testing.assert_array_equal(s.data, odata)
    assert s.shape == (1, 2) and s.starts.tolist() == [5, 6] and s.path == "o.h5sam"
    other.data[0, 0] = 1
    assert s.data[0, 0] == odata[0, 0]
    s._assign(s)
    np.testing.assert_array_equal(s.data, odata)
    with pytest.raises(TypeError):
        s._assign(None)


# --- inconsistent scans ------------------------------------------------------------------

def _inconsistent(kind):
    """A scan of 6 A-scans (2 x 3 grid, 5 samples) broken through a setter."""
    s, data = make_scan(2, 3, 5, starts=[0, 1, 2, 3, 4, 5])
    if kind == "grid_larger":
        s.header = make_header(4, 3, 5)
    elif kind == "grid_smaller":
        s.header = make_header(1, 2, 5)
    elif kind == "grid_negative":
        s.header = make_header(-2, -3, 5)
    elif kind == "scanlen":
        s.header = make_header(2, 3, 50)
    elif kind == "labels_short":
        s.samlabels = dv.SAMLabels([0, 0], [])
    elif kind == "labels_long":
        s.samlabels = dv.SAMLabels([0] * 50, [])
    elif kind == "starts_short":
        s.starts = [3]
    elif kind == "starts_long":
        s.starts = list(range(50))
    return s, data


KINDS = ["grid_larger", "grid_smaller", "grid_negative", "scanlen", "labels_short", "labels_long",
         "starts_short", "starts_long"]
GRID_KINDS = {"grid_larger", "grid_smaller", "grid_negative"}


def _grid_message(op, nlines, cols):
    return f"{op}: inconsistent scan: data has 6 rows but the header's grid is {nlines} x {cols} A-scans"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", ["max", "absmax", "power"])
def test_inconsistent_image(kind, mode):
    s, data = _inconsistent(kind)
    if kind in GRID_KINDS:
        with pytest.raises(ValueError) as e:
            s.image(mode)
        assert str(e.value) == _grid_message("image", s.nlines, s.cols)
    else:
        np.testing.assert_array_equal(s.image(mode), numpy_image(data, mode, 2, 3))


@pytest.mark.parametrize("kind", KINDS)
def test_inconsistent_grid_position(kind):
    s, data = _inconsistent(kind)
    if kind in GRID_KINDS:
        for pos in [(0, 0), (s.nlines - 1, s.cols - 1)]:
            if kind == "grid_negative":
                with pytest.raises(IndexError):
                    s[pos]
                continue
            with pytest.raises(ValueError) as e:
                s[pos]
            assert str(e.value) == _grid_message("scan", s.nlines, s.cols)
            with pytest.raises(ValueError):
                s.scan(*pos)
    else:
        np.testing.assert_array_equal(s[(1, 2)], data[5])
        np.testing.assert_array_equal(s.scan(1, 0), data[3])


@pytest.mark.parametrize("kind", KINDS)
def test_inconsistent_row_operations_stay_in_bounds(kind):
    s, data = _inconsistent(kind)
    # these work from the sample matrix itself
    np.testing.assert_array_equal(s[5], data[5])
    np.testing.assert_array_equal(s.scan(5), data[5])
    with pytest.raises(IndexError):
        s[6]
    np.testing.assert_array_equal(s[::-1], data[::-1])
    np.testing.assert_array_equal(s[2:100], data[2:])
    np.testing.assert_array_equal(s.normalized_data(), data.astype(np.float32) / 128)
    assert s.data.shape == (6, 5)
    assert len(s) == 6
    c = s.copy()
    np.testing.assert_array_equal(c.data, data)
    t = SAMScan()
    t._assign(s)
    np.testing.assert_array_equal(t.data, data)
    # labels are checked against the sample matrix, which repairs them
    s.set_labels(np.zeros(6, np.int8))
    assert s.labels.tolist() == [0] * 6


@pytest.mark.parametrize("kind", KINDS)
def test_inconsistent_time(kind):
    s, _ = _inconsistent(kind)
    n = len(s.starts)
    np.testing.assert_array_equal(s.time(n - 1).shape, (s.scanlen if s.scanlen >= 0 else 0,))
    with pytest.raises(IndexError, match=r"^scan index out of range$"):
        s.time(n)


def test_time_start_plus_scanlen_overflow():
    s, _ = make_scan(2, 3, 5, starts=[2147483647] * 6)
    s.header = dv.SAMHeader(scanspline=3, nlines=2, scanlen=2**63 - 1, samplerate=250.0, tzero=0, resolution=1.0)
    with pytest.raises(OverflowError):
        s.time(0)


# --- files and lazy scans ------------------------------------------------------------------

h5py = pytest.importorskip("h5py")


def write_file(path, nlines=3, cols=4, scanlen=6, starts=None, data_rows=None, name="scan.h5sam"):
    """A scan file; with data_rows the `data` dataset is replaced by one of
    that many rows, so that it disagrees with the header."""
    s, data = make_scan(nlines, cols, scanlen, starts=starts)
    s.set_labels(np.arange(nlines * cols, dtype=np.int8) % 2, ["healthy", "b"])
    p = str(path / name)
    s.to_h5sam(p)
    if data_rows is not None:
        data = ramp(data_rows, scanlen)
        with h5py.File(p, "r+") as f:
            del f["data"]
            f["data"] = data
    return p, s, data


def test_to_h5sam_round_trip(tmp_path):
    p, s, data = write_file(tmp_path, starts=list(range(12)))
    for mmap in (False, True):
        r = SAMScan(p, mmap)
        np.testing.assert_array_equal(r.data, data)
        assert r.header == s.header
        assert r.labels.tolist() == s.labels.tolist() and r.label_names == ["healthy", "b"]
        assert r.starts.tolist() == list(range(12))
        assert r.path == p
    with h5py.File(p, "r") as f:
        np.testing.assert_array_equal(f["data"][()], data)


def test_to_h5sam_wrong_extension_on_lazy_scan(tmp_path):
    p, _, _ = write_file(tmp_path)
    s = SAMScan.from_file(p, mmap=True)
    with pytest.raises(ValueError, match=r"^Output path must end with \.h5sam$"):
        s.to_h5sam(str(tmp_path / "out.txt"))
    assert s.loaded
    s2 = SAMScan.from_file(p, True)
    s2.to_h5sam(str(tmp_path / "OUT.H5SAM"))
    assert s2.path == p
    with pytest.raises(TypeError):
        s2.to_h5sam(path=str(tmp_path / "x.h5sam"))


def test_to_h5sam_over_its_own_lazy_file(tmp_path):
    p, _, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    s.to_h5sam(p)
    assert s.loaded
    np.testing.assert_array_equal(SAMScan(p).data, data)


def test_lazy_queries_do_not_load(tmp_path):
    p, src, _ = write_file(tmp_path, starts=[2] * 12)
    s = SAMScan(p, mmap=True)
    assert not s.loaded
    assert len(s) == 12 and s.shape == (3, 4) and s.nlines == 3 and s.rows == 3 and s.cols == 4
    assert s.scanlen == 6 and s.samplerate == 250.0 and s.downsample_factor == 1
    assert s.header == src.header and s.header_hash() == src.header_hash()
    assert s.labels.tolist() == src.labels.tolist() and s.label_names == ["healthy", "b"]
    assert s.starts.tolist() == [2] * 12 and s.path == p
    s.timescale, s.time(), s.time(3), s.samplespacing, s.samlabels
    with pytest.raises(IndexError):
        s[12]
    with pytest.raises(IndexError):
        s[-13]
    with pytest.raises(IndexError):
        s.scan(12)
    with pytest.raises(IndexError):
        s[(3, 0)]
    with pytest.raises(ValueError):
        s.image("MAX")
    with pytest.raises(ValueError):
        s[::0]
    assert not s.loaded


@pytest.mark.parametrize("op", [
    lambda s: s.data, lambda s: s[0], lambda s: s[-1], lambda s: s[1:3], lambda s: s[::2], lambda s: s[(0, 1)],
    lambda s: s.scan(2), lambda s: s.scan(1, 1), lambda s: s.image("max"), lambda s: s.normalized_data(),
    lambda s: s.set_labels(np.zeros(12, np.int8)), lambda s: s.load(), lambda s: s.copy(),
], ids=["data", "index", "negindex", "slice", "stepslice", "grid", "scan", "scan2", "image", "normalized",
        "set_labels", "load", "copy"])
def test_lazy_sample_operations_load(tmp_path, op):
    p, _, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    assert not s.loaded
    op(s)
    assert s.loaded
    np.testing.assert_array_equal(s.data, data)


def test_set_labels_refused_before_loading_keeps_lazy(tmp_path):
    p, _, _ = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        s.set_labels(np.zeros(0, np.int8))
    assert not s.loaded
    with pytest.raises(ValueError, match=r"^Length of labels must match"):
        s.set_labels(np.zeros(3, np.int8))
    assert s.loaded


def test_lazy_copy_and_assign(tmp_path):
    p, _, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    c = s.copy()
    assert s.loaded and c.loaded and c.path == p
    np.testing.assert_array_equal(c.data, data)

    lazy = SAMScan(p, mmap=True)
    lazy._assign(lazy)
    assert not lazy.loaded
    other, odata = make_scan(1, 2, 3)
    lazy._assign(other)
    assert lazy.loaded and lazy.path == "" and lazy.shape == (1, 2)
    np.testing.assert_array_equal(lazy.data, odata)

    target, _ = make_scan()
    src = SAMScan(p, mmap=True)
    target._assign(src)
    assert src.loaded and target.loaded and target.path == p
    np.testing.assert_array_equal(target.data, data)


def test_assign_failure_leaves_scan_unchanged(tmp_path):
    p, _, _ = write_file(tmp_path)
    src = SAMScan(p, mmap=True)
    # the open file loses its data: loading the source fails
    with open(p, "r+b") as f:
        size = f.seek(0, 2)
        f.seek(0)
        f.write(b"\0" * size)
    target, tdata = make_scan(2, 3, 5, starts=[1] * 6)
    target.path = "mine.h5sam"
    with pytest.raises(RuntimeError):
        target._assign(src)
    np.testing.assert_array_equal(target.data, tdata)
    assert target.shape == (2, 3) and target.path == "mine.h5sam" and target.starts.tolist() == [1] * 6
    assert not src.loaded
    with pytest.raises(RuntimeError):
        src.copy()
    assert not src.loaded


def test_load_file(tmp_path):
    p, src, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    old = s.labels
    q, _, qdata = write_file(tmp_path, 1, 2, 3, name="other.h5sam")
    s._load_file(q)
    assert s.loaded and s.path == q and s.shape == (1, 2)
    np.testing.assert_array_equal(s.data, qdata)
    assert old.tolist() == src.labels.tolist()
    view = s.data
    before = s.copy()
    with pytest.raises(RuntimeError):
        s._load_file(str(tmp_path / "missing.h5sam"))
    with pytest.raises(ValueError, match=r"^File format not supported: "):
        s._load_file(str(tmp_path / "x.txt"))
    assert s.path == q and s.loaded
    np.testing.assert_array_equal(s.data, before.data)
    s._load_file(p)
    np.testing.assert_array_equal(view, qdata)   # the old samples, still alive
    np.testing.assert_array_equal(s.data, data)


def test_file_that_disagrees_with_its_header(tmp_path):
    p, _, _ = write_file(tmp_path, data_rows=10)
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        SAMScan(p)
    s = SAMScan(p, mmap=True)
    assert len(s) == 10 and s.shape == (3, 4) and not s.loaded
    data = ramp(10, 6)
    np.testing.assert_array_equal(s[9], data[9])
    assert s.loaded and s.data.shape == (10, 6)
    np.testing.assert_array_equal(s[::-3], data[::-3])
    np.testing.assert_array_equal(s.normalized_data(), data.astype(np.float32) / 128)
    with pytest.raises(ValueError) as e:
        s.image("max")
    assert str(e.value) == "image: inconsistent scan: data has 10 rows but the header's grid is 3 x 4 A-scans"
    with pytest.raises(ValueError, match=r"^scan: inconsistent scan: "):
        s[(2, 3)]
    with pytest.raises(ValueError, match=r"^Length of labels must match"):
        s.set_labels(np.zeros(12, np.int8))
    s.set_labels(np.zeros(10, np.int8))
    assert s.labels.tolist() == [0] * 10


def is_open(path):
    """Whether this process holds a descriptor on `path`."""
    fd_dir = pathlib.Path("/proc/self/fd")
    target = pathlib.Path(path).resolve()
    for fd in fd_dir.iterdir():
        try:
            if pathlib.Path(fd.readlink()) == target:
                return True
        except OSError:
            pass
    return False


@pytest.mark.skipif(not pathlib.Path("/proc/self/fd").is_dir(), reason="needs /proc")
def test_lazy_file_is_closed_when_released(tmp_path):
    p, _, _ = write_file(tmp_path)
    q, _, _ = write_file(tmp_path, 1, 2, 3, name="q.h5sam")
    s = SAMScan(p, mmap=True)
    assert is_open(p)
    s.load()
    s.load()
    assert not is_open(p) and s.loaded
    # copying loads (and so closes) the source
    s = SAMScan(p, mmap=True)
    s.copy()
    assert not is_open(p)
    # assigning another scan releases the target's own file
    s = SAMScan(p, mmap=True)
    s._assign(make_scan()[0])
    assert not is_open(p)
    # replacing it by another file closes the first at once
    s = SAMScan(p, mmap=True)
    s._load_file(q)
    assert not is_open(p) and not is_open(q)
    # destruction closes it too
    s = SAMScan(p, mmap=True)
    del s
    gc.collect()
    assert not is_open(p)
    # the path constructor replaces nothing on failure and leaks nothing
    with pytest.raises(RuntimeError):
        SAMScan(str(tmp_path / "missing.h5sam"), True)


@pytest.mark.parametrize("kind", KINDS)
def test_inconsistent_scan_writes_what_it_holds(tmp_path, kind):
    s, data = _inconsistent(kind)
    p = str(tmp_path / "out.h5sam")
    s.to_h5sam(p)
    with h5py.File(p, "r") as f:
        np.testing.assert_array_equal(f["data"][()], data)
        np.testing.assert_array_equal(f["labels"][()], s.labels)
        np.testing.assert_array_equal(f["starts"][()], s.starts)
    back = SAMScan(p, mmap=True)
    assert back.header == s.header and len(back) == 6


def test_access_without_samples():
    s = SAMScan.from_data(np.zeros((6, 0), np.int8), make_header(2, 3, 0))
    assert s[0].shape == (0,) and s[(1, 2)].shape == (0,) and s.scan(5).shape == (0,)
    assert s[1:4].shape == (3, 0) and s[::-2].shape == (3, 0) and s[4:4].shape == (0, 0)
    assert s.data.shape == (6, 0) and s.normalized_data().shape == (6, 0)
    assert s.time().shape == (0,) and s.timescale.shape == (0,)


# --- registration ----------------------------------------------------------------------------

MEMBERS_BEFORE = ["__init__", "from_file", "from_data", "handler_from_data", "data", "header", "samlabels",
                  "labels", "label_names", "starts", "timescale", "downsample_factor", "path", "loaded", "load",
                  "nlines", "rows", "cols", "scanlen", "samplerate", "shape", "__len__", "__getitem__", "scan",
                  "time", "samplespacing", "header_hash", "image", "normalized_data", "set_labels"]
MEMBERS_AFTER = ["to_h5sam", "copy", "_assign", "_load_file"]


def test_registration_order():
    names = [k for k in SAMScan.__dict__ if not k.startswith("__") or k in ("__init__", "__len__", "__getitem__")]
    assert names[:len(MEMBERS_BEFORE)] == MEMBERS_BEFORE
    assert names[-len(MEMBERS_AFTER):] == MEMBERS_AFTER


SIGNATURES = {
    "from_data": "from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                 "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                 "samlabels: SAMLabels | None = None) -> SAMScan",
    "handler_from_data": "handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                         "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                         "samlabels: SAMLabels | None = None) -> SAMScan",
    "time": "time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]",
    "image": "image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]",
    "normalized_data": "normalized_data(self) -> numpy.typing.NDArray[numpy.float32]",
    "set_labels": "set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                  "collections.abc.Sequence[str] = []) -> None",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_texts(name):
    assert getattr(SAMScan, name).__doc__.splitlines()[0] == SIGNATURES[name]


def test_timescale_signature():
    assert SAMScan.timescale.fget.__doc__.splitlines()[0] == \
        "timescale(self) -> numpy.typing.NDArray[numpy.float64]"


FIRST_LINES = {
    "from_file": "Load a SAM scan from a .h5sam file.",
    "from_data": "Build a scan from an int8 signal array and a header.",
    "handler_from_data": "Create a new scan from data and header, without loading from file.",
    "load": "Load the signal data into memory (mmap mode).",
    "time": "Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).",
    "header_hash": "Stable hash of the header.",
    "image": "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape "
             "(nlines, cols).",
    "normalized_data": "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).",
    "set_labels": "Set the per-scan labels.",
    "to_h5sam": "Write the scan (data, header, labels, starts) to a .h5sam file.",
    "copy": "Return a deep copy of the scan.",
}
PROPERTY_FIRST_LINES = {
    "data": "Signal data as an (n_signals, scanlen) int8 array.",
    "header": "The acquisition header.",
    "samlabels": "The scan's labels.",
    "labels": "Per-scan label values as an int8 array.",
    "label_names": "The list of class label names.",
    "starts": "Per-scan start indices (int32) or None; -1 marks an unaligned scan.",
    "timescale": "Time axis in ns for the full scan length.",
    "downsample_factor": "Downsampling factor of the acquisition.",
    "path": "Source file path (empty if built from data).",
    "loaded": "Whether the signal data has been loaded into memory (mmap mode).",
    "nlines": "Number of grid lines (rows).",
    "rows": "Number of grid lines (rows), identical to ``nlines``.",
    "cols": "Number of scans per line (grid columns).",
    "scanlen": "Samples per A-scan.",
    "samplerate": "Sampling rate in MHz.",
    "shape": "Grid shape as ``(nlines, cols)``.",
    "samplespacing": "Time between two samples in ns.",
}


@pytest.mark.parametrize("name", FIRST_LINES)
def test_docstring_first_lines(name):
    lines = getattr(SAMScan, name).__doc__.splitlines()
    assert lines[2] == FIRST_LINES[name]


@pytest.mark.parametrize("name", PROPERTY_FIRST_LINES)
def test_property_docstring_first_lines(name):
    lines = getattr(SAMScan, name).fget.__doc__.splitlines()
    assert lines[2] == PROPERTY_FIRST_LINES[name]


def test_class_and_init_docstrings():
    assert SAMScan.__doc__.splitlines()[0] == (
        "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
        "optional per-scan start indices.")
    init = SAMScan.__init__.__doc__
    assert "Load a SAM scan from a .h5sam file." in init
    assert ("With True the signal data stays on disk until first accessed (lazy loading).  In-memory "
            "operations require the data to be loaded.") in init
    assert "Keep the signal data on disk until first accessed (lazy loading)." in SAMScan.from_file.__doc__


ASSIGN_OOM_SCRIPT = r"""
import resource, sys
import numpy as np
import _duroviz as dv
h = dv.SAMHeader(scanspline=3, nlines=2, scanlen=5, samplerate=250.0, tzero=100, resolution=1.0)
src = dv.SAMScan.from_data(np.ones((6, 5), np.int8), h)
src.starts = np.zeros(50_000_000, np.int32)          # 200 MB, copied last but one
h2 = dv.SAMHeader(scanspline=1, nlines=1, scanlen=2, samplerate=100.0, tzero=7, resolution=1.0)
dst = dv.SAMScan.from_data(np.array([[3, 4]], np.int8), h2, starts=[9])
dst.path = "mine.h5sam"
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 100 * 2**20, resource.RLIM_INFINITY))
try:
    dst._assign(src)
except MemoryError:
    pass
else:
    sys.exit("no MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert dst.data.tolist() == [[3, 4]], dst.data
assert dst.shape == (1, 1) and dst.header.tzero == 7
assert dst.starts.tolist() == [9] and dst.path == "mine.h5sam"
assert dst.labels.tolist() == [-1]
print("unchanged")
"""


@pytest.mark.skip_sanitized(reason="address limits do not work under the sanitizer")
def test_assign_out_of_memory_leaves_scan_unchanged():
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", ASSIGN_OOM_SCRIPT], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr + r.stdout
    assert r.stdout.strip() == "unchanged"


# --- grid positions and array arguments ----------------------------------------

@pytest.mark.parametrize("pos", [[1, 2], np.array([1, 2]), np.array([[1, 2]]), (1,), (1, 2.0)],
                         ids=["list", "array", "array2d", "one", "float"])
def test_grid_position_is_only_a_tuple_of_two_ints(pos):
    # A list or an array was taken as the position (1, 2), where a numpy
    # user means rows 1 and 2.
    s, _ = make_scan(2, 3, 5)
    with pytest.raises(TypeError):
        s[pos]


def test_grid_position_accepts_tuples_of_integer_objects():
    s, data = make_scan(2, 3, 5)
    np.testing.assert_array_equal(s[np.int64(1), np.int32(2)], data[5])
    np.testing.assert_array_equal(s[np.array(4)], data[4])


@pytest.mark.parametrize("value", [
    np.full(6, 2**40 + 7), np.full(6, 3.9), np.full(6, 3.0), np.full((2, 3), 2**31, dtype=np.int64),
    np.full((2, 3), -(2**31) - 1, dtype=np.int64), np.full((2, 3), 2**32 + 1, dtype=np.uint64),
    np.array([1.5, 2.5]).reshape(1, 2), np.array(["1", "2"]),
], ids=["int64-big", "float", "float-integral", "2d-above", "2d-below", "2d-uint64", "2d-float", "str"])
def test_starts_setter_refuses_arrays_that_do_not_fit(value):
    # The array was cast by numpy: 2**40 + 7 became 7 and 3.9 became 3.
    s, _ = make_scan(starts=[1] * 6)
    with pytest.raises(TypeError):
        s.starts = value
    assert s.starts.tolist() == [1] * 6


@pytest.mark.parametrize("value, expected", [
    (np.arange(6, dtype=np.int64).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
    (np.arange(6, dtype=np.uint8).reshape(3, 2).T, [0, 2, 4, 1, 3, 5]),
    (np.array([[2**31 - 1], [-(2**31)]], dtype=np.int64), [2**31 - 1, -(2**31)]),
    (np.arange(6, dtype=">i4").reshape(2, 3), [0, 1, 2, 3, 4, 5]),
    (np.arange(4, dtype=">i8"), [0, 1, 2, 3]),
    (np.array([True, False]), [1, 0]),
], ids=["int64-2d", "uint8-transposed", "int32-limits", "big-endian-2d", "big-endian-int64", "bool"])
def test_starts_setter_converts_element_by_element(value, expected):
    s, _ = make_scan()
    s.starts = value
    assert s.starts.dtype == np.int32 and s.starts.tolist() == expected


def _misaligned_int32(values, shape):
    raw = np.zeros(len(values) * 4 + 1, np.uint8)
    a = np.frombuffer(raw.data, dtype=np.int32, offset=1, count=len(values)).reshape(shape)
    assert not a.flags.aligned
    raw[1:] = np.asarray(values, dtype="<i4").view(np.uint8)
    return a


@pytest.mark.parametrize("shape", [(6,), (2, 3)])
def test_starts_setter_reads_misaligned_arrays(shape):
    # The elements were read through misaligned int32 loads (a UBSan report).
    values = [7, -1, 2**31 - 1, 0, -(2**31), 5]
    s, _ = make_scan()
    s.starts = _misaligned_int32(values, shape)
    assert s.starts.tolist() == values
    s.starts = _misaligned_int32(values, shape)[..., ::-1] if len(shape) == 2 else _misaligned_int32(values, shape)
    assert sorted(s.starts.tolist()) == sorted(values)


@pytest.mark.parametrize("dtype", [">i2", ">i8", ">f4"])
def test_big_endian_arrays_are_converted(dtype):
    # h5py gives arrays of the file's byte order; they were refused where an
    # array of another dtype is converted.
    data = ramp(6, 5)
    s = SAMScan.from_data(data.astype(dtype), make_header(2, 3, 5))
    np.testing.assert_array_equal(s.data, data)
    s.set_labels(np.array([0, 1, 0, 1, 0, 1], dtype=dtype), ["healthy", "x"])
    assert s.labels.tolist() == [0, 1, 0, 1, 0, 1]


def test_misaligned_int8_matrix_is_read_as_it_is():
    raw = np.zeros(31, np.uint8)
    a = np.frombuffer(raw.data, dtype=np.int8, offset=1, count=30).reshape(6, 5)
    raw[1:] = ramp(6, 5).view(np.uint8).ravel()
    s = SAMScan.from_data(a, make_header(2, 3, 5))
    np.testing.assert_array_equal(s.data, ramp(6, 5))

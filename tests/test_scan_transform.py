"""SAMScan geometry and temporal transforms: rotation, mirroring, rectangle and
time range selection, downsampling by mean, median and sample, z-gating;
argument errors, lazy loading order, overflow guards and inconsistent scans."""

import math

import numpy as np
import pytest

import _duroviz as dv
from conftest import build_header, build_scan

SAMScan = dv.SAMScan
INT64_MAX = 2**63 - 1
INVALID_MODE = "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."


def header(nlines, cols, scanlen, samplerate=100.0, tzero=1000, downsample_factor=1):
    return build_header(nlines, cols, scanlen, samplerate, tzero, resolution=2.0, cellid="c1",
                        downsample_factor=downsample_factor)


def scan(data, nlines, cols, starts=None, labels=None, names=None, samplerate=100.0, tzero=1000, downsample_factor=1):
    return build_scan(data, nlines, cols, starts=starts, labels=labels, names=names, samplerate=samplerate,
                      tzero=tzero, resolution=2.0, cellid="c1", downsample_factor=downsample_factor)


def grid_scan(nlines, cols, scanlen, rng, starts=True):
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    st = list(range(100, 100 + n)) if starts else None
    return scan(data, nlines, cols, starts=st, labels=np.arange(n) % 100), data


def first_samples(s):
    return s.data[:, 0].tolist()


def tagged(nlines, cols, scanlen=3, **kw):
    """A-scan i starts with sample i, so grids can be read off data[:, 0]."""
    n = nlines * cols
    data = np.zeros((n, scanlen), np.int8)
    data[:, 0] = np.arange(n)
    return scan(data, nlines, cols, **kw)


# --- rotation ---------------------------------------------------------------------------

@pytest.mark.parametrize("degrees,k", [(90, 1), (180, 2), (270, 3), (450, 1), (-90, 3), (-450, 3), (360, 0),
                                       (-360, 0), (0, 0), (-270, 1), (2147483430, 3)])
@pytest.mark.parametrize("nlines,cols", [(2, 3), (4, 1), (1, 5), (3, 3)])
def test_rotate_matches_numpy_clockwise(rng, degrees, k, nlines, cols):
    s, data = grid_scan(nlines, cols, 4, rng)
    grid = data.reshape(nlines, cols, 4)
    idx = np.arange(nlines * cols).reshape(nlines, cols)
    exp_idx = np.rot90(idx, k=-k)  # clockwise
    c = s._rotated(degrees)
    s._rotate(degrees)
    for r in (s, c):
        np.testing.assert_array_equal(r.data, np.ascontiguousarray(np.rot90(grid, k=-k)).reshape(-1, 4))
        assert r.shape == exp_idx.shape and (r.nlines, r.cols) == exp_idx.shape
        assert r.labels.tolist() == (exp_idx.ravel() % 100).tolist()
        assert r.starts.tolist() == (exp_idx.ravel() + 100).tolist()
        assert r.scanlen == 4 and r.header.cellid == "c1"


def test_rotate_small_grid_by_hand():
    # a0 a1 a2 / a3 a4 a5
    expected = {90: ([3, 0, 4, 1, 5, 2], (3, 2)), 180: ([5, 4, 3, 2, 1, 0], (2, 3)),
                270: ([2, 5, 1, 4, 0, 3], (3, 2))}
    for deg, (order, shape) in expected.items():
        s = tagged(2, 3, labels=[0, 1, 2, 3, 4, 5])
        s._rotate(deg)
        assert first_samples(s) == order and s.shape == shape
        assert s.labels.tolist() == order


def test_rotated_leaves_the_original():
    s = tagged(2, 3)
    c = s._rotated(90)
    assert isinstance(c, SAMScan) and c is not s
    assert s.shape == (2, 3) and first_samples(s) == [0, 1, 2, 3, 4, 5]
    assert c.shape == (3, 2) and first_samples(c) == [3, 0, 4, 1, 5, 2]


@pytest.mark.parametrize("degrees", [45, 1, 359, -1, 100, -2147483648])
def test_rotate_bad_angle(degrees):
    s = tagged(2, 3)
    for f in (s._rotate, s._rotated):
        with pytest.raises(ValueError, match=r"^degrees must be 90, 180, or 270\.$"):
            f(degrees)
    assert first_samples(s) == [0, 1, 2, 3, 4, 5] and s.shape == (2, 3)


@pytest.mark.parametrize("bad", [2147483648, -2147483649, 90.0, "90", None])
def test_rotate_argument_types(bad):
    s = tagged(2, 3)
    for f in (s._rotate, s._rotated):
        with pytest.raises(TypeError):
            f(bad)


def test_rotate_keyword_and_numpy_int():
    s = tagged(2, 3)
    s._rotate(degrees=np.int32(90))
    assert s.shape == (3, 2)


# --- mirroring --------------------------------------------------------------------------

@pytest.mark.parametrize("orientation,axis", [("x", 1), ("X", 1), ("y", 0), ("Y", 0)])
def test_mirror_matches_numpy(rng, orientation, axis):
    s, data = grid_scan(3, 4, 5, rng)
    grid = data.reshape(3, 4, 5)
    idx = np.flip(np.arange(12).reshape(3, 4), axis=axis).ravel()
    c = s._mirrored(orientation)
    s._mirror(orientation)
    for r in (s, c):
        np.testing.assert_array_equal(r.data, np.ascontiguousarray(np.flip(grid, axis=axis)).reshape(-1, 5))
        assert r.shape == (3, 4)
        assert r.labels.tolist() == (idx % 100).tolist() and r.starts.tolist() == (idx + 100).tolist()


def test_mirror_by_hand_and_copy_leaves_original():
    s = tagged(2, 3)
    assert first_samples(s._mirrored("x")) == [2, 1, 0, 5, 4, 3]
    assert first_samples(s._mirrored("y")) == [3, 4, 5, 0, 1, 2]
    assert first_samples(s) == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("orientation", ["xy", "", " x", "x ", "z", "\u0078\u0301", "\u0130"])
def test_mirror_bad_orientation(orientation):
    s = tagged(2, 3)
    for f in (s._mirror, s._mirrored):
        with pytest.raises(ValueError, match=r"^orientation must be 'x' or 'y'$"):
            f(orientation)
    assert first_samples(s) == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("bad", [0, b"x", None])
def test_mirror_argument_types(bad):
    with pytest.raises(TypeError):
        tagged(2, 3)._mirror(bad)


@pytest.mark.parametrize("op", [lambda s: s._rotate(90), lambda s: s._mirror("x"), lambda s: s._rotate(180)])
def test_labels_and_starts_of_another_count_stay(op):
    s = tagged(2, 3, starts=[7, 8, 9])
    s.samlabels = dv.SAMLabels(np.array([1, 2, 3, 4, 5], np.int8))
    before = first_samples(s)
    op(s)
    assert first_samples(s) != before
    assert s.labels.tolist() == [1, 2, 3, 4, 5] and s.starts.tolist() == [7, 8, 9]


def test_old_views_survive_in_place_transforms():
    s = tagged(2, 3, scanlen=4)
    view, row = s.data, s[1]
    old = view.copy()
    for op in (lambda: s._rotate(90), lambda: s._mirror("y"), lambda: s._downsample(2, "mean"),
               lambda: s._zgate_ip(0.0, 1), lambda: s._rectangle_select_ip(0, 1, 0, 1),
               lambda: s._time_range_select_ip(0.0, 1e9)):
        op()
        np.testing.assert_array_equal(view, old)
        assert row.tolist() == old[1].tolist()


@pytest.mark.parametrize("op,expected", [
    (lambda s: s._rotate(90), lambda g: np.rot90(g, k=-1)), (lambda s: s._rotate(270), lambda g: np.rot90(g, k=1)),
    (lambda s: s._rotate(180), lambda g: np.rot90(g, k=2)), (lambda s: s._mirror("x"), lambda g: g[:, ::-1]),
    (lambda s: s._mirror("y"), lambda g: g[::-1]),
])
@pytest.mark.parametrize("held", [False, True])
def test_permutations_with_and_without_views(rng, op, expected, held):
    # Unviewed samples are moved inside their buffer, viewed ones into a new one.
    s, data = grid_scan(5, 7, 9, rng)
    view = s.data if held else None
    op(s)
    np.testing.assert_array_equal(s.data, np.ascontiguousarray(expected(data.reshape(5, 7, 9))).reshape(-1, 9))
    if held:
        np.testing.assert_array_equal(view, data)


# --- rectangle selection ---------------------------------------------------------------

@pytest.mark.parametrize("box", [(0, 1, 1, 3), (0, 3, 0, 4), (1, 3, 2, 3), (2, 3, 0, 4)])
def test_rectangle_select_matches_numpy(rng, box):
    s, data = grid_scan(3, 4, 5, rng)
    s.path = "/some/where.h5sam"
    l0, l1, c0, c1 = box
    idx = np.arange(12).reshape(3, 4)[l0:l1, c0:c1].ravel()
    r = s._rectangle_select(*box)
    np.testing.assert_array_equal(r.data, data.reshape(3, 4, 5)[l0:l1, c0:c1].reshape(-1, 5))
    assert r.shape == (l1 - l0, c1 - c0) and r.path == "" and r.scanlen == 5
    assert r.labels.tolist() == (idx % 100).tolist() and r.starts.tolist() == (idx + 100).tolist()
    assert r.header.cellid == "c1" and r.header.tzero == 1000 and r.header.resolution == 2.0
    assert s.shape == (3, 4) and s.path == "/some/where.h5sam"
    np.testing.assert_array_equal(s.data, data)
    s._rectangle_select_ip(*box)
    np.testing.assert_array_equal(s.data, r.data)
    assert s.path == "" and s.shape == r.shape and s.starts.tolist() == r.starts.tolist()


def test_rectangle_select_without_starts_and_names():
    s = tagged(2, 3, labels=[0, 1, 2, 1, 0, 1], names=["healthy", "a", "b"])
    r = s._rectangle_select(0, 1, 1, 3)
    assert first_samples(r) == [1, 2] and r.starts is None
    assert r.labels.tolist() == [1, 2] and r.label_names == ["healthy", "a", "b"]


@pytest.mark.parametrize("box,message", [
    ((1, 1, 0, 3), "Line range out of bounds for nlines=2"),
    ((-1, 1, 0, 1), "Line range out of bounds for nlines=2"),
    ((0, 3, 0, 1), "Line range out of bounds for nlines=2"),
    ((0, 2, 0, 4), "Column range out of bounds for cols=3"),
    ((0, 2, 2, 2), "Column range out of bounds for cols=3"),
    ((0, 2, -1, 2), "Column range out of bounds for cols=3"),
    ((3, 1, 5, 1), "Line range out of bounds for nlines=2"),  # lines first
])
def test_rectangle_select_errors(box, message):
    s = tagged(2, 3)
    for f in (s._rectangle_select, s._rectangle_select_ip):
        with pytest.raises(ValueError) as e:
            f(*box)
        assert str(e.value) == message
    assert s.shape == (2, 3) and first_samples(s) == [0, 1, 2, 3, 4, 5]


def test_rectangle_select_past_the_labels():
    s = tagged(2, 3)
    s.samlabels = dv.SAMLabels(np.array([0, 1, 2, 3], np.int8))
    assert s._rectangle_select(0, 1, 0, 3).labels.tolist() == [0, 1, 2]
    with pytest.raises(IndexError, match=r"^label index out of range$"):
        s._rectangle_select(1, 2, 0, 3)
    with pytest.raises(IndexError):
        s._rectangle_select_ip(0, 2, 0, 3)
    assert s.shape == (2, 3)


def test_rectangle_select_argument_types():
    s = tagged(2, 3)
    with pytest.raises(TypeError):
        s._rectangle_select(0, 1, 0)
    with pytest.raises(TypeError):
        s._rectangle_select(0, 2**63, 0, 1)
    with pytest.raises(TypeError):
        s._rectangle_select(0.0, 1, 0, 1)
    assert s._rectangle_select(line_start=0, line_end=1, col_start=0, col_end=1).shape == (1, 1)


# --- downsampling by mean, median and sample -----------------------------------------------

def numpy_downsample(x, q, mode):
    n = x.shape[1] // q
    seg = x[:, : n * q].astype(np.float64).reshape(x.shape[0], n, q)
    if mode == "mean":
        return np.trunc(seg.sum(axis=2) / q).astype(np.int8)
    if mode == "median":
        return np.trunc(np.median(seg, axis=2)).astype(np.int8)
    return x[:, : n * q : q]


@pytest.mark.parametrize("mode", ["mean", "median", "sample"])
@pytest.mark.parametrize("q,scanlen", [(1, 9), (2, 10), (3, 10), (3, 400), (4, 17), (4, 1000), (5, 23), (7, 50),
                                       (8, 100), (10, 10), (16, 200), (32, 640), (33, 100), (50, 160), (95, 95),
                                       (97, 300), (128, 256), (255, 255)])
def test_downsample_matches_numpy(rng, mode, q, scanlen):
    rows = 19
    data = rng.integers(-128, 128, size=(rows, scanlen), dtype=np.int8)
    data[0] = -128
    data[1] = 127
    s = scan(data, 1, rows, samplerate=100.0, downsample_factor=3)
    c = s._downsampled(q, mode)
    s._downsample(q, mode)
    for r in (s, c):
        np.testing.assert_array_equal(r.data, numpy_downsample(data, q, mode))
        assert r.scanlen == scanlen // q and r.samplerate == 100.0 / q and r.downsample_factor == 3 * q
        assert r.header.tzero == 1000 and r.shape == (1, rows)


@pytest.mark.parametrize("mode,segment,value", [
    ("mean", [1, 2], 1), ("mean", [-1, -2], -1), ("mean", [100] * 49, 100), ("mean", [-100] * 49, -100),
    ("mean", [127] * 3, 127), ("mean", [-128] * 7, -128), ("mean", [127, -128], 0),
    ("median", [3, 1, 2], 2), ("median", [1, 2, 4, 3, 5], 3), ("median", [5, 1, 4, 2, 3], 3),
    ("median", [7, 1, 6, 2, 5, 3, 4], 4), ("median", [4, 1, 3, 2], 2), ("median", [-3, -4], -3),
    ("median", [-128, 127], 0), ("median", [-128, -127], -127),
])
def test_downsample_segments_by_hand(mode, segment, value):
    s = scan([segment], 1, 1)
    s._downsample(len(segment), mode)
    assert s.data.tolist() == [[value]]


def test_mean_divides_the_sum():
    # The product with the reciprocal 1/49 lies just below 100.
    s = scan(np.full((2, 49), 100, np.int8), 1, 2)
    assert s._downsampled(49, "mean").data.tolist() == [[100], [100]]


def test_downsample_by_hand_header_and_starts():
    s = scan([list(range(10))], 1, 1, starts=[10], samplerate=100.0, downsample_factor=2)
    s._downsample(3, "sample")
    assert s.data.tolist() == [[0, 3, 6]] and s.scanlen == 3
    s = scan(np.zeros((4, 8)), 2, 2, starts=[10, -1, 7, -3], samplerate=100.0, downsample_factor=2)
    s._downsample(4, "sample")
    assert s.samplerate == 25.0 and s.downsample_factor == 8 and s.starts.tolist() == [2, -1, 1, -1]
    s = scan(np.zeros((4, 8)), 2, 2, starts=[10, -1, 7, -3])
    s._downsample(2, "mean")
    assert s.starts.tolist() == [5, -1, 3, -1]


@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_factor_one_keeps_samples_but_clears_negative_starts(rng, mode):
    data = rng.integers(-128, 128, size=(4, 30), dtype=np.int8)
    s = scan(data, 2, 2, starts=[-5, 0, 3, -1], samplerate=80.0, downsample_factor=4)
    s._downsample(1, mode)
    np.testing.assert_array_equal(s.data, data)
    assert s.scanlen == 30 and s.samplerate == 80.0 and s.downsample_factor == 4
    assert s.starts.tolist() == [-1, 0, 3, -1]


def test_repeated_downsampling_multiplies_the_factor():
    s = scan(np.zeros((1, 64)), 1, 1, samplerate=64.0)
    s._downsample(2, "sample")
    s._downsample(4, "median")
    assert s.downsample_factor == 8 and s.samplerate == 8.0 and s.scanlen == 8


@pytest.mark.parametrize("factor,message", [
    (0, "Downsampling factor must be at least 1."),
    (11, "Downsampling factor cannot be greater than scan length."),
    (2**64 - 1, "Downsampling factor cannot be greater than scan length."),
])
@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_downsample_factor_errors(factor, message, mode):
    s = scan(np.ones((2, 10)), 1, 2, starts=[4, 6])
    for f in (s._downsample, s._downsampled):
        with pytest.raises(ValueError) as e:
            f(factor, mode)
        assert str(e.value) == message
    assert s.scanlen == 10 and s.data.shape == (2, 10) and s.starts.tolist() == [4, 6]


@pytest.mark.parametrize("mode", ["Mean", "MEDIAN", "", "decimate ", "averaging"])
def test_unknown_mode_is_refused_by_both_forms(mode):
    s = scan(np.ones((2, 40)), 1, 2)
    for f in (s._downsample, s._downsampled):
        with pytest.raises(ValueError) as e:
            f(2, mode)
        assert str(e.value) == INVALID_MODE
    assert s.scanlen == 40


@pytest.mark.parametrize("call", [
    lambda s: s._downsample(-1), lambda s: s._downsampled(-1), lambda s: s._downsample(2**64),
    lambda s: s._downsample(2.0), lambda s: s._downsample(None), lambda s: s._downsample(2, None),
    lambda s: s._downsample(2, b"mean"), lambda s: s._downsample(),
])
def test_downsample_argument_types(call):
    with pytest.raises(TypeError):
        call(scan(np.ones((2, 40)), 1, 2))


def test_downsample_defaults_and_keywords():
    s = scan(np.full((2, 40), 50, np.int8), 1, 2)
    assert s._downsampled(factor=2).data.tolist() == s._downsampled(2, "decimate").data.tolist()
    s._downsample(mode="sample", factor=4)
    assert s.scanlen == 10


def test_downsample_factor_overflow_is_refused():
    s = scan(np.ones((2, 40)), 1, 2, downsample_factor=2**61)
    with pytest.raises(OverflowError):
        s._downsample(4, "mean")
    assert s.scanlen == 40 and s.downsample_factor == 2**61 and s.data.shape == (2, 40)
    s._downsample(2, "mean")
    assert s.downsample_factor == 2**62


# --- z-gating -----------------------------------------------------------------------------

def numpy_zgate(x, threshold, length):
    t = threshold * 127.0
    mag = np.abs(x.astype(np.int64)).astype(np.float64)
    hit = mag >= t
    out = np.zeros((x.shape[0], length), np.int8)
    rel = np.full(x.shape[0], -1, np.int64)
    for i in range(x.shape[0]):
        if hit[i].any():
            j = min(int(np.argmax(hit[i])), x.shape[1] - length)
            rel[i] = j
            out[i] = x[i, j : j + length]
    return out, rel


@pytest.mark.parametrize("threshold", [0.05, 0.3, 0.5, 0.9, 1.0])
@pytest.mark.parametrize("length", [1, 7, 60])
def test_zgate_matches_numpy(rng, threshold, length):
    rows, scanlen = 23, 200
    data = (rng.normal(0, 15, size=(rows, scanlen))).clip(-128, 127).astype(np.int8)
    data[3, 150] = 127
    data[4, 199] = -128
    data[5, :] = 0
    exp, rel = numpy_zgate(data, threshold, length)
    s = scan(data, 1, rows)
    c = s._zgate_copy(threshold, length)
    s._zgate_ip(threshold, length)
    for r in (s, c):
        np.testing.assert_array_equal(r.data, exp)
        assert r.scanlen == length
        if (rel == rel[0]).all() and rel[0] >= 0:
            assert r.starts is None and r.header.tzero == 1000 + round(rel[0] / 100.0 * 1000.0)
        else:
            assert r.starts.tolist() == rel.tolist() and r.header.tzero == 1000


def test_zgate_with_earlier_starts(rng):
    data = np.zeros((3, 20), np.int8)
    data[0, 5] = 100
    data[1, 7] = 100
    data[2, 2] = 100
    s = scan(data, 1, 3, starts=[100, -1, -7])
    s._zgate_ip(0.5, 4)
    assert s.starts.tolist() == [105, -1, -5]
    assert s.data.tolist() == [[100, 0, 0, 0], [0, 0, 0, 0], [100, 0, 0, 0]]


def test_zgate_threshold_zero_folds():
    s = scan(np.arange(40).reshape(4, 10), 2, 2, samplerate=50.0)
    s._zgate_ip(0.0, 3)
    assert s.starts is None and s.header.tzero == 1000 and s.data[:, 0].tolist() == [0, 10, 20, 30]


def test_zgate_common_crossing_moves_tzero():
    data = np.zeros((4, 60), np.int8)
    data[:, 25] = -90
    s = scan(data, 2, 2, samplerate=50.0)
    s._zgate_ip(0.5, 10)
    assert s.starts is None and s.header.tzero == 1500 and s.data[:, 0].tolist() == [-90] * 4
    data[1, 25], data[1, 30] = 0, 90
    s = scan(data, 2, 2, samplerate=50.0)
    s._zgate_ip(0.5, 10)
    assert s.starts.tolist() == [25, 30, 25, 25] and s.header.tzero == 1000


def test_zgate_extremes():
    data = np.array([[0, 126, 127, 0], [0, -127, 0, 0], [0, -128, 0, 0], [126, 0, 0, -126]], np.int8)
    s = scan(data, 1, 4)
    s._zgate_ip(1.0, 2)
    assert s.starts.tolist() == [2, 1, 1, -1]
    assert s.data.tolist() == [[127, 0], [-127, 0], [-128, 0], [0, 0]]
    late = scan([[0, 0, 0, 0, 0, 0, 0, 100]], 1, 1)
    late._zgate_ip(0.5, 3)
    assert late.data.tolist() == [[0, 0, 100]] and late.starts is None and late.header.tzero == 1000 + 50


def test_zgate_defaults():
    data = np.zeros((2, 2500), np.int8)
    data[:, 30] = 26  # 0.2 * 127 = 25.4
    s = scan(data, 1, 2, samplerate=1000.0)
    c = s._zgate_copy()
    assert c.scanlen == 2000 and c.starts is None and c.header.tzero == 1030 and s.scanlen == 2500
    with pytest.raises(TypeError):
        s._zgate_ip()
    with pytest.raises(TypeError):
        s._zgate_ip(0.2)
    c = s._zgate_copy(length=5, threshold=0.5)
    assert c.data.tolist() == [[0] * 5] * 2 and c.starts.tolist() == [-1, -1]


@pytest.mark.parametrize("threshold,length,message", [
    (0.5, 0, "Length must be a positive integer."),
    (0.5, -3, "Length must be a positive integer."),
    (0.5, 11, "Zgate length cannot be greater than scan length."),
    (-0.01, 5, "Threshold must be between 0.0 and 1.0."),
    (1.01, 5, "Threshold must be between 0.0 and 1.0."),
    (math.nan, 5, "Threshold must be between 0.0 and 1.0."),
    (math.inf, 11, "Zgate length cannot be greater than scan length."),
])
def test_zgate_errors(threshold, length, message):
    s = scan(np.ones((2, 10)), 1, 2, starts=[1, 2])
    for f in (s._zgate_ip, s._zgate_copy):
        with pytest.raises(ValueError) as e:
            f(threshold, length)
        assert str(e.value) == message
    assert s.scanlen == 10 and s.starts.tolist() == [1, 2] and s.data.shape == (2, 10)


def test_zgate_argument_types():
    s = scan(np.ones((2, 10)), 1, 2)
    with pytest.raises(TypeError):
        s._zgate_ip("0.5", 3)
    with pytest.raises(TypeError):
        s._zgate_ip(0.5, 3.0)
    with pytest.raises(TypeError):
        s._zgate_copy(0.5, 2**63)


def test_zgate_start_overflow_is_refused():
    data = np.zeros((2, 20), np.int8)
    data[:, 5] = 100
    data[1, 5], data[1, 6] = 0, 100
    s = scan(data, 1, 2, starts=[2**31 - 5, 0])
    with pytest.raises(OverflowError):
        s._zgate_ip(0.5, 4)
    assert s.scanlen == 20 and s.starts.tolist() == [2**31 - 5, 0] and s.data.shape == (2, 20)
    s.starts = [2**31 - 7, 0]
    s._zgate_ip(0.5, 4)
    assert s.starts.tolist() == [2**31 - 2, 6]
    s = scan(data, 1, 2, starts=[-2**31, 0])
    s._zgate_ip(0.5, 4)
    assert s.starts.tolist() == [-2**31 + 5, 6]


def test_zgate_fold_overflow_is_refused():
    data = np.zeros((2, 20), np.int8)
    data[:, 5] = 100
    s = scan(data, 1, 2, samplerate=1.0, tzero=INT64_MAX - 4000)
    with pytest.raises(OverflowError):
        s._zgate_ip(0.5, 4)
    assert s.scanlen == 20 and s.starts is None and s.header.tzero == INT64_MAX - 4000
    s.header.tzero = INT64_MAX - 5000
    s._zgate_ip(0.5, 4)
    assert s.header.tzero == INT64_MAX and s.starts is None


def test_zgate_fold_saturates_and_skips_nan():
    data = np.zeros((2, 20), np.int8)
    data[:, 5] = 100
    s = scan(data, 1, 2, samplerate=1e-300, tzero=-10)
    s._zgate_ip(0.5, 4)  # offset beyond int64: saturated
    assert s.header.tzero == INT64_MAX - 10 and s.starts is None
    s = scan(np.ones((2, 20)), 1, 2, samplerate=0.0, tzero=7)
    s._zgate_ip(0.0, 4)  # 0 / 0: no offset can be folded, the starts stay
    assert s.header.tzero == 7 and s.starts.tolist() == [0, 0]


# --- time range selection --------------------------------------------------------------

def test_time_range_by_hand(rng):
    data = rng.integers(-128, 128, size=(6, 1000), dtype=np.int8)
    s = scan(data, 2, 3, starts=[1] * 6, labels=[0, 1, 0, 1, 0, 1], names=["healthy", "x"], samplerate=100.0,
             tzero=1000)
    s.path = "/x.h5sam"
    r = s._time_range_select(2000.0, 3000.0)
    np.testing.assert_array_equal(r.data, data[:, 100:200])
    assert r.scanlen == 100 and r.header.tzero == 2000 and r.starts is None and r.path == ""
    assert r.labels.tolist() == [0, 1, 0, 1, 0, 1] and r.label_names == ["healthy", "x"] and r.shape == (2, 3)
    r = s._time_range_select(2000.0, 1e9)
    np.testing.assert_array_equal(r.data, data[:, 100:])
    assert s.scanlen == 1000 and s.starts.tolist() == [1] * 6 and s.path == "/x.h5sam"
    s._time_range_select_ip(2000.0, 3000.0)
    np.testing.assert_array_equal(s.data, data[:, 100:200])
    assert s.starts is None and s.path == "" and s.header.tzero == 2000


@pytest.mark.parametrize("samplerate,tzero,t0,t1", [
    (250.0, 100, 150.0, 900.5), (33.3, -50, -10.0, 700.0), (1.0, 0, -1e300, 1e300), (10.0, 5, -math.inf, math.inf),
    (100.0, 0, 2.5, 7.5), (100.0, 0, 15.0, 35.0), (7.0, 3, 3.0, 2000.0),
])
def test_time_range_matches_numpy(rng, samplerate, tzero, t0, t1):
    scanlen = 40
    data = rng.integers(-128, 128, size=(3, scanlen), dtype=np.int8)
    s = scan(data, 1, 3, samplerate=samplerate, tzero=tzero)
    k = samplerate * 0.001
    i0 = max(np.clip(np.rint((t0 - tzero) * k), -2.0**63, 2.0**63), 0)
    i1 = min(np.clip(np.rint((t1 - tzero) * k), -2.0**63, 2.0**63), scanlen)
    i0, i1 = int(i0), int(i1)
    r = s._time_range_select(t0, t1)
    np.testing.assert_array_equal(r.data, data[:, i0:i1])
    assert r.header.tzero == int(np.rint(i0 * (1000.0 / samplerate) + tzero))


@pytest.mark.parametrize("t0,t1,message", [
    (0.0, 500.0, "Invalid time range [0.000000, 500.000000] ns"),
    (3000.0, 2000.0, "Invalid time range [3000.000000, 2000.000000] ns"),
    (2000.0, 2000.0, "Invalid time range [2000.000000, 2000.000000] ns"),
    (20000.0, 30000.0, "Invalid time range [20000.000000, 30000.000000] ns"),
    (-1.5, 1000.04, "Invalid time range [-1.500000, 1000.040000] ns"),
    (math.nan, 3000.0, "Invalid time range [nan, 3000.000000] ns"),
    (2000.0, math.nan, "Invalid time range [2000.000000, nan] ns"),
])
def test_time_range_errors(t0, t1, message):
    s = scan(np.ones((2, 1000)), 1, 2, starts=[3, 4], samplerate=100.0, tzero=1000)
    for f in (s._time_range_select, s._time_range_select_ip):
        with pytest.raises(ValueError) as e:
            f(t0, t1)
        assert str(e.value) == message
    assert s.scanlen == 1000 and s.starts.tolist() == [3, 4]


def test_time_range_tzero_saturates():
    s = scan(np.ones((1, 10)), 1, 1, samplerate=1e-300, tzero=0)
    r = s._time_range_select(1.5e303, 1e308)
    assert r.scanlen == 8 and r.header.tzero == INT64_MAX


def test_time_range_argument_types():
    s = scan(np.ones((1, 10)), 1, 1)
    with pytest.raises(TypeError):
        s._time_range_select("0", 1.0)
    with pytest.raises(TypeError):
        s._time_range_select(None, 1.0)
    assert s._time_range_select(end_time=1100, start_time=1000).scanlen == 10


# --- lazily opened scans ---------------------------------------------------------------------

h5py = pytest.importorskip("h5py")


def write_file(path, nlines=2, cols=3, scanlen=40, data=None, starts=None, attrs=None):
    """A .h5sam file written with h5py; `data` may disagree with the header."""
    if data is None:
        data = ((np.arange(nlines * cols * scanlen) * 7) % 200 - 100).astype(np.int8).reshape(-1, scanlen)
    p = str(path / "scan.h5sam")
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        a = {"scanspline": cols, "nlines": nlines, "scanlen": scanlen, "samplerate": 100.0, "tzero": 1000,
             "resolution": 1.0}
        a.update(attrs or {})
        for k, v in a.items():
            g.attrs[k] = v
        f.create_dataset("data", data=data)
        f.create_dataset("labels", data=np.arange(nlines * cols, dtype=np.int8) % 2)
        f.create_dataset("label_names", data=np.array([b"healthy", b"b"]))
        if starts is not None:
            f.create_dataset("starts", data=np.asarray(starts, np.int32))
    return p, data


REFUSED_BEFORE_LOADING = [
    ("downsample Mean", lambda s: s._downsample(2, "Mean"), ValueError),
    ("downsampled bogus", lambda s: s._downsampled(2, "bogus"), ValueError),
    ("mirror z", lambda s: s._mirror("z"), ValueError),
    ("mirrored z", lambda s: s._mirrored("z"), ValueError),
    ("rotate type", lambda s: s._rotate(2**31), TypeError),
    ("downsample type", lambda s: s._downsample(-1), TypeError),
]


@pytest.mark.parametrize("name,op,exc", REFUSED_BEFORE_LOADING, ids=[c[0] for c in REFUSED_BEFORE_LOADING])
def test_lazy_scan_stays_lazy_when_refused_first(tmp_path, name, op, exc):
    p, _ = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    with pytest.raises(exc):
        op(s)
    assert not s.loaded


LOADED_THEN_REFUSED = [
    ("rotate 45", lambda s: s._rotate(45)), ("rotated 45", lambda s: s._rotated(45)),
    ("downsample 0", lambda s: s._downsample(0)), ("downsampled 0", lambda s: s._downsampled(0, "mean")),
    ("downsample long", lambda s: s._downsample(41, "sample")), ("decimate short", lambda s: s._downsample(27)),
    ("zgate length", lambda s: s._zgate_ip(0.5, 0)), ("zgate copy threshold", lambda s: s._zgate_copy(2.0, 5)),
    ("rectangle", lambda s: s._rectangle_select(0, 5, 0, 1)), ("rectangle ip", lambda s: s._rectangle_select_ip(0, 1, 0, 9)),
    ("time range", lambda s: s._time_range_select(0.0, 10.0)),
    ("time range ip", lambda s: s._time_range_select_ip(5000.0, 6000.0)),
]


@pytest.mark.parametrize("name,op", LOADED_THEN_REFUSED, ids=[c[0] for c in LOADED_THEN_REFUSED])
def test_lazy_scan_loads_before_argument_checks(tmp_path, name, op):
    p, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    with pytest.raises(ValueError):
        op(s)
    assert s.loaded
    np.testing.assert_array_equal(s.data, data)
    assert s.scanlen == 40 and s.shape == (2, 3)


SUCCEEDING = [
    ("rotate", lambda s: s._rotate(90), (3, 2)), ("rotated", lambda s: s._rotated(90), (3, 2)),
    ("mirror", lambda s: s._mirror("y"), (2, 3)), ("mirrored", lambda s: s._mirrored("X"), (2, 3)),
    ("downsample", lambda s: s._downsample(2, "median"), (2, 3)),
    ("downsampled", lambda s: s._downsampled(1), (2, 3)),
    ("zgate", lambda s: s._zgate_ip(0.5, 5), (2, 3)), ("zgate copy", lambda s: s._zgate_copy(0.5, 5), (2, 3)),
    ("rectangle", lambda s: s._rectangle_select(0, 1, 0, 2), (1, 2)),
    ("rectangle ip", lambda s: s._rectangle_select_ip(0, 1, 0, 2), (1, 2)),
    ("time range", lambda s: s._time_range_select(1000.0, 1200.0), (2, 3)),
    ("time range ip", lambda s: s._time_range_select_ip(1000.0, 1200.0), (2, 3)),
]


@pytest.mark.parametrize("name,op,shape", SUCCEEDING, ids=[c[0] for c in SUCCEEDING])
def test_lazy_scan_operations_load(tmp_path, name, op, shape):
    p, data = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    r = op(s)
    assert s.loaded
    assert (r if r is not None else s).shape == shape
    if r is not None:
        assert r.loaded and s.shape == (2, 3)
        np.testing.assert_array_equal(s.data, data)


def test_lazy_copies_keep_the_path_selections_empty_it(tmp_path):
    p, _ = write_file(tmp_path)
    s = SAMScan(p, mmap=True)
    assert s._rotated(90).path == p and s._zgate_copy(0.5, 5).path == p
    assert s._rectangle_select(0, 1, 0, 1).path == "" and s._time_range_select(1000.0, 1100.0).path == ""
    s._rotate(180)
    assert s.path == p


# --- inconsistent scans -----------------------------------------------------------------------

ALL_OPS = {
    "rotate": lambda s: s._rotate(90), "rotated": lambda s: s._rotated(270), "mirror": lambda s: s._mirror("x"),
    "mirrored": lambda s: s._mirrored("y"), "rectangle": lambda s: s._rectangle_select(0, 1, 0, 2),
    "rectangle_ip": lambda s: s._rectangle_select_ip(0, 2, 0, 3),
    "time_range": lambda s: s._time_range_select(1000.0, 1200.0),
    "time_range_ip": lambda s: s._time_range_select_ip(1000.0, 1200.0),
    "decimate": lambda s: s._downsample(2), "mean": lambda s: s._downsampled(3, "mean"),
    "median": lambda s: s._downsample(3, "median"), "sample": lambda s: s._downsample(4, "sample"),
    "zgate": lambda s: s._zgate_ip(0.3, 8), "zgate_copy": lambda s: s._zgate_copy(0.3, 8),
}

GRID_OPS = {"rotate", "rotated", "mirror", "mirrored", "rectangle", "rectangle_ip", "time_range", "time_range_ip"}
SCANLEN_OPS = set(ALL_OPS) - {"rotate", "rotated", "mirror", "mirrored"}
STARTS_OPS = {"rectangle", "rectangle_ip", "zgate", "zgate_copy"}


def grid_mismatch(s):
    s.header = header(3, 3, 40)


def fewer_samples(s):
    s.header = header(2, 3, 60)


def more_samples(s):
    s.header = header(2, 3, 30)


def short_starts(s):
    s.starts = [0, 1]


def long_starts(s):
    s.starts = list(range(50))


def negative_scanlen(s):
    s.header = header(2, 3, -4)


CASES = {"grid": (grid_mismatch, GRID_OPS), "fewer_samples": (fewer_samples, SCANLEN_OPS),
         "more_samples": (more_samples, SCANLEN_OPS), "short_starts": (short_starts, STARTS_OPS),
         "long_starts": (long_starts, STARTS_OPS), "negative_scanlen": (negative_scanlen, SCANLEN_OPS)}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("op", list(ALL_OPS))
def test_inconsistent_scans_never_reach_past_their_parts(case, op):
    make, refused = CASES[case]
    data = ((np.arange(6 * 40) * 5) % 250 - 125).astype(np.int8).reshape(6, 40)
    s = scan(data, 2, 3, starts=list(range(6)))
    make(s)
    before = (s.data.copy(), s.header.scanlen, s.shape, None if s.starts is None else s.starts.tolist())
    if op in refused:
        with pytest.raises(ValueError, match="inconsistent scan|out of bounds|Invalid time range|greater than"):
            ALL_OPS[op](s)
        np.testing.assert_array_equal(s.data, before[0])
        assert (s.header.scanlen, s.shape) == before[1:3]
        assert (None if s.starts is None else s.starts.tolist()) == before[3]
    else:
        try:
            ALL_OPS[op](s)
        except ValueError:
            pass


@pytest.mark.parametrize("rows,cols", [(4, 40), (6, 20), (9, 40), (6, 60), (0, 40)])
@pytest.mark.parametrize("op", list(ALL_OPS))
def test_lazy_file_not_matching_its_header(tmp_path, rows, cols, op):
    data = ((np.arange(rows * cols) * 3) % 250 - 125).astype(np.int8).reshape(rows, cols)
    p, _ = write_file(tmp_path, data=data, starts=list(range(6)))
    s = SAMScan(p, mmap=True)
    try:
        ALL_OPS[op](s)
    except ValueError as e:
        assert "inconsistent scan" in str(e) or "Data mismatch" in str(e)
    else:
        # Only what fits its parts may succeed.
        assert op not in GRID_OPS or rows == 6
        assert op not in SCANLEN_OPS or cols == 40
    assert s.loaded


def test_inconsistent_message_names_the_operation():
    s = scan(np.ones((6, 40)), 2, 3)
    s.header = header(3, 3, 40)
    with pytest.raises(ValueError, match=r"^rotate: inconsistent scan: "):
        s._rotate(90)
    s = scan(np.ones((6, 40)), 2, 3)
    s.header = header(2, 3, 50)
    with pytest.raises(ValueError, match=r"^zgate: inconsistent scan: "):
        s._zgate_copy(0.5, 5)
    with pytest.raises(ValueError, match=r"^downsample: inconsistent scan: "):
        s._downsampled(2, "mean")
    # A zero angle touches nothing and is not refused.
    s._rotate(360)


# --- registration -----------------------------------------------------------------------------

FIRST_LINES = {
    "_downsample": "Downsample the signals in place by an integer ``factor``.",
    "_downsampled": "Return a downsampled copy of the scan.",
    "_rotate": "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.",
    "_rotated": "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).",
    "_mirror": "Mirror the spatial grid in place.",
    "_mirrored": "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).",
    "_rectangle_select": "Select a rectangular spatial region and return it as a new scan.",
    "_rectangle_select_ip": "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).",
    "_time_range_select": "Return a copy truncated to the given time range in nanoseconds.",
    "_time_range_select_ip": "Truncate the signals in place to the given time range in nanoseconds.",
    "_zgate_copy": "Apply threshold-based gating and return a copy.",
    "_zgate_ip": "Apply threshold-based gating in place (see ``_zgate_copy``).",
}


def test_members_order_signatures_and_docstrings():
    names = list(SAMScan.__dict__)
    i = names.index("set_labels")
    assert names[i + 1 : i + 13] == list(FIRST_LINES)
    for name, first in FIRST_LINES.items():
        doc = getattr(SAMScan, name).__doc__.splitlines()
        assert doc[2] == first
        assert "Parameters" in doc
    assert SAMScan._zgate_copy.__doc__.startswith(
        "_zgate_copy(self, threshold: float = 0.2, length: int = 2000) -> _duroviz.SAMScan")
    assert SAMScan._zgate_ip.__doc__.startswith("_zgate_ip(self, threshold: float, length: int) -> None")
    assert SAMScan._downsample.__doc__.startswith("_downsample(self, factor: int, mode: str = 'decimate') -> None")


def test_zgate_keeps_a_row_whose_new_start_is_minus_one():
    # Old start -3 plus the crossing at sample 2 gives -1; the row has a
    # crossing and a start, so it keeps its window. It was blanked.
    data = np.zeros((2, 8), np.int8)
    data[0, 2] = 100
    data[0, 3] = 7
    data[1, 5] = -100  # window moved back to samples 4..7
    s = scan(data, 1, 2, starts=[-3, 4])
    c = s._zgate_copy(0.5, 4)
    assert c.starts.tolist() == [-1, 8]
    np.testing.assert_array_equal(c.data, [[100, 7, 0, 0], [0, -100, 0, 0]])
    # Rows without a crossing or without an old start are still blanked.
    t = scan(data, 1, 2, starts=[-1, 4])
    c = t._zgate_copy(0.5, 4)
    assert c.starts.tolist() == [-1, 8]
    np.testing.assert_array_equal(c.data, [[0, 0, 0, 0], [0, -100, 0, 0]])


def test_zgate_copy_docstring_states_the_tzero_shift():
    s = scan(np.zeros((1, 4), np.int8), 1, 1)
    assert "rint(o / samplerate * 1000) ns" in s._zgate_copy.__doc__
    assert "o samples are added" not in s._zgate_copy.__doc__

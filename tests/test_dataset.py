"""SAMDataset in memory: pooling against a numpy construction of X, the
supervised rule, lazily opened sources, inconsistent scans, views that keep
their memory, the per-cube views and spatial records against a hand-worked
grid, label views, index lists, relabelling, the preprocessing dispatch
against the preprocessing functions and scipy (its refusals leaving X as it
was, views of the old X staying valid) and the module's public names."""

import gc
import weakref

import h5py
import numpy as np
import pytest

from scipy import ndimage, signal

import _duroviz as dv
from conftest import build_cube, build_header, build_scan, close_to, pooled_x

NO_MATCH = "incompatible function arguments. The following argument types are supported:"
UNSUPERVISED = "This dataset is unsupervised. Labels are not available."


def supervised_msg(i):
    return (f"Cube {i} is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes "
            f"have labels.")


make_scan = build_cube
reference_x = pooled_x


def header(nlines, cols, scanlen, res=10.0):
    return build_header(nlines, cols, scanlen, 50.0, 0, res)


# --- pooling ----------------------------------------------------------------------

@pytest.mark.parametrize("pad", [0.0, -1.0, 0.1, np.inf])
@pytest.mark.parametrize("grids", [
    [(2, 3, 100)],
    [(2, 3, 100), (4, 5, 80)],
    [(3, 4, 90), (1, 1, 120), (5, 2, 0), (6, 7, 120)],
])
def test_pooling_matches_numpy(grids, pad):
    scans, datas = zip(*(make_scan(nl, nc, L, seed=i, res=1.0 + i) for i, (nl, nc, L) in enumerate(grids)))
    ds = dv.SAMDataset(list(scans), pad_value=pad)
    expected = reference_x(datas, pad)
    assert ds.X.dtype == np.float32 and ds.X.flags.c_contiguous
    assert ds.X.tobytes() == expected.tobytes()
    assert ds.maxlen == expected.shape[1] and ds.num_samples == expected.shape[0]
    assert ds.cube_shapes == [(nl, nc) for nl, nc, _ in grids]
    assert ds.scanlens == [L for _, _, L in grids]
    assert ds.cube_resolutions == [1.0 + i for i in range(len(grids))]
    assert ds.pad_value == float(np.float32(pad))
    np.testing.assert_array_equal(ds.train_indices, np.arange(expected.shape[0]))
    assert ds.train_indices.dtype == np.int64
    assert ds.test_indices.shape == (0,) and ds.shuffled is False
    assert ds.Z is None and ds.V is None and ds.num_features is None


def test_pooling_large_enough_for_threads_matches_numpy():
    # Many rows, so that the fill runs on several workers.
    scans, datas = zip(*(make_scan(40, 50, L, seed=i) for i, L in enumerate((64, 31, 64, 7))))
    ds = dv.SAMDataset(scans, pad_value=-3.0)
    assert ds.X.tobytes() == reference_x(datas, -3.0).tobytes()


def test_pad_value_is_float32():
    scan, _ = make_scan()
    assert dv.SAMDataset([scan], pad_value=0.1).pad_value == 0.10000000149011612
    assert dv.SAMDataset([scan], pad_value=1e40).pad_value == float("inf")


def test_single_scan_labels_and_merged_labels():
    a, _ = make_scan(2, 3, labels=[0, 1, 1, 0, -1, 1], names=("healthy", "tumor"))
    b, _ = make_scan(2, 2, labels=[2, 0, 1, 2], names=("healthy", "scar", "Tumor"), seed=1)
    one = dv.SAMDataset([a])
    np.testing.assert_array_equal(one.labels.labels, a.labels)
    assert one.dataset_label_names == ["healthy", "tumor"]
    both = dv.SAMDataset([a, b])
    merged = dv.merge_labels([a.samlabels, b.samlabels])
    np.testing.assert_array_equal(both.labels.labels, merged.labels)
    assert both.dataset_label_names == merged.label_names
    # Classes matched by name: "tumor" and "Tumor" are one class.
    names = both.dataset_label_names
    tumor = [names.index(n) for n in names if n.lower() == "tumor"]
    assert len(tumor) == 1 and (both.labels.labels[[1, 2, 6, 9]] == tumor[0]).all()


@pytest.mark.parametrize("kinds,unsupervised,flag,error", [
    (["lab"], None, False, None),
    (["none"], None, True, None),
    (["lab", "none"], None, True, None),
    (["none"], False, None, supervised_msg(0)),
    (["lab", "none", "lab"], False, None, supervised_msg(1)),
    (["lab", "lab"], True, True, None),
    (["lab"], False, False, None),
])
def test_supervised_rule(kinds, unsupervised, flag, error):
    scans = [make_scan(labels="alt" if k == "lab" else "none", seed=i)[0] for i, k in enumerate(kinds)]
    if error:
        with pytest.raises(ValueError) as e:
            dv.SAMDataset(scans, unsupervised=unsupervised)
        assert str(e.value) == error
        return
    ds = dv.SAMDataset(scans, unsupervised=unsupervised)
    assert ds.unsupervised is flag
    assert (ds.labels is None) == flag


def test_construction_errors():
    with pytest.raises(ValueError) as e:
        dv.SAMDataset([])
    assert str(e.value) == "SAMDataset must be initialized with at least one SAMHandler."
    scan, _ = make_scan()
    for unsupervised in (None, True, False):
        with pytest.raises(ValueError) as e:
            dv.SAMDataset([scan, dv.SAMScan()], unsupervised=unsupervised)
        assert str(e.value) == "Labels array cannot be empty."


@pytest.mark.parametrize("bad", [1, 0, np.bool_(True), "yes"])
def test_unsupervised_accepts_only_none_true_false(bad):
    scan, _ = make_scan()
    with pytest.raises(TypeError, match=NO_MATCH):
        dv.SAMDataset([scan], unsupervised=bad)


@pytest.mark.parametrize("handlers", ["ab", b"ab", [1], [None], {0: 1}])
def test_handlers_must_be_a_sequence_of_scans(handlers):
    with pytest.raises(TypeError):
        dv.SAMDataset(handlers)


def test_tuple_of_scans_and_same_scan_twice():
    scan, data = make_scan()
    ds = dv.SAMDataset((scan, scan))
    assert ds.X.tobytes() == reference_x([data, data], 0.0).tobytes()
    assert ds.cube_counts == {0: 6, 1: 6}


def test_zero_length_scans():
    a, _ = make_scan(2, 3, 0)
    b, _ = make_scan(1, 4, 0)
    ds = dv.SAMDataset([a, b])
    assert ds.X.shape == (10, 0) and ds.maxlen == 0
    assert ds.get_cube_X(1).shape == (1, 4, 0)


def test_lazy_sources_end_loaded(tmp_path):
    good, data = make_scan()
    p = str(tmp_path / "a.h5sam")
    good.to_h5sam(p)
    lazy = dv.SAMScan(p, True)
    assert not lazy.loaded
    ds = dv.SAMDataset([lazy])
    assert lazy.loaded and ds.X.tobytes() == reference_x([data], 0).tobytes()
    # Also when the construction then fails.
    lazy = dv.SAMScan(p, True)
    unl, _ = make_scan(labels="none")
    with pytest.raises(ValueError):
        dv.SAMDataset([lazy, unl], unsupervised=False)
    assert lazy.loaded


@pytest.mark.parametrize("tail, args", [
    ((), (0.0, 1)),                 # unsupervised not a bool
    ((), ("pad",)),                 # pad_value not a number
    (("not a scan",), ()),          # an element after the lazy scan that is no scan
])
def test_lazy_sources_end_loaded_when_an_argument_is_refused(tmp_path, tail, args):
    good, data = make_scan()
    p = str(tmp_path / "a.h5sam")
    good.to_h5sam(p)
    lazy = dv.SAMScan(p, True)
    with pytest.raises(TypeError, match=NO_MATCH):
        dv.SAMDataset([lazy, *tail], *args)
    assert lazy.loaded
    assert lazy.data.tobytes() == data.tobytes()


def _header_changed(scan):
    scan.header = header(3, 3, 100)  # 9 A-scans for 6 rows
    return scan


def _scanlen_changed(scan):
    scan.header = header(2, 3, 200)  # 200 samples for 100
    return scan


def _negative_grid(scan):
    scan.header = header(-2, -3, 100)
    return scan


@pytest.mark.parametrize("damage,detail", [
    (_header_changed, "data has 6 rows but the header's grid is 3 x 3 A-scans"),
    (_scanlen_changed, "data has 100 samples per A-scan but the header's scanlen is 200"),
    (_negative_grid, "data has 6 rows but the header's grid is -2 x -3 A-scans"),
])
def test_inconsistent_scan_is_refused(damage, detail):
    good, _ = make_scan(seed=1)
    bad = damage(make_scan()[0])
    with pytest.raises(ValueError) as e:
        dv.SAMDataset([good, bad])
    assert str(e.value) == "SAMDataset: inconsistent scan: " + detail


def test_lazy_scan_not_matching_its_header_is_refused(tmp_path):
    p = str(tmp_path / "mm.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header").attrs.update({"scanspline": 4, "nlines": 3, "scanlen": 5})
        f["data"] = np.zeros((10, 5), np.int8)  # 10 rows for a 3 x 4 grid
        f["labels"] = np.zeros(10, np.int8)
    with pytest.raises(ValueError, match="^SAMDataset: inconsistent scan: data has 10 rows"):
        dv.SAMDataset([dv.SAMScan(p, True)])


def test_grid_beyond_int32_is_refused():
    # Consistent (no A-scans at all), but the int32 bookkeeping cannot hold it.
    scan = build_scan(np.zeros((0, 5), np.int8), 2 ** 31, 0, labels=[0], samplerate=50.0, tzero=0, resolution=1.0)
    with pytest.raises(OverflowError) as e:
        dv.SAMDataset([scan], unsupervised=True)
    assert str(e.value) == "Cube 0: grid shape (2147483648, 0) does not fit in int32"


# --- views of stored matrices --------------------------------------------------------

def test_x_view_writes_through_and_keeps_owner_alive():
    scan, data = make_scan()
    ds = dv.SAMDataset([scan])
    x = ds.X
    x[0, 0] = 1234.5
    assert ds.X[0, 0] == 1234.5 and ds.get_cube_X(0)[0, 0, 0] == 1234.5
    ref = weakref.ref(type(ds))  # classes are weakly referenceable, instances not
    assert ref() is dv.SAMDataset
    del ds
    gc.collect()
    assert x[0, 0] == 1234.5 and x.shape == (6, 100)


def test_z_and_v_setters_and_views_survive_replacement():
    scan, _ = make_scan()
    ds = dv.SAMDataset([scan])
    for name, missing in (("Z", "Z has not been built yet."), ("V", "V has not been set.")):
        assert getattr(ds, name) is None
        setattr(ds, name, None)
        assert getattr(ds, name) is None
        with pytest.raises(RuntimeError) as e:
            getattr(ds, "get_cube_" + name)(5)  # presence checked before the index
        assert str(e.value) == missing
        setattr(ds, name, np.arange(6.0).reshape(2, 3))  # float64, fewer rows than X: accepted
        view = getattr(ds, name)
        assert view.dtype == np.float32 and view.shape == (2, 3)
        view[0, 0] = 42.0
        assert getattr(ds, name)[0, 0] == 42.0
        setattr(ds, name, np.ones((6, 4), np.float32))
        # The old view still shows its own memory, now no longer the dataset's.
        np.testing.assert_array_equal(view, [[42, 1, 2], [3, 4, 5]])
        setattr(ds, name, None)
        np.testing.assert_array_equal(view, [[42, 1, 2], [3, 4, 5]])
        with pytest.raises(TypeError):
            setattr(ds, name, np.zeros(3, np.float32))
        with pytest.raises(TypeError):
            setattr(ds, name, [[1.0]])
    ds.Z = np.zeros((2, 7), np.float32)
    assert ds.num_features == 7
    fortran = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4))
    ds.V = fortran
    np.testing.assert_array_equal(ds.V, fortran)


def test_label_views_survive_relabelling():
    scan, _ = make_scan(labels=[0, 1, 1, 0, 2, 2], names=("healthy", "a", "b"))
    ds = dv.SAMDataset([scan])
    lab = ds.labels
    values = lab.labels
    ds._relabel({2: 1})
    # The earlier view shows the old or the new values, never freed memory.
    assert values.tolist() in ([0, 1, 1, 0, 2, 2], [0, 1, 1, 0, 1, 1])
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, 1, 1])
    # The reference still refers to the dataset's labels.
    lab.relabel({1: 0})
    np.testing.assert_array_equal(ds.get_cube_labels(0), np.zeros((2, 3)))
    del ds
    gc.collect()
    assert list(lab.labels) == [0] * 6


def test_attributes_and_weak_references():
    ds = dv.SAMDataset([make_scan()[0]])
    ds.note = "kept"
    assert ds.note == "kept"
    with pytest.raises(TypeError):
        weakref.ref(ds)
    with pytest.raises(AttributeError):
        ds.X = np.zeros((1, 1), np.float32)


# --- index lists and flags ----------------------------------------------------------------

@pytest.mark.parametrize("value,stored", [
    ([5, -1, 1000000], [5, -1, 1000000]),
    ((3, 2), [3, 2]),
    (np.arange(4, dtype=np.int64).reshape(2, 2), [0, 1, 2, 3]),
    (np.arange(6, dtype=np.int64)[::2], [0, 2, 4]),
    (np.arange(6, dtype=np.int64).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
    (np.array(7, dtype=np.int64), [7]),
    ([], []),
])
@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
def test_index_lists(name, value, stored):
    ds = dv.SAMDataset([make_scan()[0]])
    setattr(ds, name, value)
    got = getattr(ds, name)
    assert got.dtype == np.int64 and list(got) == stored
    got[...] = 99 if len(got) else got
    assert list(getattr(ds, name)) == stored  # a fresh copy every time


@pytest.mark.parametrize("bad", [None, "12", [1.5], [2 ** 63]])
def test_index_lists_refuse(bad):
    ds = dv.SAMDataset([make_scan()[0]])
    with pytest.raises(TypeError):
        ds.train_indices = bad
    np.testing.assert_array_equal(ds.train_indices, np.arange(6))


def test_shuffled_flag():
    ds = dv.SAMDataset([make_scan()[0]])
    for bad in (1, 0, None, np.bool_(True)):
        with pytest.raises(TypeError):
            ds.shuffled = bad
    ds.shuffled = True
    assert ds.shuffled is True


# --- per-cube views and spatial records ---------------------------------------------------

@pytest.fixture
def two_cubes():
    a, da = make_scan(2, 3, 100, res=10.0, labels=[0, 1, 0, 1, 1, 0])
    b, db = make_scan(4, 5, 80, res=2.5, seed=1, labels=[v % 2 for v in range(20)])
    return dv.SAMDataset([a, b], pad_value=-1.0), da, db


def test_cube_counts_and_views_of_a_hand_worked_grid(two_cubes):
    ds, da, db = two_cubes
    assert ds.cube_counts == {0: 6, 1: 20}
    c1 = ds.get_cube_X(1)
    assert c1.shape == (4, 5, 100) and c1.dtype == np.float32
    # Row 6 + l * 5 + c of X is grid position (l, c) of cube 1.
    assert (c1[2, 3, :80] == db[2 * 5 + 3].astype(np.float32)).all()
    assert (c1[:, :, 80:] == -1.0).all()
    np.testing.assert_array_equal(ds.get_cube_X(0), da.astype(np.float32).reshape(2, 3, 100))
    np.testing.assert_array_equal(ds.get_cube_labels(1), (np.arange(20) % 2).reshape(4, 5))
    assert ds.get_cube_labels(0).dtype == np.int8
    c1[0, 0, 0] = 555.0  # a copy
    assert ds.X[6, 0] != 555.0
    ds.Z = np.arange(26 * 3, dtype=np.float32).reshape(26, 3)
    np.testing.assert_array_equal(ds.get_cube_Z(1), np.arange(26 * 3, dtype=np.float32).reshape(26, 3)[6:]
                                  .reshape(4, 5, 3))
    ds.V = np.ones((26, 1), np.float32)
    assert ds.get_cube_V(0).shape == (2, 3, 1)


@pytest.mark.parametrize("method", ["get_cube_X", "get_cube_labels"])
@pytest.mark.parametrize("idx", [-1, 2, 2 ** 31 - 1])
def test_cube_index_out_of_range(two_cubes, method, idx):
    ds = two_cubes[0]
    with pytest.raises(IndexError) as e:
        getattr(ds, method)(idx)
    assert str(e.value) == "cube index out of range"


def test_cube_index_is_positional_int32(two_cubes):
    ds = two_cubes[0]
    with pytest.raises(TypeError, match=NO_MATCH):
        ds.get_cube_X(idx=0)
    with pytest.raises(TypeError, match=NO_MATCH):
        ds.get_cube_X(2 ** 31)
    assert ds.get_cube_X(np.int64(1)).shape == (4, 5, 100)


def test_cube_view_of_a_source_shorter_than_the_cube(two_cubes):
    ds = two_cubes[0]
    ds.Z = np.zeros((10, 2), np.float32)
    assert ds.get_cube_Z(0).shape == (2, 3, 2)
    with pytest.raises(ValueError) as e:
        ds.get_cube_Z(1)
    assert str(e.value) == "Cube 1 needs rows up to 26 but Z has 10"


def test_spatial_records(two_cubes):
    ds = two_cubes[0]
    rec = ds.spatial
    assert isinstance(rec, np.recarray) and rec.dtype.names == ("idx", "x", "y")
    assert rec.dtype["idx"] == np.int32 and rec.dtype["x"] == np.float32 and rec.dtype["y"] == np.float32
    assert len(rec) == 26
    # Cube 0: 2 lines x 3 columns at 10 um per pixel, worked by hand.
    expected = [(0, 0), (0.01, 0), (0.02, 0), (0, 0.01), (0.01, 0.01), (0.02, 0.01)]
    assert [(r.x, r.y) for r in rec[:6]] == [(np.float32(x), np.float32(y)) for x, y in expected]
    # Cube 1: 4 x 5 at 2.5 um; row 5 + 6 is column 0 of line 1.
    j = np.arange(20)
    np.testing.assert_array_equal(rec.x[6:], ((j % 5) * (2.5 * 0.001)).astype(np.float32))
    np.testing.assert_array_equal(rec.y[6:], ((j // 5) * (2.5 * 0.001)).astype(np.float32))
    ids = ds.handler_ids
    assert ids.dtype == np.int32 and list(ids) == [0] * 6 + [1] * 20


def test_unsupervised_dataset_views():
    ds = dv.SAMDataset([make_scan(labels="none")[0]])
    assert ds.unsupervised and ds.labels is None
    for op in (lambda: ds.class_distribution(), lambda: ds.to_binary(1), lambda: ds.to_one_hot(),
               lambda: ds.num_classes, lambda: ds.dataset_label_names, lambda: ds.get_cube_labels(0),
               lambda: ds._relabel({})):
        with pytest.raises(RuntimeError) as e:
            op()
        assert str(e.value) == UNSUPERVISED
    assert ds.cube_counts == {0: 6} and ds.get_cube_X(0).shape == (2, 3, 100) and len(ds.spatial) == 6


def test_label_views_match_the_label_set(two_cubes):
    ds = two_cubes[0]
    merged = dv.merge_labels([dv.SAMLabels([0, 1, 0, 1, 1, 0], ["healthy", "tumor"]),
                              dv.SAMLabels([v % 2 for v in range(20)], ["healthy", "tumor"])])
    assert ds.class_distribution() == merged.class_distribution() == {"healthy": 13, "tumor": 13}
    np.testing.assert_array_equal(ds.to_binary(1), merged.to_binary(1))
    np.testing.assert_array_equal(ds.to_binary("tumor"), merged.to_binary("tumor"))
    np.testing.assert_array_equal(ds.to_one_hot(), merged.to_one_hot())
    assert ds.num_classes == merged.num_classes
    with pytest.raises(TypeError):
        ds.to_binary(128)


def test_relabel():
    scan, _ = make_scan(labels=[0, 2, 2, 0, 2, -1], names=("healthy", "a", "b"))
    ds = dv.SAMDataset([scan])
    ds._relabel({})  # compacts: value 2 becomes 1
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, 1, -1])
    with pytest.raises(IndexError) as e:
        ds._relabel({"nothing": 0})
    assert str(e.value) == "Label name not found: nothing"
    with pytest.raises(TypeError):
        ds._relabel(mapping={1: 0})
    with pytest.raises(RuntimeError):
        ds._relabel({1.5: 0})
    unsup = dv.SAMDataset([make_scan(labels="none")[0]])
    with pytest.raises(RuntimeError) as e:
        unsup._relabel({1.5: 0})  # the conversion fails first
    assert str(e.value) != UNSUPERVISED
    ds._relabel({"b": "healthy"})
    np.testing.assert_array_equal(ds.labels.labels, [0, 0, 0, 0, 0, -1])


def test_copy_is_deep():
    ds = dv.SAMDataset([make_scan()[0]])
    ds.Z = np.ones((6, 2), np.float32)
    ds.train_indices = [1, 2]
    ds.shuffled = True
    c = ds.copy()
    assert c.X.tobytes() == ds.X.tobytes() and list(c.train_indices) == [1, 2] and c.shuffled
    c.X[0, 0] = 77.0
    c.Z[0, 0] = 77.0
    c.labels.relabel({1: 0})
    assert ds.X[0, 0] != 77.0 and ds.Z[0, 0] == 1.0 and 1 in ds.labels.labels


# --- preprocessing dispatch ------------------------------------------------------------------

P = dv.preprocessing
FS = 50e6  # the cubes' 50 MHz, in Hz
LP_REQUIRED = "'cutoff' and 'fs' are required for 'lp'."
BP_REQUIRED = "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."
LP_RANGE = "butter_lowpass: cutoff must be in (0, fs/2)"
BP_RANGE = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"
EMPTY = "preprocessing: empty signal rows"
NAN, INF = float("nan"), float("inf")


def dispatch_dataset(scanlens=(120, 97), pad=-2.5):
    """Two cubes of different lengths (so X holds padding), more rows than a
    loop runs serially, and every optional part set."""
    a, _ = make_scan(4, 5, scanlens[0], labels=[v % 3 for v in range(20)], names=("healthy", "a", "b"), res=2.0)
    b, _ = make_scan(3, 3, scanlens[1], seed=1, names=("healthy", "b"), res=4.0)
    ds = dv.SAMDataset([a, b], pad_value=pad)
    ds.Z = np.arange(29 * 3, dtype=np.float32).reshape(29, 3)
    ds.V = np.full((5, 2), 0.5, np.float32)
    ds.train_indices = [4, 0, 28]
    ds.test_indices = [7]
    ds.shuffled = True
    return ds


def everything_but_x(ds):
    return (ds.labels.labels.tobytes(), ds.dataset_label_names, ds.Z.tobytes(), ds.Z.shape, ds.V.tobytes(),
            ds.V.shape, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.pad_value, ds.unsupervised,
            ds.train_indices.tolist(), ds.test_indices.tolist(), ds.shuffled)


def x_state(ds):
    x = ds.X
    return x.shape, x.__array_interface__["data"][0], x.tobytes()


def minmax(x):
    lo, hi = x.min(1, keepdims=True), x.max(1, keepdims=True)
    return (x - lo) / (hi - lo)


def zscore(x):
    return (x - x.mean(1, keepdims=True)) / x.std(1, keepdims=True)


def butter(*freqs, **kw):
    return signal.butter(3, freqs[0] if len(freqs) == 1 else list(freqs), fs=FS, **kw)


# strategy, arguments of _preprocess, the preprocessing function on the same
# matrix, an independent float64 reference (or None), its tolerance.
DISPATCH = [
    ("lp", dict(cutoff=5e6, fs=FS), lambda x: P.lp(x, 5e6, FS),
     lambda x: signal.lfilter(*butter(5e6), x, axis=1), 2e-5),
    ("bp", dict(cutoff_low=2e6, cutoff_high=1e7, fs=FS), lambda x: P.bp(x, 2e6, 1e7, FS),
     lambda x: signal.lfilter(*butter(2e6, 1e7, btype="band"), x, axis=1), 2e-5),
    ("gate", dict(start=10, end=50), lambda x: P.gate(x, 10, 50), lambda x: x[:, 10:50], 0),
    ("gate", dict(start=7), lambda x: P.gate(x, 7, 0), lambda x: x[:, 7:], 0),
    ("savgol", dict(window_length=9, polyorder=3), lambda x: P.savgol(x, 9, 3),
     lambda x: signal.savgol_filter(x, 9, 3, axis=1, mode="interp"), 2e-6),
    ("savgol", {}, lambda x: P.savgol(x, 5, 2), None, 0),
    ("medfilt", dict(kernel_size=5), lambda x: P.medfilt(x, 5),
     lambda x: ndimage.median_filter(x, size=(1, 5), mode="mirror"), 0),
    ("medfilt", {}, lambda x: P.medfilt(x, 3), None, 0),
    ("detrend", {}, P.detrend, lambda x: signal.detrend(x, axis=1), 1e-6),
    ("envelope", {}, P.envelope, lambda x: np.abs(signal.hilbert(x, axis=1)), 2e-6),
    ("normalize", dict(mode="zscore"), lambda x: P.normalize(x, "zscore"), zscore, 2e-6),
    ("normalize", dict(mode="max"), lambda x: P.normalize(x, "max"), lambda x: x / np.abs(x).max(1, keepdims=True),
     2e-6),
    ("normalize", {}, lambda x: P.normalize(x, "minmax"), minmax, 2e-6),
    ("moving_average", dict(window=4), lambda x: P.moving_average(x, 4),
     lambda x: ndimage.uniform_filter1d(x, 4, axis=1, mode="constant", origin=-1), 1e-6),
    ("moving_average", {}, lambda x: P.moving_average(x, 5), None, 0),
]
DISPATCH_IDS = [f"{row[0]}-{i}" for i, row in enumerate(DISPATCH)]

USES = {"lp": {"cutoff", "fs"}, "bp": {"cutoff_low", "cutoff_high", "fs"}, "gate": {"start", "end"},
        "savgol": {"window_length", "polyorder"}, "medfilt": {"kernel_size"}, "detrend": set(), "envelope": set(),
        "normalize": {"mode"}, "moving_average": {"window"}}
# Values every strategy that used them would refuse or choke on.
HOSTILE = dict(cutoff=NAN, cutoff_low=-INF, cutoff_high=-5.0, fs=-1.0, mode="Bogus", window_length=2 ** 64 - 1,
               polyorder=2 ** 64 - 1, kernel_size=2, start=2 ** 64 - 1, end=1, window=0)


@pytest.mark.parametrize("hostile", [False, True], ids=["plain", "hostile-unused-fields"])
@pytest.mark.parametrize("strategy,kw,function,reference,tol", DISPATCH, ids=DISPATCH_IDS)
def test_strategy_gives_the_function_result(strategy, kw, function, reference, tol, hostile):
    ds = dispatch_dataset()
    x = ds.X.copy()
    kept = everything_but_x(ds)
    expected = function(x)
    if hostile:
        kw = {**{k: v for k, v in HOSTILE.items() if k not in USES[strategy]}, **kw}
    assert ds._preprocess(strategy, **kw) is None
    got = ds.X
    assert got.dtype == np.float32 and got.flags.c_contiguous and got.flags.writeable
    assert got.shape == expected.shape and got.tobytes() == expected.tobytes()
    assert (ds.num_samples, ds.maxlen) == expected.shape
    assert everything_but_x(ds) == kept
    if reference is not None and not hostile:
        close_to(got, reference(x.astype(np.float64)), tol)


def test_gate_changes_only_the_columns_of_x():
    ds = dispatch_dataset(scanlens=(1000, 600))
    x = ds.X.copy()
    kept = everything_but_x(ds)
    ds._preprocess("gate", start=10, end=50)
    assert ds.X.shape == (29, 40) and ds.maxlen == 40
    assert ds.X.tobytes() == x[:, 10:50].tobytes()
    assert ds.scanlens == [1000, 600] and ds.cube_shapes == [(4, 5), (3, 3)]
    assert everything_but_x(ds) == kept
    # The per-cube views follow the new X.
    np.testing.assert_array_equal(ds.get_cube_X(1), x[20:, 10:50].reshape(3, 3, 40))


@pytest.mark.parametrize("strategy,kw,message", [
    ("lp", {}, LP_REQUIRED),
    ("lp", dict(cutoff=10, fs=0), LP_REQUIRED),
    ("lp", dict(fs=100), LP_REQUIRED),
    ("lp", dict(cutoff=-10, fs=100), LP_REQUIRED),
    ("lp", dict(cutoff=10, fs=-100), LP_REQUIRED),
    ("lp", dict(cutoff=60, fs=100), LP_RANGE),
    ("lp", dict(cutoff=50, fs=100), LP_RANGE),
    ("lp", dict(cutoff=NAN, fs=100), LP_RANGE),  # passes "<= 0", not the filter
    ("lp", dict(cutoff=10, fs=INF), LP_RANGE),
    ("bp", dict(cutoff_high=20, fs=100), BP_REQUIRED),
    ("bp", dict(cutoff_low=5, fs=100), BP_REQUIRED),
    ("bp", dict(cutoff_low=5, cutoff_high=20), BP_REQUIRED),
    ("bp", dict(cutoff_low=5, cutoff_high=-20, fs=100), BP_REQUIRED),
    ("bp", dict(cutoff_low=20, cutoff_high=5, fs=100), BP_RANGE),
    ("bp", dict(cutoff_low=5, cutoff_high=50, fs=100), BP_RANGE),
    ("bp", dict(cutoff_low=5, cutoff_high=NAN, fs=100), BP_RANGE),
    ("gate", dict(start=50, end=10), "Invalid gate range [50:10] for signal length 120."),
    ("gate", dict(start=0, end=121), "Invalid gate range [0:121] for signal length 120."),
    ("savgol", dict(window_length=4, polyorder=4), "polyorder must be less than window_length."),
    ("savgol", dict(window_length=121), "If mode is 'interp', window_length must be less than or equal to the size "
                                        "of x."),
    ("medfilt", dict(kernel_size=4), "kernel_size must be odd"),
    ("normalize", dict(mode="MinMax"), "Unknown normalization mode: MinMax"),
    ("normalize", dict(mode=""), "Unknown normalization mode: "),
    ("Normalize", {}, "Unknown preprocess strategy: Normalize"),
    ("Normalize", dict(mode="zscore"), "Unknown preprocess strategy: Normalize"),
])
def test_refusals_leave_the_dataset_unchanged(strategy, kw, message):
    ds = dispatch_dataset()
    view = ds.X
    before, kept = x_state(ds), everything_but_x(ds)
    with pytest.raises(ValueError) as e:
        ds._preprocess(strategy, **kw)
    assert str(e.value) == message
    assert x_state(ds) == before and everything_but_x(ds) == kept
    assert np.shares_memory(view, ds.X)
    view[0, 0] = 321.0  # still the dataset's matrix
    assert ds.X[0, 0] == 321.0


@pytest.fixture
def no_columns():
    a, _ = make_scan(3, 4, 0)
    b, _ = make_scan(2, 5, 0, seed=1)
    return dv.SAMDataset([a, b])


@pytest.mark.parametrize("strategy,kw,message", [
    ("savgol", {}, EMPTY),
    ("savgol", dict(window_length=0, polyorder=7), EMPTY),  # before the window checks
    ("envelope", {}, EMPTY),
    ("lp", dict(cutoff=10, fs=100), EMPTY),
    ("bp", dict(cutoff_low=5, cutoff_high=20, fs=100), EMPTY),
    ("medfilt", {}, EMPTY),
    ("lp", {}, LP_REQUIRED),  # the dispatch's own check comes first
    ("bp", dict(cutoff_low=5), BP_REQUIRED),
    ("gate", {}, "Invalid gate range [0:0] for signal length 0."),
    ("low", {}, "Unknown preprocess strategy: low"),
])
def test_refusals_of_an_x_without_columns(no_columns, strategy, kw, message):
    ds = no_columns
    before = x_state(ds)
    with pytest.raises(ValueError) as e:
        ds._preprocess(strategy, **kw)
    assert str(e.value) == message
    assert x_state(ds) == before and ds.X.shape == (22, 0)


@pytest.mark.parametrize("strategy,kw", [("detrend", {}), ("moving_average", {}), ("moving_average", dict(window=0)),
                                         ("normalize", {}), ("normalize", dict(mode="zscore"))])
def test_x_without_columns_passes_where_the_function_does(no_columns, strategy, kw):
    no_columns._preprocess(strategy, **kw)
    assert no_columns.X.shape == (22, 0) and no_columns.X.dtype == np.float32
    assert no_columns.maxlen == 0 and no_columns.scanlens == [0, 0]


@pytest.mark.parametrize("strategy,kw", [("detrend", {}), ("gate", dict(start=10, end=50)),
                                         ("moving_average", dict(window=3))])
def test_view_taken_before_keeps_the_old_matrix(strategy, kw):
    ds = dispatch_dataset()
    old = ds.X
    before = old.copy()
    ds._preprocess(strategy, **kw)
    new = ds.X.copy()
    # The old view shows its own, unchanged memory, no longer the dataset's.
    assert not np.shares_memory(old, ds.X)
    assert old.tobytes() == before.tobytes()
    old[...] = 7.0
    assert ds.X.tobytes() == new.tobytes()
    # The new matrix is a writable view of the dataset like the old one was.
    ds.X[1, 2] = -99.0
    assert ds.X[1, 2] == -99.0 and ds.get_cube_X(0)[0, 1, 2] == -99.0
    del ds
    gc.collect()
    assert (old == 7.0).all()


def test_successive_strategies_compose():
    ds = dispatch_dataset()
    x = ds.X.copy()
    views = []
    for strategy, kw in (("gate", dict(start=5, end=105)), ("bp", dict(cutoff_low=2e6, cutoff_high=1e7, fs=FS)),
                         ("envelope", {}), ("normalize", {})):
        views.append(ds.X)
        ds._preprocess(strategy, **kw)
    expected = P.normalize(P.envelope(P.bp(P.gate(x, 5, 105), 2e6, 1e7, FS)))
    assert ds.X.tobytes() == expected.tobytes()
    assert views[0].tobytes() == x.tobytes() and views[1].shape == (29, 100)


def test_dataset_read_from_a_file_is_preprocessed(tmp_path):
    src = dispatch_dataset()
    p = str(tmp_path / "d.h5samd")
    src.save(p)
    ds = dv.SAMDataset.load(p)
    ds._preprocess("medfilt", kernel_size=7)
    assert ds.X.tobytes() == P.medfilt(src.X, 7).tobytes()
    c = ds.copy()
    c._preprocess("detrend")
    assert ds.X.tobytes() == P.medfilt(src.X, 7).tobytes()  # the copy has its own X
    assert c.X.tobytes() == P.detrend(P.medfilt(src.X, 7)).tobytes()


@pytest.mark.parametrize("strategy", ["LP", "lp ", "low", "Normalize", "", "moving-average", "gate\0",
                                      "envelopes", "bp2"])
def test_unknown_strategy_is_refused_and_x_unchanged(strategy):
    ds = dv.SAMDataset([make_scan()[0]])
    view = ds.X
    before = view.copy()
    with pytest.raises(ValueError) as e:
        ds._preprocess(strategy)
    # The strategy is quoted whole, NUL bytes included.
    assert str(e.value) == "Unknown preprocess strategy: " + strategy
    assert ds.X.tobytes() == before.tobytes() and np.shares_memory(view, ds.X)


@pytest.mark.parametrize("kw", [dict(window=-1), dict(start=1.0), dict(mode=None), dict(strategy=b"lp")])
def test_preprocess_argument_types(kw):
    ds = dv.SAMDataset([make_scan()[0]])
    kw.setdefault("strategy", "lp")
    with pytest.raises(TypeError, match=NO_MATCH):
        ds._preprocess(**kw)


# --- registration ---------------------------------------------------------------------------

FULL_ORDER = ["SAMHeader", "SAMLabels", "merge_labels", "SAMScan", "SAMDataset", "preprocessing", "utils", "io"]


def public_names():
    return [n for n in vars(dv) if not n.startswith("_")]


def test_public_names_in_order_so_far():
    present = public_names()
    assert present == [n for n in FULL_ORDER if n in present]
    assert {"SAMDataset", "io"} <= set(present)


@pytest.mark.skipif(not (hasattr(dv, "preprocessing") and hasattr(dv, "utils")),
                    reason="enabled once the preprocessing and utils submodules are registered")
def test_public_names_complete():
    assert public_names() == FULL_ORDER


SIGNATURES = {
    "convert_from_paths": "convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, "
                          "pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset",
    "get_cube_X": "get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]",
    "get_cube_Z": "get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]",
    "get_cube_V": "get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]",
    "get_cube_labels": "get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]",
    "to_binary": "to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]",
    "to_one_hot": "to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]",
}
PROPERTY_SIGNATURES = {
    "labels": "labels(self) -> SAMLabels | None",
    "num_features": "num_features(self) -> int | None",
    "spatial": "spatial(self) -> numpy.recarray",
    "handler_ids": "handler_ids(self) -> numpy.typing.NDArray[numpy.int32]",
}
FIRST_LINES = {
    "__init__": "Build a dataset from a list of scans.",
    "load": "Load a dataset from a .h5samd file.",
    "save": "Save the dataset to a .h5samd file.",
    "copy": "Return a deep copy of the dataset.",
    "convert_from_paths": "Convert multiple .h5sam files into a single .h5samd file.",
    "_preprocess": "Apply a preprocessing strategy to ``X`` in place.",
    "get_cube_X": "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.",
    "get_cube_Z": "Cube ``idx`` of the transformed features ``Z``.",
    "get_cube_V": "Cube ``idx`` of the extra per-sample vectors ``V``.",
    "get_cube_labels": "Cube ``idx`` labels as a (nlines, cols) int8 array.",
    "class_distribution": "Counts of each label name across the dataset (requires labels).",
    "to_binary": "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric "
                 "value or a name.",
    "to_one_hot": "One-hot matrix (num_samples, num_classes) float32.",
    "_relabel": "Remap the dataset labels according to ``mapping``.",
}
PROPERTY_FIRST_LINES = {
    "X": "Signal matrix (num_samples, maxlen) float32.",
    "labels": "Merged labels, or None for unsupervised datasets.",
    "Z": "Transformed feature matrix (float32), or None.",
    "V": "Optional extra per-sample vectors (num_samples, features) float32, or None.",
    "unsupervised": "Whether the dataset carries no labels.",
    "pad_value": "Value used to pad shorter scans.",
    "num_samples": "Total number of signals across all cubes.",
    "num_features": "Number of columns of ``Z``, or None if not set.",
    "maxlen": "Common (padded) scan length of ``X``.",
    "num_classes": "Number of labeled classes.",
    "cube_shapes": "Spatial shape ``(nlines, cols)`` of each cube.",
    "cube_resolutions": "Lateral resolution (um/pixel) of each cube.",
    "scanlens": "Original scan length of each cube.",
    "train_indices": "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not "
                     "persisted.",
    "test_indices": "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not "
                    "persisted.",
    "shuffled": "Whether the last split randomized the sample indices (informational; reset to False on load).",
    "spatial": "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.",
    "dataset_label_names": "The list of class label names (requires labels).",
    "handler_ids": "Cube id of each signal (int32).",
    "cube_counts": "Number of signals per cube id.",
}


def test_class_docstring_and_member_order():
    assert dv.SAMDataset.__doc__.splitlines()[0] == (
        "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, "
        "preprocessing and supervised or unsupervised learning.")
    members = [n for n in vars(dv.SAMDataset) if n in FIRST_LINES or n in PROPERTY_FIRST_LINES]
    expected = ["__init__", "load", "save", "copy", "X", "labels", "Z", "V", "unsupervised", "pad_value",
                "num_samples", "num_features", "maxlen", "num_classes", "cube_shapes", "cube_resolutions",
                "scanlens", "train_indices", "test_indices", "shuffled", "spatial", "dataset_label_names",
                "handler_ids", "cube_counts", "convert_from_paths", "_preprocess", "get_cube_X", "get_cube_Z",
                "get_cube_V", "get_cube_labels", "class_distribution", "to_binary", "to_one_hot", "_relabel"]
    assert members == expected


@pytest.mark.parametrize("name", sorted(FIRST_LINES))
def test_method_docstrings(name):
    lines = getattr(dv.SAMDataset, name).__doc__.splitlines()
    if name in SIGNATURES:
        assert lines[0] == SIGNATURES[name]
    assert FIRST_LINES[name] in lines


@pytest.mark.parametrize("name", sorted(PROPERTY_FIRST_LINES))
def test_property_docstrings(name):
    lines = getattr(dv.SAMDataset, name).fget.__doc__.splitlines()
    if name in PROPERTY_SIGNATURES:
        assert lines[0] == PROPERTY_SIGNATURES[name]
    assert lines[2] == PROPERTY_FIRST_LINES[name]

"""The .h5samd dataset file and the scan-to-dataset converter: layout as h5py
sees it, files written by h5py, the round trip, damaged and hostile files,
bookkeeping that does not fit X, writes that never destroy the old file,
conversion against a numpy construction of X, and the io submodule."""

import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _duroviz as dv
from conftest import SANITIZED, build_cube, build_header, build_labels, build_scan, pooled_x, random_samples

NO_MATCH = "incompatible function arguments. The following argument types are supported:"


def supervised_msg(i):
    return (f"Cube {i} is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes "
            f"have labels.")


make_scan = build_cube
reference_x = pooled_x


def scan_file(path, nlines=2, cols=3, scanlen=100, labels="alt", seed=0, res=10.0, names=("healthy", "tumor")):
    scan, data = make_scan(nlines, cols, scanlen, labels=labels, seed=seed, res=res, names=names)
    scan.to_h5sam(str(path))
    return data


def h5py_scan_file(path, data, attrs, labels=None):
    with h5py.File(path, "w") as f:
        f.create_group("header").attrs.update(attrs)
        f.create_dataset("data", data=data)
        if labels is not None:
            f["labels"] = np.asarray(labels, np.int8)


def leftovers(directory):
    return sorted(p for p in os.listdir(directory) if p.endswith(".tmp"))


@pytest.fixture
def supervised(tmp_path):
    a, _ = make_scan(2, 3, 100, labels=[0, 1, 0, 1, 1, 0], res=10.0)
    b, _ = make_scan(4, 5, 80, res=2.5, seed=1, names=("healthy", "scar"))
    ds = dv.SAMDataset([a, b], pad_value=-1.0)
    ds.Z = np.arange(26 * 3, dtype=np.float32).reshape(26, 3)
    ds.V = np.ones((4, 2), np.float32)
    ds.train_indices = [3, 1]
    ds.test_indices = [0]
    ds.shuffled = True
    return ds


# --- layout and round trip ------------------------------------------------------------

def test_layout_seen_by_h5py(tmp_path, supervised):
    p = tmp_path / "set.h5samd"
    supervised.save(str(p))
    with h5py.File(p, "r") as f:
        assert list(f) == ["V", "X", "Z", "cube_resolutions", "cube_shapes", "label_names", "labels", "scanlens",
                           "unsupervised"]
        assert not f.attrs.keys()
        x = f["X"]
        assert x.dtype == np.float32 and x.shape == (26, 100) and x.chunks == (26, 100)
        assert x.compression == "gzip" and x.compression_opts == 3
        np.testing.assert_array_equal(x[()], supervised.X)
        lab = f["labels"]
        assert lab.dtype == np.int8 and lab.chunks == (26,) and lab.compression == "gzip"
        np.testing.assert_array_equal(lab[()], supervised.labels.labels)
        names = f["label_names"]
        assert names.dtype == np.dtype("S7") and names.chunks == (1,)
        assert [n.decode() for n in names[()]] == supervised.dataset_label_names
        shapes = f["cube_shapes"]
        assert shapes.dtype == np.int32 and shapes.chunks is None
        np.testing.assert_array_equal(shapes[()], [[2, 3], [4, 5]])
        assert f["cube_resolutions"].dtype == np.float64 and list(f["cube_resolutions"][()]) == [10.0, 2.5]
        assert f["scanlens"].dtype == np.int32 and list(f["scanlens"][()]) == [100, 80]
        assert f["cube_resolutions"].chunks is None and f["scanlens"].chunks is None
        flag = f["unsupervised"]
        assert flag.shape == () and flag.dtype == np.uint8 and flag[()] == 0
        np.testing.assert_array_equal(f["Z"][()], supervised.Z)
        assert f["V"].shape == (4, 2)


def test_round_trip(tmp_path, supervised):
    p = str(tmp_path / "set.h5samd")
    supervised.save(p)
    for back in (dv.SAMDataset.load(p), dv.io.read_h5samd(p)):
        assert back.X.tobytes() == supervised.X.tobytes()
        np.testing.assert_array_equal(back.labels.labels, supervised.labels.labels)
        assert back.dataset_label_names == supervised.dataset_label_names
        assert back.cube_shapes == [(2, 3), (4, 5)] and back.cube_resolutions == [10.0, 2.5]
        assert back.scanlens == [100, 80] and back.unsupervised is False
        np.testing.assert_array_equal(back.Z, supervised.Z)
        np.testing.assert_array_equal(back.V, supervised.V)
        # Not stored: reset on reading.
        assert back.pad_value == 0.0 and not back.shuffled
        np.testing.assert_array_equal(back.train_indices, np.arange(26))
        assert back.test_indices.shape == (0,)
        np.testing.assert_array_equal(back.get_cube_X(1), supervised.get_cube_X(1))


def test_unsupervised_save_and_load(tmp_path):
    ds = dv.SAMDataset([make_scan(labels="none")[0]])
    p = str(tmp_path / "u.h5samd")
    ds.save(p)
    with h5py.File(p, "r") as f:
        assert list(f["labels"][()]) == [-1] * 6
        assert f["label_names"].shape == (0,) and f["label_names"].dtype.itemsize == 1
        assert f["unsupervised"][()] == 1 and "Z" not in f and "V" not in f
    back = dv.SAMDataset.load(p)
    assert back.unsupervised and back.labels is None and back.Z is None


def test_matrix_chunk_rule(tmp_path):
    ds = dv.SAMDataset([make_scan(50, 100, 1000)[0]])
    p = str(tmp_path / "big.h5samd")
    ds.save(p)
    with h5py.File(p, "r") as f:
        assert f["X"].chunks == (262, 1000)


def test_rows_longer_than_a_chunk(tmp_path):
    scan, data = make_scan(1, 3, 300000)
    ds = dv.SAMDataset([scan])
    p = str(tmp_path / "long.h5samd")
    ds.save(p)
    with h5py.File(p, "r") as f:
        assert f["X"].chunks == (1, 300000)
        assert f["X"][()].tobytes() == data.astype(np.float32).tobytes()


@pytest.mark.skip_sanitized(reason="80 MiB of X")
def test_matrices_of_many_chunk_groups(tmp_path):
    # More than 64 MiB of X: written in several groups of chunks, both when
    # saving a pooled dataset and when converting.
    paths, scans, datas = [], [], []
    for i in range(2):
        p = tmp_path / f"g{i}.h5sam"
        length = 256 - 56 * i
        data = (np.arange(40000 * length) % (7 + i) - 3).astype(np.int8).reshape(40000, length)  # compresses fast
        scan = build_scan(data, 200, 200, labels=np.zeros(40000), samplerate=1.0, tzero=0)
        scan.to_h5sam(str(p))
        paths.append(str(p))
        scans.append(scan)
        datas.append(data)
    expected = reference_x(datas, 7.0)
    pooled = dv.SAMDataset(scans, pad_value=7.0)
    p = str(tmp_path / "pooled.h5samd")
    pooled.save(p)
    q = str(tmp_path / "converted.h5samd")
    dv.io.convert_h5sam_to_h5samd(paths, q, 7.0)
    for path in (p, q):
        with h5py.File(path, "r") as f:
            assert f["X"].chunks == (1024, 256)
            assert f["X"][()].tobytes() == expected.tobytes()


def test_zero_rows(tmp_path):
    scan = build_scan(np.zeros((0, 100), np.int8), 0, 0, labels=[0], samplerate=1.0, tzero=0)
    ds = dv.SAMDataset([scan], unsupervised=True)
    p = str(tmp_path / "z.h5samd")
    ds.save(p)
    with h5py.File(p, "r") as f:
        assert f["X"].shape == (0, 100) and f["labels"].shape == (0,)
    assert dv.SAMDataset.load(p).X.shape == (0, 100)


# --- files written by h5py ----------------------------------------------------------------

def f_only_x(f):
    f["X"] = np.arange(12, dtype=np.float32).reshape(3, 4)


def f_shapes_without_scanlens(f):
    f["X"] = np.zeros((18, 7), np.float32)
    f["cube_shapes"] = np.array([[2, 3], [2, 3], [3, 2]], np.int32)
    f["cube_resolutions"] = np.ones(3)


def f_unsupervised_with_labels(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f["labels"] = np.array([0, 1], np.int8)
    f["label_names"] = np.array([b"healthy", b"x"])
    f["unsupervised"] = np.uint8(1)


def f_no_labels_no_flag(f):
    f["X"] = np.zeros((2, 2), np.float32)


def f_vlen_names_float64_x(f):
    f["X"] = np.arange(4.0).reshape(2, 2)
    f["labels"] = np.array([0, 1], np.int64)
    f.create_dataset("label_names", data=["healthy", "tumor"], dtype=h5py.string_dtype())
    f["unsupervised"] = np.int32(0)


def f_flag_of_three(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f["labels"] = np.array([0, 1], np.int8)
    f["unsupervised"] = np.array([1, 0, 0], np.uint8)


# (maker, X shape, has labels, unsupervised, cube_shapes, scanlens)
H5PY_FILES = [
    (f_only_x, (3, 4), False, False, [], []),
    (f_shapes_without_scanlens, (18, 7), False, False, [(2, 3), (2, 3), (3, 2)], [7, 7, 7]),
    (f_unsupervised_with_labels, (2, 2), False, True, [], []),
    (f_no_labels_no_flag, (2, 2), False, False, [], []),
    (f_vlen_names_float64_x, (2, 2), True, False, [], []),
    (f_flag_of_three, (2, 2), False, True, [], []),
]


@pytest.mark.parametrize("maker,shape,labelled,unsup,shapes,scanlens", H5PY_FILES,
                         ids=[c[0].__name__ for c in H5PY_FILES])
def test_h5py_files(tmp_path, maker, shape, labelled, unsup, shapes, scanlens):
    p = str(tmp_path / "h.h5samd")
    with h5py.File(p, "w") as f:
        maker(f)
    ds = dv.SAMDataset.load(p)
    assert ds.X.shape == shape and (ds.labels is not None) == labelled and ds.unsupervised is unsup
    assert ds.cube_shapes == shapes and ds.scanlens == scanlens
    with h5py.File(p, "r") as f:
        np.testing.assert_array_equal(ds.X, f["X"][()].astype(np.float32))
    np.testing.assert_array_equal(ds.train_indices, np.arange(shape[0]))
    if labelled:
        assert ds.dataset_label_names == ["healthy", "tumor"] and list(ds.labels.labels) == [0, 1]


def test_first_name_rule_on_load_and_copy(tmp_path, capfd):
    p = str(tmp_path / "n.h5samd")
    with h5py.File(p, "w") as f:
        f["X"] = np.zeros((2, 1), np.float32)
        f["labels"] = np.array([0, 1], np.int8)
        f["label_names"] = np.array([b"normal", b"x"])
    capfd.readouterr()
    ds = dv.SAMDataset.load(p)
    assert ds.dataset_label_names == ["healthy", "x"]
    assert "healthy" in capfd.readouterr().out
    with h5py.File(p, "a") as f:
        del f["label_names"]
        f["label_names"] = np.array([b"HEALTHY", b"x"])
    ds = dv.SAMDataset.load(p)
    assert ds.dataset_label_names == ["HEALTHY", "x"] and capfd.readouterr().out == ""
    assert ds.copy().dataset_label_names == ["HEALTHY", "x"]


def test_undecodable_label_name_raises_the_decoding_error(tmp_path):
    p = str(tmp_path / "u.h5samd")
    with h5py.File(p, "w") as f:
        f["X"] = np.zeros((2, 1), np.float32)
        f["labels"] = np.array([0, 1], np.int8)
        f["label_names"] = np.array([b"healthy", b"\xffx"])
    ds = dv.SAMDataset.load(p)
    for op in (lambda: ds.dataset_label_names, ds.class_distribution):
        with pytest.raises(UnicodeDecodeError):
            op()
    assert list(ds.to_binary(1)) == [0, 1]


# X stored one row per chunk: tens of thousands of chunks, each looked up in
# a time that does not grow with their number.
def many_chunk_x(path, rows, gap=(0, 0), **kw):
    x = np.random.default_rng(6).standard_normal((rows, 16)).astype(np.float32)
    with h5py.File(path, "w") as f:
        d = f.create_dataset("X", shape=x.shape, dtype=np.float32, chunks=(1, 16), fillvalue=-1.5, **kw)
        d[:gap[0]] = x[:gap[0]]
        d[gap[1]:] = x[gap[1]:]
        f.create_dataset("labels", data=np.arange(rows) % 2, dtype=np.int8, chunks=(1,), **kw)
        f["label_names"] = np.array([b"healthy", b"x"])
    with h5py.File(path, "r") as f:
        return f["X"][...], f["labels"][...]


@pytest.mark.parametrize("kw", [dict(compression="gzip"), dict(compression="gzip", shuffle=True), {}],
                         ids=["gzip", "shuffle_gzip", "unfiltered"])
def test_x_of_many_one_row_chunks_reads_as_h5py_reads_it(tmp_path, kw):
    p = tmp_path / "many.h5samd"
    x, labels = many_chunk_x(p, 6000, gap=(2000, 2100), **kw)
    assert (x[2000:2100] == -1.5).all()
    for ds in (dv.SAMDataset.load(str(p)), dv.io.read_h5samd(str(p))):
        np.testing.assert_array_equal(ds.X, x)
        np.testing.assert_array_equal(ds.labels.labels, labels)


# --- extensions, paths, library errors ---------------------------------------------------------

@pytest.mark.parametrize("name", ["set.H5SAMD", "set.h5sam", "set", ".h5samd", "set.h5samd/"])
def test_extension_is_exact(tmp_path, name, supervised):
    p = str(tmp_path / name) + ("/" if name.endswith("/") else "")
    for op in (lambda: supervised.save(p), lambda: dv.SAMDataset.load(p), lambda: dv.io.read_h5samd(p)):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == "Path must end with .h5samd"
    assert os.listdir(tmp_path) == []


def test_nul_in_path_is_refused(tmp_path, supervised):
    p = str(tmp_path / "a\0b.h5samd")
    for op in (lambda: supervised.save(p), lambda: dv.SAMDataset.load(p),
               lambda: dv.io.convert_h5sam_to_h5samd([str(tmp_path / "x\0.h5sam")], str(tmp_path / "o.h5samd"))):
        with pytest.raises(ValueError, match="^Path must not contain NUL bytes: "):
            op()
    assert os.listdir(tmp_path) == []


def test_paths_must_be_str(tmp_path, supervised):
    p = tmp_path / "x.h5samd"
    with pytest.raises(TypeError, match=NO_MATCH):
        supervised.save(p)
    with pytest.raises(TypeError, match=NO_MATCH):
        dv.SAMDataset.load(p)
    with pytest.raises(TypeError, match=NO_MATCH):
        supervised.save(path=str(p))


def test_missing_and_foreign_files(tmp_path):
    p = str(tmp_path / "none.h5samd")
    with pytest.raises(RuntimeError) as e:
        dv.SAMDataset.load(p)
    assert str(e.value).startswith(f"read_h5samd({p}): ") and len(str(e.value)) > len(p) + 14
    q = tmp_path / "text.h5samd"
    q.write_text("notes\n" * 100)
    with pytest.raises(RuntimeError, match=r"^read_h5samd\("):
        dv.SAMDataset.load(str(q))


# --- damaged and hostile files ------------------------------------------------------------------

def b_x_rank1(f):
    f["X"] = np.zeros(6, np.float32)


def b_x_scalar(f):
    f["X"] = np.float32(1)


def b_shapes_rank1(f):
    f["X"] = np.zeros((6, 2), np.float32)
    f["cube_shapes"] = np.array([2, 3], np.int32)


def b_shapes_three_columns(f):
    f["X"] = np.zeros((6, 2), np.float32)
    f["cube_shapes"] = np.array([[2, 3, 4]], np.int32)


def b_names_numbers(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f["labels"] = np.zeros(2, np.int8)
    f["label_names"] = np.arange(2)


def b_x_strings(f):
    f["X"] = np.array([[b"ab"] * 2] * 2)


def b_x_group(f):
    f.create_group("X")


def b_huge_x(f):
    f.create_dataset("X", shape=(2 ** 20, 2 ** 20), dtype="f4", chunks=(1, 1024))


def b_wrapping_x(f):
    f.create_dataset("X", shape=(2 ** 40, 2 ** 30), dtype="f4", chunks=(1, 1024))


def b_rows_without_columns(f):
    f.create_dataset("X", shape=(2 ** 40, 0), dtype="f4")


def b_huge_labels(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f.create_dataset("labels", shape=(2 ** 40,), dtype="i1")


def b_huge_names(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f["labels"] = np.zeros(2, np.int8)
    f.create_dataset("label_names", shape=(2 ** 40,), dtype="S1")


def b_huge_shapes(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f.create_dataset("cube_shapes", shape=(2 ** 40, 2), dtype="i4")


def b_huge_resolutions(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f.create_dataset("cube_resolutions", shape=(2 ** 40,), dtype="f8")


def b_huge_flag(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f.create_dataset("unsupervised", shape=(2 ** 40,), dtype="u1")


def b_huge_z(f):
    f["X"] = np.zeros((2, 2), np.float32)
    f.create_dataset("Z", shape=(2 ** 20, 2 ** 20), dtype="f4", chunks=(1, 1024))


def declared(name, nbytes):
    return f"'{name}' dataset: declared size of {nbytes} bytes exceeds the memory of this machine"


DAMAGED = [
    (b_x_rank1, RuntimeError, "expected a 2-D dataset"),
    (b_x_scalar, RuntimeError, "expected a 2-D dataset"),
    (b_shapes_rank1, RuntimeError, "'cube_shapes' dataset must be 2-D"),
    (b_shapes_three_columns, RuntimeError, "'cube_shapes' dataset must have 2 columns"),
    (b_names_numbers, RuntimeError, "expected a string dataset"),
    (b_x_strings, RuntimeError, "read_h5samd({p}): "),
    (b_x_group, RuntimeError, "read_h5samd({p}): "),
    (b_huge_x, MemoryError, declared("X", 2 ** 42)),
    (b_wrapping_x, OverflowError, "array2d: rows*cols overflows size_t"),
    (b_rows_without_columns, MemoryError, declared("X", 2 ** 43)),
    (b_huge_labels, MemoryError, declared("labels", 2 ** 40)),
    (b_huge_names, MemoryError, declared("label_names", 2 ** 40)),
    (b_huge_shapes, MemoryError, declared("cube_shapes", 2 ** 43)),
    (b_huge_resolutions, MemoryError, declared("cube_resolutions", 2 ** 43)),
    (b_huge_z, MemoryError, declared("Z", 2 ** 42)),
]


@pytest.mark.parametrize("maker,exc,msg", DAMAGED, ids=[c[0].__name__ for c in DAMAGED])
def test_damaged_files(tmp_path, maker, exc, msg):
    p = str(tmp_path / "bad.h5samd")
    with h5py.File(p, "w") as f:
        maker(f)
    with pytest.raises(exc) as e:
        dv.SAMDataset.load(p)
    msg = msg.format(p=p)
    if msg.endswith(": "):
        assert str(e.value).startswith(msg) and len(str(e.value)) > len(msg)
    else:
        assert str(e.value) == msg


# --- the unsupervised flag: one value, whatever the dataset declares -------------------------------

def flag_chunked_huge(f):
    # 2**32 one-byte elements, only the first chunk written: a file of a few KB.
    ds = f.create_dataset("unsupervised", shape=(2 ** 32,), dtype="u1", chunks=(1024,))
    ds[0] = 1


def flag_2d_first_zero(f):
    f["unsupervised"] = np.array([[0, 1], [1, 1]], np.uint8)


def flag_2d_first_set(f):
    f["unsupervised"] = np.array([[1, 0], [0, 0]], np.int16)


def flag_empty(f):
    f["unsupervised"] = np.zeros(0, np.uint8)


FLAGS = [
    (b_huge_flag, False),  # 2**40 elements never written: the fill value
    (flag_chunked_huge, True),
    (flag_2d_first_zero, False),
    (flag_2d_first_set, True),
    (flag_empty, False),
]


@pytest.mark.parametrize("maker,flag", FLAGS, ids=[c[0].__name__ for c in FLAGS])
def test_flag_is_its_first_element_read_alone(tmp_path, maker, flag):
    p = str(tmp_path / "f.h5samd")
    with h5py.File(p, "w") as f:
        maker(f)
        if "X" not in f:
            f["X"] = np.zeros((2, 2), np.float32)
        f["labels"] = np.array([0, 1], np.int8)
    assert os.path.getsize(p) < 1 << 20
    for ds in (dv.SAMDataset.load(p), dv.io.read_h5samd(p)):
        assert ds.unsupervised is flag and (ds.labels is None) == flag


HUGE_FLAG_IN_LITTLE_MEMORY = """
import resource, sys, _duroviz as dv
dv.SAMDataset.load(sys.argv[2])  # the libraries' first use maps what they need
used = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
# Far less room than the 4 GiB the flag declares.
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
ds = dv.SAMDataset.load(sys.argv[1])
print(ds.unsupervised, ds.labels is None)
"""


@pytest.mark.skip_sanitized(reason="an address-space limit leaves the sanitizer runtime no room for its shadow")
def test_huge_flag_loads_within_little_memory(tmp_path, supervised):
    p = str(tmp_path / "f.h5samd")
    with h5py.File(p, "w") as f:
        f["X"] = np.zeros((2, 2), np.float32)
        f["labels"] = np.array([0, 1], np.int8)
        flag_chunked_huge(f)
    warm = str(tmp_path / "warm.h5samd")
    supervised.save(warm)
    r = subprocess.run([sys.executable, "-c", HUGE_FLAG_IN_LITTLE_MEMORY, p, warm], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("keep", [0, 8, 200, 1500, 0.5, 0.9])
def test_truncated_files(tmp_path, keep, supervised):
    good = tmp_path / "good.h5samd"
    supervised.save(str(good))
    raw = good.read_bytes()
    n = int(len(raw) * keep) if isinstance(keep, float) else keep
    p = tmp_path / "cut.h5samd"
    p.write_bytes(raw[:n])
    with pytest.raises(RuntimeError, match=r"^read_h5samd\("):
        dv.SAMDataset.load(str(p))


def test_damaged_bytes_fail_cleanly(tmp_path):
    # Random bytes changed all over a small file, in a child process so that
    # a crash or a hang is seen as one.
    code = textwrap.dedent("""
        import sys, numpy as np, _duroviz as dv
        p, q = sys.argv[1], sys.argv[2]
        s = dv.SAMScan.from_data(np.arange(600, dtype=np.int64).astype(np.int8).reshape(6, 100),
                                 dv.SAMHeader(3, 2, 100, 1.0, 0, 1.0),
                                 samlabels=dv.SAMLabels([0, 1, 0, 1, 0, 1], ["healthy", "x"]))
        ds = dv.SAMDataset([s])
        ds.Z = np.ones((6, 3), np.float32)
        ds.save(p)
        raw = open(p, "rb").read()
        rng = np.random.default_rng(3)
        ok = failed = 0
        for i in range(150):
            b = bytearray(raw)
            for pos in rng.integers(0, len(b), size=4):
                b[pos] = rng.integers(0, 256)
            open(q, "wb").write(bytes(b))
            try:
                d = dv.SAMDataset.load(q)
                d.X, d.cube_counts, d.labels
                try:
                    d.spatial
                    d.get_cube_X(0)
                except (ValueError, IndexError):
                    pass
                ok += 1
            except (RuntimeError, ValueError, OverflowError, MemoryError):
                failed += 1
        print(ok, failed)
    """)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "a.h5samd"), str(tmp_path / "b.h5samd")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    ok, failed = map(int, r.stdout.split())
    assert ok + failed == 150


# --- bookkeeping that does not fit X ---------------------------------------------------------------

def bookkeeping_file(path, shapes, resolutions=None, scanlens=None, rows=6, labels=None, z_rows=None):
    with h5py.File(path, "w") as f:
        f["X"] = np.arange(rows * 2, dtype=np.float32).reshape(rows, 2)
        f["cube_shapes"] = np.asarray(shapes, np.int32).reshape(-1, 2)
        f["cube_resolutions"] = np.ones(len(shapes)) if resolutions is None else np.asarray(resolutions, float)
        if scanlens is not None:
            f["scanlens"] = np.asarray(scanlens, np.int32)
        f["labels"] = np.zeros(rows if labels is None else labels, np.int8)
        if z_rows is not None:
            f["Z"] = np.zeros((z_rows, 3), np.float32)


BAD_BOOKKEEPING = [
    (dict(shapes=[[1, 3], [1, 3]], resolutions=[1.0]), "Dataset has 1 cube resolutions for 2 cubes"),
    (dict(shapes=[[1, 3], [1, 3]], scanlens=[2]), "Dataset has 1 scan lengths for 2 cubes"),
    (dict(shapes=[[1, 3], [-1, 3]]), "Cube 1 has a negative shape (-1, 3)"),
    (dict(shapes=[[2 ** 31 - 1, 2 ** 31 - 1]]), "Cubes describe 4611686014132420609 rows but X has 6"),
    (dict(shapes=[[2, 3], [1, 1]]), "Cubes describe 7 rows but X has 6"),
]


@pytest.mark.parametrize("kw,msg", BAD_BOOKKEEPING, ids=[m for _, m in BAD_BOOKKEEPING])
def test_views_and_records_refuse_bookkeeping_that_does_not_fit(tmp_path, kw, msg):
    p = str(tmp_path / "k.h5samd")
    bookkeeping_file(p, **kw)
    ds = dv.SAMDataset.load(p)
    ds.Z = np.zeros((6, 1), np.float32)
    ds.V = np.zeros((6, 1), np.float32)
    for op in (lambda: ds.spatial, lambda: ds.handler_ids, lambda: ds.get_cube_X(0), lambda: ds.get_cube_Z(0),
               lambda: ds.get_cube_V(0), lambda: ds.get_cube_labels(0)):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == msg
    assert len(ds.cube_counts) == len(kw["shapes"])


def test_cube_counts_multiply_in_64_bits(tmp_path):
    p = str(tmp_path / "c.h5samd")
    bookkeeping_file(p, shapes=[[65536, 65536], [2, 3]])
    assert dv.SAMDataset.load(p).cube_counts == {0: 2 ** 32, 1: 6}


def test_labels_or_z_shorter_than_a_cube(tmp_path):
    p = str(tmp_path / "s.h5samd")
    bookkeeping_file(p, shapes=[[1, 3], [1, 3]], labels=4, z_rows=4)
    ds = dv.SAMDataset.load(p)
    assert ds.get_cube_labels(0).shape == (1, 3) and ds.get_cube_Z(0).shape == (1, 3, 3)
    with pytest.raises(ValueError) as e:
        ds.get_cube_labels(1)
    assert str(e.value) == "Cube 1 needs labels up to 6 but the dataset has 4"
    with pytest.raises(ValueError) as e:
        ds.get_cube_Z(1)
    assert str(e.value) == "Cube 1 needs rows up to 6 but Z has 4"
    np.testing.assert_array_equal(ds.get_cube_X(1), np.arange(6, 12, dtype=np.float32).reshape(1, 3, 2))


# --- writes that never destroy the old file ----------------------------------------------------------

def test_zero_column_matrices_are_refused_before_any_file(tmp_path, supervised):
    p = tmp_path / "keep.h5samd"
    supervised.save(str(p))
    before = p.read_bytes()
    empty = dv.SAMDataset([make_scan(2, 3, 0)[0]])
    with pytest.raises(RuntimeError) as e:
        empty.save(str(p))
    assert str(e.value) == f"write_h5samd({p}): the X matrix has no columns (a chunk dimension would be 0)"
    supervised.V = np.zeros((3, 0), np.float32)
    with pytest.raises(RuntimeError) as e:
        supervised.save(str(p))
    assert str(e.value) == f"write_h5samd({p}): the V matrix has no columns (a chunk dimension would be 0)"
    assert p.read_bytes() == before and os.listdir(tmp_path) == ["keep.h5samd"]
    q = tmp_path / "new.h5samd"
    with pytest.raises(RuntimeError):
        empty.save(str(q))
    assert not q.exists()


def test_write_error_text(tmp_path, supervised):
    p = str(tmp_path / "no-such-dir" / "x.h5samd")
    with pytest.raises(RuntimeError) as e:
        supervised.save(p)
    assert str(e.value) == f"write_h5samd({p}): unable to create file (No such file or directory)"


LIMITED_WRITE = """
import resource, signal, sys, numpy as np, _duroviz as dv
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
rng = np.random.default_rng(1)
p, mode = sys.argv[1], sys.argv[2]
resource.setrlimit(resource.RLIMIT_FSIZE, (60000, resource.RLIM_INFINITY))
try:
    if mode == "save":
        d = rng.integers(-128, 128, size=(200, 1000), dtype=np.int8)
        s = dv.SAMScan.from_data(d, dv.SAMHeader(200, 1, 1000, 1.0, 0, 1.0))
        dv.SAMDataset([s], unsupervised=True).save(p)
    else:
        dv.io.convert_h5sam_to_h5samd(sys.argv[3:], p)
except RuntimeError as e:
    op = "write_h5samd(" if mode == "save" else "convert_h5sam_to_h5samd("
    assert str(e).startswith(op + p + "): "), e
    print("failed cleanly")
"""


@pytest.mark.parametrize("mode", ["save", "convert"])
def test_write_failing_midway_leaves_old_file(tmp_path, mode, supervised):
    out = tmp_path / "out"
    out.mkdir()
    p = out / "old.h5samd"
    supervised.save(str(p))
    before = p.read_bytes()
    inputs = []
    if mode == "convert":
        for i in range(2):
            q = tmp_path / f"in{i}.h5sam"
            build_scan(random_samples(i, 200, 1000), 1, 200, samplerate=1.0, tzero=0).to_h5sam(str(q))
            inputs.append(str(q))
    r = subprocess.run([sys.executable, "-c", LIMITED_WRITE, str(p), mode] + inputs, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "failed cleanly" in r.stdout
    assert p.read_bytes() == before and os.listdir(out) == ["old.h5samd"]


def test_rewrite_keeps_a_view_and_the_loaded_dataset(tmp_path, supervised):
    p = str(tmp_path / "same.h5samd")
    supervised.save(p)
    back = dv.SAMDataset.load(p)
    x = back.X
    back.X[0, 0] = 5.0
    back.save(p)  # over the file it came from
    assert dv.SAMDataset.load(p).X[0, 0] == 5.0 and x[0, 0] == 5.0


# --- the converter -------------------------------------------------------------------------------------

@pytest.mark.parametrize("pad", [0.0, -1.0, 0.25])
def test_conversion_matches_numpy_and_pooling(tmp_path, pad):
    grids = [(2, 3, 100), (4, 5, 80), (3, 3, 120), (1, 2, 120)]
    paths, datas, scans = [], [], []
    for i, (nl, nc, L) in enumerate(grids):
        p = tmp_path / f"s{i}.h5sam"
        datas.append(scan_file(p, nl, nc, L, seed=i, res=1.5 * (i + 1),
                               names=("healthy", "tumor") if i % 2 else ("healthy", "scar")))
        paths.append(str(p))
        scans.append(dv.SAMScan(str(p)))
    out = str(tmp_path / "all.h5samd")
    ds = dv.SAMDataset.convert_from_paths(paths, out, pad_value=pad)
    expected = reference_x(datas, pad)
    assert ds.X.tobytes() == expected.tobytes()
    pooled = dv.SAMDataset(scans, pad_value=pad)
    assert pooled.X.tobytes() == expected.tobytes()
    np.testing.assert_array_equal(ds.labels.labels, pooled.labels.labels)
    assert ds.dataset_label_names == pooled.dataset_label_names
    assert ds.cube_shapes == pooled.cube_shapes == [(nl, nc) for nl, nc, _ in grids]
    assert ds.scanlens == [L for _, _, L in grids] and ds.cube_resolutions == pooled.cube_resolutions
    assert ds.pad_value == 0.0 and not ds.unsupervised
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (ds.num_samples, 120) and "Z" not in f and "V" not in f
        assert f["cube_shapes"].chunks is None and f["unsupervised"][()] == 0
    assert os.listdir(tmp_path).count("all.h5samd") == 1 and leftovers(tmp_path) == []


def test_conversion_in_many_chunks(tmp_path):
    # Far more rows than one chunk, and inputs that do not end on chunk
    # boundaries: every row must land in its place.
    paths, datas = [], []
    n = 12 if SANITIZED else 40
    for i, (nl, nc, L) in enumerate([(n, 37, 1000), (n, 29, 700), (3, 1, 1000)]):
        p = tmp_path / f"m{i}.h5sam"
        datas.append(scan_file(p, nl, nc, L, seed=i))
        paths.append(str(p))
    out = str(tmp_path / "m.h5samd")
    assert dv.io.convert_h5sam_to_h5samd(paths, out, -2.0) is None
    back = dv.io.read_h5samd(out)
    assert back.X.tobytes() == reference_x(datas, -2.0).tobytes()
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (262, 1000)


def test_io_conversion_equals_convert_from_paths(tmp_path):
    a, b = tmp_path / "a.h5sam", tmp_path / "b.h5sam"
    scan_file(a)
    scan_file(b, 1, 4, 50, seed=1)
    kw = dict(pad_value=3.0, unsupervised=None)
    via_class = dv.SAMDataset.convert_from_paths([str(a), str(b)], str(tmp_path / "c.h5samd"), **kw)
    assert dv.io.convert_h5sam_to_h5samd([str(a), str(b)], str(tmp_path / "d.h5samd"), **kw) is None
    via_io = dv.io.read_h5samd(str(tmp_path / "d.h5samd"))
    assert via_io.X.tobytes() == via_class.X.tobytes()
    assert via_io.labels.labels.tobytes() == via_class.labels.labels.tobytes()
    assert via_io.cube_shapes == via_class.cube_shapes and via_io.scanlens == via_class.scanlens


def test_same_input_twice(tmp_path):
    a = tmp_path / "a.h5sam"
    data = scan_file(a)
    ds = dv.SAMDataset.convert_from_paths([str(a), str(a)], str(tmp_path / "x.h5samd"))
    assert ds.X.tobytes() == reference_x([data, data], 0).tobytes()
    assert list(ds.labels.labels) == [0, 1] * 6


@pytest.mark.parametrize("kinds,unsupervised,flag,error", [
    (["lab"], None, 0, None),
    (["none"], None, 1, None),
    (["none"], True, 1, None),
    (["none"], False, None, supervised_msg(0)),
    (["lab", "none", "lab"], False, None, supervised_msg(1)),
    (["lab", "lab"], True, 1, None),
])
def test_supervised_rule(tmp_path, kinds, unsupervised, flag, error):
    paths = []
    for i, k in enumerate(kinds):
        p = str(tmp_path / f"k{i}.h5sam")
        if k == "lab":
            scan_file(p, seed=i)
        else:  # a file without labels reads as all -1
            h5py_scan_file(p, np.zeros((6, 10), np.int8), {"scanspline": 3, "nlines": 2, "scanlen": 10})
        paths.append(p)
    out = tmp_path / "o.h5samd"
    if error:
        with pytest.raises(ValueError) as e:
            dv.io.convert_h5sam_to_h5samd(paths, str(out), unsupervised=unsupervised)
        assert str(e.value) == error
        assert not out.exists() and leftovers(tmp_path) == []
        return
    dv.io.convert_h5sam_to_h5samd(paths, str(out), unsupervised=unsupervised)
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == flag
        assert f["labels"].shape == (6 * len(kinds),)  # written also when unsupervised
        if kinds == ["none"]:
            assert list(f["labels"][()]) == [-1] * 6
    assert dv.io.read_h5samd(str(out)).unsupervised is bool(flag)


def test_argument_and_extension_errors(tmp_path):
    a = tmp_path / "a.h5sam"
    scan_file(a)
    out = str(tmp_path / "o.h5samd")
    cases = [
        (([], str(tmp_path / "o.H5SAMD")), "Output path must end with .h5samd"),
        (([str(a)], str(tmp_path / "o.H5SAMD")), "Output path must end with .h5samd"),
        (([], out), "At least one input path is required."),
        (([str(a), str(tmp_path / "b.H5SAM")], out), "Input path must be a .h5sam file: " + str(tmp_path / "b.H5SAM")),
        (([str(tmp_path / "missing.h5")], out), "Input path must be a .h5sam file: " + str(tmp_path / "missing.h5")),
    ]
    for args, msg in cases:
        for fn in (dv.io.convert_h5sam_to_h5samd, dv.SAMDataset.convert_from_paths):
            with pytest.raises(ValueError) as e:
                fn(*args)
            assert str(e.value) == msg
    for bad in (dict(input_paths=str(a)), dict(unsupervised=1), dict(output_path=tmp_path / "o.h5samd"),
                dict(input_paths=[a])):
        kw = dict(input_paths=[str(a)], output_path=out)
        kw.update(bad)
        with pytest.raises(TypeError, match=NO_MATCH):
            dv.io.convert_h5sam_to_h5samd(**kw)
    assert sorted(os.listdir(tmp_path)) == ["a.h5sam"]


def test_missing_input_is_reported_as_read_h5sam(tmp_path):
    a = tmp_path / "a.h5sam"
    scan_file(a)
    missing = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as e:
        dv.io.convert_h5sam_to_h5samd([str(a), missing], str(tmp_path / "o.h5samd"))
    assert str(e.value).startswith(f"read_h5sam({missing}): ")
    assert sorted(os.listdir(tmp_path)) == ["a.h5sam"]


def test_failures_leave_an_existing_output_intact(tmp_path, supervised):
    out = tmp_path / "o.h5samd"
    supervised.save(str(out))
    before = out.read_bytes()
    zero = tmp_path / "zero.h5sam"
    h5py_scan_file(zero, np.zeros((6, 0), np.int8), {"scanspline": 3, "nlines": 2, "scanlen": 0}, labels=[0] * 6)
    with pytest.raises(RuntimeError) as e:
        dv.io.convert_h5sam_to_h5samd([str(zero)], str(out))
    assert str(e.value) == (f"convert_h5sam_to_h5samd({out}): the X matrix has no columns (a chunk dimension "
                            f"would be 0)")
    # Damaged samples are found only by the second pass, once the output is
    # being written.
    strings = tmp_path / "strings.h5sam"
    with h5py.File(strings, "w") as f:
        f.create_group("header").attrs.update({"scanspline": 3, "nlines": 2, "scanlen": 2})
        f["data"] = np.array([[b"ab"] * 2] * 6)
        f["labels"] = np.zeros(6, np.int8)
    good = tmp_path / "good.h5sam"
    scan_file(good)
    with pytest.raises(RuntimeError) as e:
        dv.io.convert_h5sam_to_h5samd([str(good), str(strings)], str(out))
    assert str(e.value).startswith(f"read_h5sam({strings}): ")
    unl = tmp_path / "unl.h5sam"
    scan_file(unl, labels="none")
    with pytest.raises(ValueError):
        dv.io.convert_h5sam_to_h5samd([str(unl)], str(out), unsupervised=False)
    assert out.read_bytes() == before and leftovers(tmp_path) == []


def int32_input(path, kind):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        if kind == "grid":
            g.attrs.update({"scanspline": 3, "nlines": 2 ** 31, "scanlen": 4})
            f["data"] = np.zeros((6, 4), np.int8)
        else:
            g.attrs.update({"scanspline": 1, "nlines": 1, "scanlen": 2 ** 31})
            ds = f.create_dataset("data", shape=(1, 2 ** 31), dtype="i1", chunks=(1, 2 ** 20), compression="gzip")
            # Enough incompressible bytes that the declared size is plausible.
            ds[0, :2 ** 20] = np.random.default_rng(0).integers(-128, 128, 2 ** 20, dtype=np.int8)
        f["labels"] = np.zeros(6 if kind == "grid" else 1, np.int8)


@pytest.mark.parametrize("kind,detail", [
    ("grid", "grid shape (2147483648, 3) does not fit in int32"),
    ("cols", "2147483648 samples per A-scan do not fit in int32"),
])
def test_values_beyond_int32_are_refused_before_the_output_exists(tmp_path, kind, detail):
    p = tmp_path / "big.h5sam"
    int32_input(p, kind)
    out = tmp_path / "o.h5samd"
    with pytest.raises(OverflowError) as e:
        dv.io.convert_h5sam_to_h5samd([str(p)], str(out), unsupervised=True)
    assert str(e.value) == f"Input {p}: {detail}"
    assert not out.exists() and leftovers(tmp_path) == []


def test_hostile_input_rows_are_refused(tmp_path):
    # 2**40 rows of nothing and no labels: reading it would build 2**40
    # unlabeled labels.
    p = tmp_path / "rows.h5sam"
    with h5py.File(p, "w") as f:
        f.create_group("header").attrs.update({"scanspline": 1, "nlines": 1, "scanlen": 0})
        f.create_dataset("data", shape=(2 ** 40, 0), dtype="i1")
    with pytest.raises(MemoryError) as e:
        dv.io.convert_h5sam_to_h5samd([str(p)], str(tmp_path / "o.h5samd"))
    assert str(e.value) == f"'data' dataset: declared size of {2 ** 40} bytes exceeds the memory of this machine"


CHANGING = """
import os, sys, time, numpy as np, _duroviz as dv
d, n = sys.argv[1], int(sys.argv[2])
src = os.path.join(d, "in.h5sam")
out = os.path.join(d, "o.h5samd")
try:
    dv.io.convert_h5sam_to_h5samd([src] * n, out, unsupervised=True)
    x = dv.io.read_h5samd(out).X
    assert x.shape[0] in range(6 * n, 12 * n + 1), x.shape
    print("converted")
except RuntimeError as e:
    assert not os.path.exists(out), "output left behind"
    print("refused", str(e).replace(chr(10), " "))
"""

SWAPPER = """
import os, sys, time
d = sys.argv[1]
a, b, target = (os.path.join(d, n) for n in ("a.h5sam", "b.h5sam", "in.h5sam"))
tmp = os.path.join(d, "swap.h5sam")
end = time.time() + float(sys.argv[2])
i = 0
while time.time() < end:
    with open(a if i % 2 else b, "rb") as f:
        raw = f.read()
    with open(tmp, "wb") as f:
        f.write(raw)
    os.replace(tmp, target)
    i += 1
"""


def test_file_changed_between_the_passes(tmp_path):
    # Another process keeps replacing the input by a file of another size
    # while the converter reads it over and over: the conversion must refuse
    # the change cleanly (or, if it saw no change, be consistent), never
    # write outside X or its buffer.
    scan_file(tmp_path / "a.h5sam", 2, 3, 100)
    scan_file(tmp_path / "b.h5sam", 4, 3, 150, seed=1)
    scan_file(tmp_path / "in.h5sam", 2, 3, 100)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(tmp_path), "30"])
    seen = set()
    try:
        for _ in range(10):
            r = subprocess.run([sys.executable, "-c", CHANGING, str(tmp_path), "60"], capture_output=True,
                               text=True, timeout=120)
            assert r.returncode == 0, r.stderr[-3000:]
            seen.add(r.stdout.split()[0])
            if "changed while it was converted" in r.stdout:
                break
    finally:
        swapper.kill()
        swapper.wait()
    assert "changed while it was converted" in r.stdout, seen
    assert leftovers(tmp_path) == []


# --- io: plain parts of .h5sam files --------------------------------------------------------------

def test_read_h5sam_parts(tmp_path):
    scan, data = make_scan()
    scan.starts = [1, 2, 3, 4, 5, 6]
    p = str(tmp_path / "s.H5SAM")
    scan.to_h5sam(p)
    got, header, labels, starts = dv.io.read_h5sam(p)
    assert got.dtype == np.int8 and got.flags.owndata is False and got.flags.writeable
    np.testing.assert_array_equal(got, data)
    assert header == scan.header and isinstance(labels, dv.SAMLabels)
    np.testing.assert_array_equal(labels.labels, scan.labels)
    assert starts.dtype == np.int32 and list(starts) == [1, 2, 3, 4, 5, 6]
    got[0, 0] = 99
    header.nlines = 7
    assert dv.io.read_h5sam(p)[0][0, 0] == data[0, 0]
    scan.starts = None
    scan.to_h5sam(p)
    assert dv.io.read_h5sam(p)[3] is None


def test_read_h5sam_does_not_compare_parts(tmp_path):
    p = str(tmp_path / "mm.h5sam")
    h5py_scan_file(p, np.zeros((10, 5), np.int8), {"scanspline": 4, "nlines": 3, "scanlen": 5}, labels=[0] * 10)
    data, header, _, _ = dv.io.read_h5sam(p)
    assert data.shape == (10, 5) and header.nlines == 3
    with pytest.raises(ValueError) as e:
        dv.SAMScan(p)
    assert str(e.value) == "Data mismatch with header."
    with pytest.raises(ValueError) as e:
        dv.io.read_h5sam(str(tmp_path / "x.h5"))
    assert str(e.value) == "Unsupported file extension for path: " + str(tmp_path / "x.h5")


def test_write_h5sam_parts(tmp_path):
    p = str(tmp_path / "w.h5sam")
    data = np.arange(12, dtype=np.int8).reshape(4, 3)
    data.flags.writeable = False
    header = build_header(2, 2, 3, samplerate=1.0, tzero=0)
    labels = build_labels([0, 1], ["healthy", "x"])  # fewer labels than rows: written as they are
    assert dv.io.write_h5sam(p, data, header, labels) is None
    got, h, l, s = dv.io.read_h5sam(p)
    np.testing.assert_array_equal(got, data)
    assert h == header and list(l.labels) == [0, 1] and s is None
    dv.io.write_h5sam(path=p, data=data.astype(np.int64), header=header, samlabels=labels, starts=(1, -1, 2, 3))
    assert list(dv.io.read_h5sam(p)[3]) == [1, -1, 2, 3]
    q = str(tmp_path / "none.h5sam")
    for kw in (dict(header=None), dict(samlabels=None), dict(data=None), dict(starts=[2 ** 31]),
               dict(data=np.zeros(3, np.int8)), dict(path=tmp_path / "none.h5sam"), dict(header=labels)):
        args = dict(path=q, data=data, header=header, samlabels=labels)
        args.update(kw)
        with pytest.raises(TypeError, match=NO_MATCH):
            dv.io.write_h5sam(**args)
    assert not os.path.exists(q)


IO_SIGNATURES = {
    "read_h5sam": ("read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]", "Read a .h5sam file."),
    "write_h5sam": ("write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, samlabels: "
                    "SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None",
                    "Write an int8 signal array plus header, labels and optional starts to a .h5sam file."),
    "read_h5samd": ("read_h5samd(path: str) -> SAMDataset", "Read a .h5samd file as a :class:`SAMDataset`."),
    "convert_h5sam_to_h5samd": ("convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: "
                                "str, pad_value: float = 0.0, unsupervised: bool | None = None) -> None",
                                "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest "
                                "scan length."),
}


def test_io_submodule():
    assert dv.io.__name__ == "_duroviz.io" and sys.modules["_duroviz.io"] is dv.io
    assert dv.io.__doc__ == "Reading and writing .h5sam / .h5samd files."
    assert [n for n in vars(dv.io) if not n.startswith("_")] == list(IO_SIGNATURES)
    for name, (sig, first) in IO_SIGNATURES.items():
        lines = getattr(dv.io, name).__doc__.splitlines()
        assert lines[0] == sig and lines[2] == first


# --- readers stay inside the file they were given ----------------------------------


def _outside_x(f, tmp_path, how):
    if how == "external_link":
        other = tmp_path / "other.h5"
        with h5py.File(other, "w") as g:
            g["X"] = np.ones((2, 3), np.float32)
        f["X"] = h5py.ExternalLink(str(other), "X")
    elif how == "external_storage":
        raw = tmp_path / "raw.bin"
        raw.write_bytes(np.ones((2, 3), np.float32).tobytes())
        f.create_dataset("X", shape=(2, 3), dtype="f4", external=[(str(raw), 0, 24)])
    else:
        src = tmp_path / "src.h5"
        with h5py.File(src, "w") as g:
            g["X"] = np.ones((2, 3), np.float32)
        layout = h5py.VirtualLayout(shape=(2, 3), dtype="f4")
        layout[:] = h5py.VirtualSource(str(src), "X", shape=(2, 3))
        f.create_virtual_dataset("X", layout)


@pytest.mark.parametrize("how, detail", [
    ("external_link", "'X' is an external link to another file"),
    ("external_storage", "'X' dataset stores its data in external files"),
    ("virtual", "'X' dataset is a virtual dataset"),
])
@pytest.mark.parametrize("reader", ["load", "read"])
def test_dataset_readers_refuse_data_outside_the_file(tmp_path, how, detail, reader):
    p = tmp_path / "outside.h5samd"
    with h5py.File(p, "w") as f:
        _outside_x(f, tmp_path, how)
        f["cube_shapes"] = np.array([[1, 2]], np.int32)
    with pytest.raises(RuntimeError) as e:
        dv.SAMDataset.load(str(p)) if reader == "load" else dv.io.read_h5samd(str(p))
    assert str(e.value).startswith(f"read_h5samd({p}): ")
    assert detail in str(e.value)


def test_dataset_path_that_is_a_named_pipe_is_refused(tmp_path):
    p = tmp_path / "pipe.h5samd"
    os.mkfifo(p)
    code = "import sys, _duroviz as dv\ntry:\n    dv.io.read_h5samd(sys.argv[1])\nexcept RuntimeError as e:\n    print(e)\n"
    r = subprocess.run([sys.executable, "-c", code, str(p)], capture_output=True, text=True, timeout=20)
    assert r.stdout.strip() == f"read_h5samd({p}): not a regular file"


def test_converter_refuses_an_input_whose_samples_lie_outside(tmp_path):
    other = tmp_path / "other.h5"
    with h5py.File(other, "w") as g:
        g["data"] = np.ones((2, 4), np.int8)
    p = tmp_path / "in.h5sam"
    with h5py.File(p, "w") as f:
        f.create_group("header").attrs.update({"scanspline": 2, "nlines": 1, "scanlen": 4})
        f["data"] = h5py.ExternalLink(str(other), "data")
    out = tmp_path / "o.h5samd"
    with pytest.raises(RuntimeError, match="is an external link to another file"):
        dv.io.convert_h5sam_to_h5samd([str(p)], str(out))
    assert not out.exists()

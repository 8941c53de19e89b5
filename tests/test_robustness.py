"""Hostile inputs: caller code that runs during argument conversion, extreme
arguments, inconsistent scans and views held across chained in-place
operations. Every case must end in a clean exception or a sound result."""

import gc

import numpy as np
import pytest

import _duroviz as dv
from conftest import build_header as make_header
from conftest import build_scan, ramp

SAMScan, SAMHeader, SAMLabels = dv.SAMScan, dv.SAMHeader, dv.SAMLabels


def make_scan(nlines=2, cols=3, scanlen=40):
    return build_scan(ramp(nlines * cols, scanlen), nlines, cols)


# --- lists changed by the caller's code while they are converted --------------

class Shrinker:
    """An index object whose conversion empties the list it sits in."""

    def __init__(self, value=0):
        self.target = None
        self.value = value

    def __index__(self):
        if self.target is not None:
            self.target.clear()
            self.target.extend([None])
            gc.collect()
        return self.value


def shrinking_list(head, tail):
    evil = Shrinker()
    items = list(head) + [evil] + list(tail)
    evil.target = items
    return items


def _scan_with_starts(starts):
    s = make_scan(1, 6, 8)
    s.starts = starts
    return s.starts.tolist()


@pytest.mark.parametrize("call, expected", [
    (lambda items: SAMLabels(items, ["healthy", "a"]).labels.tolist(), [0, 0] + [1] * 300),
    (lambda items: SAMLabels([0, 1], ["healthy", "a"]).take(items).labels.tolist(), [0, 0] + [1] * 300),
    (lambda items: SAMLabels.from_dict({"labels": items, "label_names": ["healthy", "a"]}).labels.tolist(),
     [0, 0] + [1] * 300),
    (_scan_with_starts, [0, 0] + [1] * 300),
    (lambda items: SAMScan.from_data(ramp(6, 8), make_header(2, 3, 8), starts=items).starts.tolist(),
     [0, 0] + [1] * 300),
    (lambda items: SAMScan.handler_from_data(ramp(6, 8), make_header(2, 3, 8), starts=items).starts.tolist(),
     [0, 0] + [1] * 300),
], ids=["labels", "take", "from_dict", "starts_setter", "from_data", "handler_from_data"])
def test_list_emptied_during_conversion_is_read_as_it_was(call, expected):
    # Without a snapshot the conversion went on reading the freed item
    # array of the list (a crash or a use after free).
    assert call(shrinking_list([0], [1] * 300)) == expected


def test_label_names_list_is_read_as_it_was():
    class Name(str):
        pass

    names = [Name("healthy"), "a"]
    labels = SAMLabels.from_dict({"labels": [0, 1], "label_names": names})
    assert labels.label_names == ["healthy", "a"]


# --- extreme arguments on a sound scan ---------------------------------------

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("op, exc, text", [
    (lambda s: s.psd(2 ** 64 - 1, 2 ** 64 - 2), ValueError,
     "welch_psd: nperseg cannot be greater than the length of the signals."),
    (lambda s: s.power_spectrogram(3, 2 ** 63), ValueError, "spectrogram_psd: invalid nperseg/noverlap"),
    (lambda s: s._compute_stft(0, 0), ValueError, "stft: invalid nperseg/noverlap"),
    (lambda s: s._downsampled(2 ** 64 - 1, "mean"), ValueError,
     "Downsampling factor cannot be greater than scan length."),
    (lambda s: s._zgate_copy(0.5, -2 ** 63), ValueError, "Length must be a positive integer."),
    (lambda s: s._zgate_copy(-1e-300, 4), ValueError, "Threshold must be between 0.0 and 1.0."),
    (lambda s: s._zgate_copy(INF, 4), ValueError, "Threshold must be between 0.0 and 1.0."),
    (lambda s: s._rectangle_select(-2 ** 63, 2 ** 63 - 1, -2 ** 63, 2 ** 63 - 1), ValueError,
     "Line range out of bounds for nlines=2"),
    (lambda s: s._rotated(-2 ** 31), ValueError, "degrees must be 90, 180, or 270."),
    (lambda s: s._mirrored("x\0"), ValueError, "orientation must be 'x' or 'y'"),
    (lambda s: s._time_range_select(INF, -INF), ValueError, r"Invalid time range [inf, -inf] ns"),
    (lambda s: s[2 ** 62, 2 ** 62], IndexError, "scan index out of range"),
    (lambda s: s.header.time(-2 ** 63, 2 ** 63 - 1), ValueError,
     "cannot create std::vector larger than max_size()"),
])
def test_extreme_arguments_are_refused_cleanly(op, exc, text):
    s = make_scan()
    before = s.data.copy()
    with pytest.raises(exc) as info:
        op(s)
    assert str(info.value) == text
    np.testing.assert_array_equal(s.data, before)
    assert s.shape == (2, 3) and s.scanlen == 40


def test_whole_real_line_selects_every_sample():
    s = make_scan()
    t = s._time_range_select(-INF, INF)
    np.testing.assert_array_equal(t.data, s.data)
    assert t.header.tzero == 100


# --- inconsistent scans through the unchecked setters --------------------------

def _huge_grid(s):
    s.header = make_header(2 ** 62, 2 ** 62, 40)


def _huge_scanlen(s):
    s.header = make_header(2, 3, 2 ** 63 - 1)


def _extreme_starts(s):
    s.starts = [2 ** 31 - 1, -2 ** 31, 0, -1, 1, 5]


@pytest.mark.parametrize("damage", [_huge_grid, _huge_scanlen, _extreme_starts],
                         ids=["huge_grid", "huge_scanlen", "extreme_starts"])
@pytest.mark.parametrize("op", [
    lambda s: s._rotated(90), lambda s: s._mirrored("y"), lambda s: s._rectangle_select(0, 1, 0, 1),
    lambda s: s._downsampled(2, "median"), lambda s: s._zgate_copy(0.1, 4), lambda s: s.image("power"),
    lambda s: s.psd(16, 8), lambda s: s.time(1), lambda s: s[1, 1], lambda s: s.copy(),
], ids=["rotated", "mirrored", "rect", "downsampled", "zgate", "image", "psd", "time", "grid", "copy"])
def test_inconsistent_scans_fail_cleanly_or_work(damage, op):
    s = make_scan()
    damage(s)
    before = s.data.copy()
    try:
        op(s)
    except (ValueError, IndexError, OverflowError, MemoryError):
        pass
    np.testing.assert_array_equal(s.data, before)


# --- chained in-place operations with views held -------------------------------

def test_views_survive_a_chain_of_in_place_operations_and_the_scan():
    nlines, cols, scanlen = 4, 5, 64
    original = ramp(nlines * cols, scanlen)
    s = SAMScan.from_data(original, make_header(nlines, cols, scanlen))
    s.starts = [3] * (nlines * cols)
    data_view, label_view, rows_view, row_view = s.data, s.labels, s[0:3], s[1]

    s._rotate(90)
    s._rectangle_select_ip(0, 3, 1, 4)
    s._downsample(2, "sample")
    s._mirror("y")

    grid = original.reshape(nlines, cols, scanlen)
    expected = np.rot90(grid, k=-1)[0:3, 1:4, ::2][::-1].reshape(9, scanlen // 2)
    np.testing.assert_array_equal(s.data, expected)
    assert s.starts.tolist() == [1] * 9

    freqs, psd = s.psd(16, 8)
    assert psd.shape == (9, 9) and freqs.shape == (9,)
    s._zgate_ip(0.0, 8)
    assert s.scanlen == 8

    np.testing.assert_array_equal(data_view, original)
    np.testing.assert_array_equal(rows_view, original[0:3])
    np.testing.assert_array_equal(row_view, original[1])
    del s
    gc.collect()
    data_view[:] = 1
    label_view[:] = 0
    rows_view[:] = 2
    row_view[:] = 3
    assert int(data_view[0, 0]) == 2 and int(data_view[1, 0]) == 3 and int(data_view[5, 0]) == 1


# --- damaged files --------------------------------------------------------------

_OPEN_DAMAGED = """
import sys
import _duroviz as dv
try:
    dv.SAMScan(sys.argv[1], mmap=sys.argv[2] == "1").load()
except RuntimeError:
    print("refused")
"""


@pytest.mark.xfail(reason="HDF5 1.10 copies a variable-length string of the length its damaged global heap "
                          "claims, without a bound check, and crashes inside the library", strict=False)
@pytest.mark.parametrize("mmap", ["0", "1"])
def test_damaged_string_heap_is_refused_not_a_crash(tmp_path, mmap):
    import os
    import struct
    import subprocess
    import sys

    s = SAMScan.from_data(np.zeros((2, 4), np.int8), make_header(1, 2, 4))
    s.header.mode = "m"
    p = str(tmp_path / "heap.h5sam")
    s.to_h5sam(p)
    with open(p, "rb") as f:
        raw = bytearray(f.read())
    at = raw.find(b"GCOL")
    assert at >= 0
    # First heap object: index, reference count, reserved, then its size.
    struct.pack_into("<Q", raw, at + 24, 0x7200000000000000)
    with open(p, "wb") as f:
        f.write(raw)
    run = subprocess.run([sys.executable, "-c", _OPEN_DAMAGED, p, mmap], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "refused"


def _scan_with_undecodable_name(tmp_path):
    import h5py

    p = str(tmp_path / "names.h5sam")
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 3, "nlines": 1, "scanlen": 2}.items():
            g.attrs[k] = v
        f.create_dataset("data", data=np.zeros((3, 2), np.int8))
        f.create_dataset("labels", data=np.array([0, 1, 2], np.int8))
        f.create_dataset("label_names", data=np.array([b"healthy", b"\xff\xfe", b"ok"]))
    return SAMScan(p)


@pytest.mark.parametrize("op", [
    lambda l: l.to_dict(), lambda l: l.label_names, lambda l: l.class_distribution(), lambda l: l.label_name_val(1),
], ids=["to_dict", "label_names", "class_distribution", "label_name_val"])
def test_undecodable_label_name_raises_the_decoding_error(tmp_path, op):
    s = _scan_with_undecodable_name(tmp_path)
    # to_dict raised a RuntimeError of the binding library instead.
    with pytest.raises(UnicodeDecodeError):
        op(s.samlabels)
    assert s.labels.tolist() == [0, 1, 2]


@pytest.mark.parametrize("chunks", [None, True], ids=["contiguous", "chunked"])
def test_lazy_load_of_a_truncated_file_fails(tmp_path, chunks):
    import os

    import h5py

    p = str(tmp_path / "cut.h5sam")
    data = ramp(600, 50)
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 100, "nlines": 6, "scanlen": 50}.items():
            g.attrs[k] = v
        f.create_dataset("data", data=data, chunks=chunks)
        f.create_dataset("labels", data=np.zeros(600, np.int8))
    s = SAMScan(p, mmap=True)
    with open(p, "r+b") as fh:
        fh.truncate(os.path.getsize(p) // 2)
    with pytest.raises(RuntimeError):
        s.load()
    assert not s.loaded


# --- reference cycles through attributes ---------------------------------------

_CYCLE = """
import gc, sys
import numpy as np
import _duroviz as dv
freed = []
class Scan(dv.SAMScan):
    def __del__(self):
        freed.append(True)
h = dv.SAMHeader(scanspline=3, nlines=1, scanlen=4, samplerate=1.0, tzero=0, resolution=1.0)
s = Scan()
s._assign(dv.SAMScan.from_data(np.zeros((3, 4), np.int8), h))
s.cached = {"self": lambda s: s, "data": lambda s: s.data, "labels": lambda s: s.labels,
            "row": lambda s: s[0]}[sys.argv[1]](s)
del s
gc.collect()
print("freed" if freed else "kept")
"""


def _cycle_freed(kind):
    import os
    import subprocess
    import sys

    # In a child process: an uncollected cycle would also make the binding
    # library report leaked instances at the exit of this one.
    run = subprocess.run([sys.executable, "-c", _CYCLE, kind], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip() == "freed" and "leaked" not in run.stderr


def test_scan_stored_on_itself_is_collected():
    assert _cycle_freed("self")


# --- grid positions built from lists -----------------------------------------------

def test_grid_position_list_cleared_by_its_element_is_refused():
    # The pair caster read the list's items in place while __index__ cleared
    # the list: the wrong A-scan and a use after free.
    s = make_scan(2, 3, 40)
    evil = Shrinker(1)
    pos = [evil, 2]
    evil.target = pos
    with pytest.raises(TypeError):
        s[pos]
    evil = Shrinker(1)
    pos = (evil, 2)
    evil.target = []
    np.testing.assert_array_equal(s[pos], ramp(6, 40)[5])


# --- the header's extra metadata while Python code runs ---------------------------

_EXTRA_LOADS = """
import json
import _duroviz as dv
h = dv.SAMHeader()
h.extra = {"a": "[1]", "b": "[2]", "c": "[3]", "d": "plain"}
real = json.loads
def loads(text):
    h.extra = {"z" * 40 + str(i): i for i in range(50)}
    return real(text)
json.loads = loads
print(sorted(h.extra.items()))
"""

_EXTRA_THREADS = """
import sys, threading
import _duroviz as dv
sys.setswitchinterval(1e-6)
h = dv.SAMHeader()
small = {"k%d" % i: "[%d]" % i for i in range(20)}
large = {"x%03d" % i: "{\\"v\\": %d}" % i for i in range(60)}
stop = False
def writer():
    while not stop:
        h.extra = small
        h.extra = large
t = threading.Thread(target=writer)
t.start()
try:
    for _ in range(300):
        got = h.extra
        assert set(got) in (set(small), set(large)), sorted(got)
        d = h.to_json()
        assert len(d) in (13 + 20, 13 + 60)
        h.json_str()
finally:
    stop = True
    t.join()
print("ok")
"""


def _run_child(code, timeout=120):
    import os
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                          timeout=timeout)


def test_extra_getter_survives_json_loads_replacing_the_map():
    # json.loads assigned extra while the getter walked the map: a crash.
    run = _run_child(_EXTRA_LOADS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[('a', [1]), ('b', [2]), ('c', [3]), ('d', 'plain')]"


def test_extra_read_while_another_thread_assigns_it():
    # A spurious MemoryError and a use after free before.
    run = _run_child(_EXTRA_THREADS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


# --- empty grids with a huge extent ---------------------------------------------------

_EMPTY_GRID = """
import sys
import numpy as np
import _duroviz as dv
lines, cols = int(sys.argv[1]), int(sys.argv[2])
h = dv.SAMHeader(cols, lines, 5, 250.0, 0, 1.0)
s = dv.SAMScan.from_data(np.zeros((0, 5), np.int8), h, samlabels=dv.SAMLabels([0], []))
for op in ("x", "y"):
    s._mirror(op)
    print(s._mirrored(op).shape, s.shape)
for d in (90, 180, 270):
    print(s._rotated(d).shape, s._rotated(d).data.shape)
"""


@pytest.mark.parametrize("lines, cols", [(2**62, 0), (0, 2**62)])
def test_empty_grid_with_huge_extent_finishes(lines, cols):
    # Mirroring looped over 2**62 empty lines with the interpreter lock held.
    import os
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", _EMPTY_GRID, str(lines), str(cols)], capture_output=True,
                         text=True, env=dict(os.environ), timeout=60)
    assert run.returncode == 0, run.stderr
    same, swapped = (lines, cols), (cols, lines)
    assert run.stdout.split("\n")[:5] == ["%s %s" % (same, same)] * 2 + [
        "%s (0, 5)" % (swapped,), "%s (0, 5)" % (same,), "%s (0, 5)" % (swapped,)]


# --- the caller's code running while arguments convert ----------------------------------

# Each case runs in a child: before the fix they read freed memory (a crash,
# garbage, or a sanitizer report). A number's __float__ or __index__, or a
# sequence's items, resize the array argument (numpy frees the old buffer
# with refcheck=False) or drop the caller's scans; every array is borrowed
# only after the other arguments converted, and the scans are held.
_CONVERSION_CHILD = """
import gc, os, sys, tempfile
import numpy as np
import _duroviz as dv
P, U = dv.preprocessing, dv.utils

case = sys.argv[1]
data = np.arange(4 * 8, dtype=np.float32).reshape(4, 8) % 5

class Grow:
    # Frees the buffer of `arr` (numpy moves it to grow it) and then gives `value`.
    def __init__(self, arr, value, shape=(64, 64)):
        self.arr, self.value, self.shape = arr, value, shape
    def _grow(self):
        self.arr.resize(self.shape, refcheck=False)
        self.arr[...] = np.arange(self.arr.size).reshape(self.shape) % 7
        return self.value
    def __float__(self):
        return float(self._grow())
    def __index__(self):
        return int(self._grow())

def same(got, ref):
    return got.dtype == ref.dtype and got.shape == ref.shape and got.tobytes() == ref.tobytes()

def filtered(fn, args, plain):
    # fn with the growing argument against fn on a fresh copy of the grown array.
    got = fn(data, *args)
    return same(got, fn(data.copy(), *plain))

if case == "lp":
    print(filtered(P.lp, (Grow(data, 10.0), 100.0), (10.0, 100.0)))
elif case == "bp":
    print(filtered(P.bp, (5.0, Grow(data, 20.0), 100.0), (5.0, 20.0, 100.0)))
elif case == "medfilt":
    print(filtered(P.medfilt, (Grow(data, 3),), (3,)))
elif case == "savgol":
    print(filtered(P.savgol, (Grow(data, 5), 2), (5, 2)))
elif case == "gate":
    print(filtered(P.gate, (1, Grow(data, 6)), (1, 6)))
elif case == "moving_average":
    print(filtered(P.moving_average, (Grow(data, 3),), (3,)))
elif case == "spectral_entropy":
    print(filtered(U.spectral_entropy, (Grow(data, 2.0),), (2.0,)))
elif case == "spectral_energy_ratio":
    freqs = np.arange(64, dtype=np.float32)
    got = U.spectral_energy_ratio(freqs, data, Grow(data, 10.0))
    print(same(got, U.spectral_energy_ratio(freqs, data.copy(), 10.0)))
elif case == "fft_spec":
    sig = np.arange(16, dtype=np.float32)
    got = U.fft_spec(sig, Grow(sig, 0.5, (4096,)))
    ref = U.fft_spec(sig.copy(), 0.5)
    print(same(got[0], ref[0]) and same(got[1], ref[1]))
elif case == "lp_1d":
    # The array is no longer two-dimensional once the scalar converted.
    try:
        P.lp(data, Grow(data, 10.0, (3,)), 100.0)
        print("accepted")
    except TypeError:
        print(True)
elif case == "from_data":
    # The start indices convert after the samples: the samples as they are
    # then no longer match the header.
    d = np.zeros((2, 8), np.int8)
    h = dv.SAMHeader(2, 1, 8, 250.0, 0, 1.0)
    try:
        dv.SAMScan.from_data(d, h, starts=[0, Grow(d, 0, (512, 8))])
        print("accepted")
    except ValueError as e:
        print(str(e) == "Data mismatch with header.")
elif case == "write_h5sam":
    d = np.zeros((2, 8), np.int8)
    h = dv.SAMHeader(2, 1, 8, 250.0, 0, 1.0)
    path = os.path.join(tempfile.mkdtemp(), "a.h5sam")
    dv.io.write_h5sam(path, d, h, dv.SAMLabels([0, 0], []), [0, Grow(d, 0, (512, 8))])
    back = dv.io.read_h5sam(path)[0]
    print(same(back, d))
elif case in ("lazy_sequence", "pad_clears_list"):
    def scan(seed):
        x = np.random.default_rng(seed).integers(-128, 128, size=(6, 50 + seed), dtype=np.int8)
        return dv.SAMScan.from_data(x, dv.SAMHeader(3, 2, 50 + seed, 250.0, 0, 1.0),
                                    samlabels=dv.SAMLabels(np.arange(6) % 2, ["healthy", "t"]))
    ref = dv.SAMDataset([scan(0), scan(1), scan(2)], -1.0).X
    if case == "lazy_sequence":
        class Made:
            # Every item is made on demand; only the call holds it.
            def __len__(self):
                return 3
            def __getitem__(self, i):
                if i >= 3:
                    raise IndexError(i)
                return scan(i)
        ds = dv.SAMDataset(Made(), -1.0)
    else:
        scans = [scan(0), scan(1), scan(2)]
        class Pad:
            def __float__(self):
                scans.clear()
                gc.collect()
                junk = [np.full((6, 60), 55, np.int8) for _ in range(50)]
                return -1.0
        ds = dv.SAMDataset(scans, Pad())
    print(same(ds.X, ref) and ds.labels.labels.tolist() == (np.arange(18) % 2).tolist())
"""


@pytest.mark.parametrize("case", ["lp", "bp", "medfilt", "savgol", "gate", "moving_average", "spectral_entropy",
                                  "spectral_energy_ratio", "fft_spec", "lp_1d", "from_data", "write_h5sam",
                                  "lazy_sequence", "pad_clears_list"])
def test_arguments_converting_with_the_callers_code_read_no_freed_memory(case):
    import os
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", _CONVERSION_CHILD, case], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.strip() == "True", run.stdout + run.stderr[-2000:]


# --- files whose damage or size only the library sees ------------------------------------------------

def _small_scan():
    return build_scan(ramp(6, 10), 3, 2, labels=[0, 1, 0, 1, 0, 1], names=["healthy", "x"], starts=[0] * 6)


def _root_entries(raw):
    """Offsets of the name fields of the root symbol-table node's entries
    (node: signature, version, reserved byte, 2-byte count; entries of 40
    bytes that begin with the 8-byte offset of their name in the heap)."""
    import struct

    node = raw.find(b"SNOD")
    assert node > 0
    count = struct.unpack_from("<H", raw, node + 6)[0]
    return [node + 8 + 40 * k for k in range(count)]


def _nameless(raw, entries):
    import struct

    b = bytearray(raw)
    for e in entries:
        struct.pack_into("<Q", b, e, 0)
    return bytes(b)


def _convert(p):
    out = p.parent / "out.h5samd"
    dv.io.convert_h5sam_to_h5samd([str(p)], str(out), unsupervised=True)


ROOT_READERS = [
    ("h5samd", "load", lambda p: dv.SAMDataset.load(str(p)), "read_h5samd"),
    ("h5samd", "io", lambda p: dv.io.read_h5samd(str(p)), "read_h5samd"),
    ("h5sam", "eager", lambda p: dv.SAMScan(str(p)), "read_h5sam"),
    ("h5sam", "lazy", lambda p: dv.SAMScan(str(p), True).load(), "read_h5sam_lazy"),
    ("h5sam", "io", lambda p: dv.io.read_h5sam(str(p)), "read_h5sam"),
    ("h5sam", "convert", _convert, "read_h5sam"),
]


@pytest.mark.parametrize("fmt,name,read,op", ROOT_READERS, ids=[f"{r[0]}-{r[1]}" for r in ROOT_READERS])
def test_root_group_with_lost_names_is_refused(tmp_path, fmt, name, read, op):
    # Names lost from the root's entries: the lookup of a member finds
    # nothing without an error, the listing shows nameless links. No member
    # may then count as absent (a dataset without X, labels or cubes).
    good = tmp_path / f"good.{fmt}"
    if fmt == "h5samd":
        dv.SAMDataset([_small_scan()]).save(str(good))
    else:
        _small_scan().to_h5sam(str(good))
    raw = good.read_bytes()
    read(good)
    entries = _root_entries(raw)
    assert len(entries) == (7 if fmt == "h5samd" else 5)
    bad = tmp_path / f"bad.{fmt}"
    for damaged in [entries] + [[e] for e in entries]:
        bad.write_bytes(_nameless(raw, damaged))
        with pytest.raises(RuntimeError) as e:
            read(bad)
        text = str(e.value)
        assert text.startswith(f"{op}({bad}): ") and text.endswith("(the group is damaged)"), text


WRITE_UNDER_FILE_SIZE_LIMIT = """
import resource, signal, sys, numpy as np, _duroviz as dv
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
d = np.random.default_rng(1).integers(-128, 128, size=(200, 1000), dtype=np.int8)
s = dv.SAMScan.from_data(d, dv.SAMHeader(200, 1, 1000, 1.0, 0, 1.0))
out, src = sys.argv[1], sys.argv[2]
s.to_h5sam(src)
writers = {
    "save": (lambda: dv.SAMDataset([s], unsupervised=True).save(out + ".h5samd"), "write_h5samd"),
    "to_h5sam": (lambda: s.to_h5sam(out + ".h5sam"), "write_h5sam"),
    "io.write_h5sam": (lambda: dv.io.write_h5sam(out + ".h5sam", s.data, s.header, s.samlabels), "write_h5sam"),
    "convert": (lambda: dv.io.convert_h5sam_to_h5samd([src], out + ".h5samd"), "convert_h5sam_to_h5samd"),
}
for limit in (0, 100, 5000, 60000):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    for name, (write, op) in writers.items():
        try:
            write()
        except RuntimeError as e:
            text = str(e)
            ext = ".h5sam" if op == "write_h5sam" else ".h5samd"
            assert text.startswith(op + "(" + out + ext + "): "), text
            assert "File too large" in text, text
            print(name, limit, "named the cause")
        else:
            print(name, limit, "was written")
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def test_write_errors_name_the_system_cause(tmp_path):
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", WRITE_UNDER_FILE_SIZE_LIMIT, str(tmp_path / "out"),
                          str(tmp_path / "src.h5sam")], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 16 and all(line.endswith("named the cause") for line in lines), run.stdout
    # The cause is in the exception; the library itself was never told of
    # the failure (its state stays sound), so it printed no dump.
    assert "HDF5-DIAG" not in run.stderr


def test_read_errors_name_the_library_cause(tmp_path, capfd):
    p = tmp_path / "s.h5sam"
    with open(p, "wb"):
        pass
    with pytest.raises(RuntimeError) as e:
        dv.SAMScan(str(p))
    assert str(e.value).startswith(f"read_h5sam({p}): H5Fopen failed: ") and len(str(e.value)) > len(
        f"read_h5sam({p}): H5Fopen failed: ")
    assert "HDF5-DIAG" in capfd.readouterr().err
    # Our own checks get no library text appended.
    p2 = tmp_path / "s.h5samd"
    import h5py

    with h5py.File(p2, "w") as f:
        f["X"] = np.zeros(3, np.float32)
    with pytest.raises(RuntimeError) as e:
        dv.SAMDataset.load(str(p2))
    assert str(e.value) == "expected a 2-D dataset"
    assert "HDF5-DIAG" not in capfd.readouterr().err


MEMORY_BOUND_BY_ADDRESS_SPACE = """
import json, resource, sys, numpy as np, _duroviz as dv
warm, big_scan, big_set, small_scan, small_set, out = sys.argv[1:7]
dv.SAMScan(warm).image("max")  # the libraries' first use maps what they need
used = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
readers = {
    "eager": lambda p: dv.SAMScan(p).data,
    "lazy": lambda p: dv.SAMScan(p, True).data,
    "io.read_h5sam": lambda p: dv.io.read_h5sam(p)[0],
    "convert": lambda p: dv.io.convert_h5sam_to_h5samd([p], out, unsupervised=True),
    "load": lambda p: dv.SAMDataset.load(p).X,
    "io.read_h5samd": lambda p: dv.io.read_h5samd(p).X,
}
result = {}
for name, read in readers.items():
    big, small = (big_set, small_set) if name in ("load", "io.read_h5samd") else (big_scan, small_scan)
    try:
        read(big)
        result[name] = ["read"]
    except MemoryError as e:
        result[name] = [str(e)]
    got = read(small)
    # The converter's output (1 GiB of float) is checked by the parent.
    result[name].append(got is None or bool(got.size == (256 << 20) // got.itemsize and (got == 7).all()))
print(json.dumps(result))
"""


@pytest.mark.skip_sanitized(reason="an address-space limit leaves the sanitizer runtime no room for its shadow")
def test_declared_size_beyond_the_room_left_is_refused(tmp_path):
    # The address-space limit leaves 1 GiB beyond what the process has
    # mapped: a file declaring 1.25 GiB (less than the limit itself, and
    # less than the machine's memory) is refused before any allocation,
    # while one declaring 256 MiB reads as its fill value.
    import json
    import subprocess
    import sys

    import h5py

    big_bytes, small_bytes = 5 << 28, 1 << 28
    paths = {}
    for key, nbytes in (("big", big_bytes), ("small", small_bytes)):
        scan = tmp_path / f"{key}.h5sam"
        rows = nbytes // 4096
        with h5py.File(scan, "w") as f:
            g = f.create_group("header")
            for k, v in dict(scanspline=rows, nlines=1, scanlen=4096, samplerate=1.0, tzero=0).items():
                g.attrs[k] = v
            f.create_dataset("data", shape=(rows, 4096), dtype="i1", chunks=(256, 4096), fillvalue=7)
        dataset = tmp_path / f"{key}.h5samd"
        with h5py.File(dataset, "w") as f:
            f.create_dataset("X", shape=(nbytes // 4 // 4096, 4096), dtype="f4", chunks=(64, 4096), fillvalue=7)
        paths[key] = (str(scan), str(dataset))
    warm = tmp_path / "warm.h5sam"
    build_scan(ramp(6, 10), 2, 3).to_h5sam(str(warm))
    args = [str(warm), *paths["big"], *paths["small"], str(tmp_path / "out.h5samd")]
    run = subprocess.run([sys.executable, "-c", MEMORY_BOUND_BY_ADDRESS_SPACE, *args], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    result = json.loads(run.stdout)
    scan_msg = f"'data' dataset: declared size of {big_bytes} bytes exceeds the memory of this machine"
    set_msg = f"'X' dataset: declared size of {big_bytes} bytes exceeds the memory of this machine"
    assert len(result) == 6
    for name, (big, small_ok) in result.items():
        assert big == (set_msg if name in ("load", "io.read_h5samd") else scan_msg), (name, big)
        assert small_ok, name
    with h5py.File(tmp_path / "out.h5samd", "r") as f:
        x = f["X"]
        assert x.shape == (small_bytes // 4096, 4096)
        assert (x[:2] == 7).all() and (x[-2:] == 7).all()

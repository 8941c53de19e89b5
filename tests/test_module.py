import pathlib

import numpy as np
import pytest

import _duroviz as dv

SAMHeader = dv.SAMHeader

INT_FIELDS = ["scanspline", "nlines", "scanlen", "tzero", "downsample_factor"]
DOUBLE_FIELDS = ["samplerate", "resolution"]
BOOL_FIELDS = ["interpolated", "quality"]
STR_FIELDS = ["mode", "transducer_in", "transducer_through", "cellid"]

NO_MATCH = "incompatible function arguments. The following argument types are supported:"


class IntSub(int):
    pass


class StrSub(str):
    pass


class Indexable:
    def __index__(self):
        return 42


class Floatable:
    def __float__(self):
        return 0.25


def test_module_docstring():
    assert dv.__doc__ == "tavrino: C++ (zozavivuzo) backend for SAM data processing"


def test_header_class_registered_first():
    public = [n for n in vars(dv) if not n.startswith("_")]
    assert public[0] == "SAMHeader"


# --- argument rules on the header's members --------------------------------

@pytest.mark.parametrize("field", INT_FIELDS)
@pytest.mark.parametrize("value,stored", [
    (5, 5), (-3, -3), (2 ** 63 - 1, 2 ** 63 - 1), (-(2 ** 63), -(2 ** 63)),
    (np.int64(-7), -7), (np.int8(7), 7), (np.uint64(2 ** 63 - 1), 2 ** 63 - 1),
    (True, 1), (False, 0), (IntSub(4), 4), (Indexable(), 42),
])
def test_int64_accepts(field, value, stored):
    h = SAMHeader()
    setattr(h, field, value)
    got = getattr(h, field)
    assert got == stored and type(got) is int


@pytest.mark.parametrize("field", INT_FIELDS)
@pytest.mark.parametrize("value", [2.5, 1.0, np.float64(1.0), "1", b"1", None, 2 ** 63, -(2 ** 63) - 1,
                                   np.uint64(2 ** 63), [1]])
def test_int64_refuses(field, value):
    h = SAMHeader(**{f: 11 for f in INT_FIELDS}, samplerate=1.0, resolution=1.0)
    with pytest.raises(TypeError, match=NO_MATCH):
        setattr(h, field, value)
    assert getattr(h, field) == 11


@pytest.mark.parametrize("field", BOOL_FIELDS)
@pytest.mark.parametrize("value", [True, False])
def test_bool_accepts(field, value):
    h = SAMHeader()
    setattr(h, field, value)
    assert getattr(h, field) is value


@pytest.mark.parametrize("field", BOOL_FIELDS)
@pytest.mark.parametrize("value", [0, 1, np.bool_(True), None, "True", 1.0])
def test_bool_refuses(field, value):
    h = SAMHeader()
    before = getattr(h, field)
    with pytest.raises(TypeError, match=NO_MATCH):
        setattr(h, field, value)
    assert getattr(h, field) is before


@pytest.mark.parametrize("field", STR_FIELDS)
@pytest.mark.parametrize("value", ["x", "", "ü-\u4e2d", StrSub("sub"), "a\x00b"])
def test_str_accepts(field, value):
    h = SAMHeader()
    setattr(h, field, value)
    got = getattr(h, field)
    assert got == value and type(got) is str


@pytest.mark.parametrize("field", STR_FIELDS)
@pytest.mark.parametrize("value", [b"x", pathlib.Path("x"), None, 5, "\ud800"])
def test_str_refuses(field, value):
    h = SAMHeader()
    setattr(h, field, "keep")
    with pytest.raises(TypeError, match=NO_MATCH):
        setattr(h, field, value)
    assert getattr(h, field) == "keep"


@pytest.mark.parametrize("field", DOUBLE_FIELDS)
@pytest.mark.parametrize("value,stored", [
    (2.5, 2.5), (250, 250.0), (True, 1.0), (np.float32(0.1), float(np.float32(0.1))), (np.int64(3), 3.0),
    (Floatable(), 0.25), (Indexable(), 42.0), (float("-inf"), float("-inf")),
])
def test_double_accepts(field, value, stored):
    h = SAMHeader()
    setattr(h, field, value)
    got = getattr(h, field)
    assert got == stored and type(got) is float


@pytest.mark.parametrize("field", DOUBLE_FIELDS)
@pytest.mark.parametrize("value", ["1.0", None, b"1", 2 ** 1024, [1.0]])
def test_double_refuses(field, value):
    h = SAMHeader(1, 1, 1, 7.5, 0, 7.5)
    with pytest.raises(TypeError, match=NO_MATCH):
        setattr(h, field, value)
    assert getattr(h, field) == 7.5


REQUIRED = (8, 4, 100, 250.0, 0, 10.0)


@pytest.mark.parametrize("args,kwargs", [
    ((8, 4, 100, 250, 0, 10), {}),
    ((np.int64(8), np.int32(4), 100, np.float32(250.0), 0, 10), {}),
    (REQUIRED, {"extra": None}),
    ((), dict(zip(["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution"], REQUIRED))),
    (REQUIRED[:3], {"tzero": 0, "resolution": 10.0, "samplerate": 250.0}),
])
def test_constructor_accepts(args, kwargs):
    h = SAMHeader(*args, **kwargs)
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == REQUIRED


@pytest.mark.parametrize("args,kwargs", [
    ((8.0, 4, 100, 250.0, 0, 10.0), {}),
    (REQUIRED[:5], {}),
    (REQUIRED, {"interpolated": 1}),
    (REQUIRED, {"quality": None}),
    (REQUIRED, {"mode": b""}),
    (REQUIRED, {"cellid": None}),
    (REQUIRED, {"downsample_factor": 2 ** 63}),
    (REQUIRED, {"colour": "red"}),
    (REQUIRED, {"scanspline": 8}),
    ((None,) + REQUIRED[1:], {}),
    (REQUIRED + (False, True, "", "", "", "", 1, None, "extra positional"), {}),
    ((8, 4, 100, "250", 0, 10.0), {}),
])
def test_constructor_refuses(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): " + NO_MATCH) as info:
        SAMHeader(*args, **kwargs)
    assert "Invoked with types: " in str(info.value)


def test_body_failure_is_not_retried_as_other_overload():
    with pytest.raises(ValueError, match="^cannot convert value to JSON$"):
        SAMHeader(*REQUIRED, extra={"k": None})


@pytest.mark.parametrize("kwargs", [{"start": np.int64(1)}, {"start": True}, {"end": np.int16(3)},
                                    {"start": IntSub(1), "end": Indexable()}])
def test_time_converts_index_like(kwargs):
    h = SAMHeader(1, 1, 5, 250.0, 100, 1.0)
    start = int(kwargs.get("start", 0))
    end = int(kwargs.get("end", -1))
    assert h.time(**kwargs).tolist() == h.time(start, end).tolist()


@pytest.mark.parametrize("args,kwargs", [
    ((1.0,), {}), ((None,), {}), ((0, None), {}), ((2 ** 63,), {}), ((0, -(2 ** 63) - 1), {}),
    ((), {"begin": 0}), ((0,), {"start": 0}), ((0, 1, 2), {}), (("0",), {}),
])
def test_time_refuses(args, kwargs):
    h = SAMHeader(1, 1, 5, 250.0, 100, 1.0)
    with pytest.raises(TypeError, match=r"^time\(\): " + NO_MATCH):
        h.time(*args, **kwargs)


@pytest.mark.parametrize("kw", ["other", "arg", "value"])
def test_eq_parameter_is_positional_only(kw):
    h = SAMHeader()
    with pytest.raises(TypeError, match=r"^__eq__\(\): " + NO_MATCH):
        h.__eq__(**{kw: h})


def test_eq_accepts_none_positionally():
    assert SAMHeader().__eq__(None) is False


@pytest.mark.parametrize("name,args", [("copy", (5,)), ("json_str", (None,)), ("to_json", ("x",)),
                                       ("time", (object(),)), ("__hash__", (1.0,))])
def test_self_is_never_converted(name, args):
    with pytest.raises(TypeError, match=NO_MATCH):
        getattr(SAMHeader, name)(*args)


@pytest.mark.parametrize("name", ["copy", "json_str", "to_json", "__str__", "__hash__"])
def test_no_argument_members_refuse_arguments(name):
    with pytest.raises(TypeError, match=NO_MATCH):
        getattr(SAMHeader(), name)(1)


def test_defaults_are_stable_across_calls():
    a = SAMHeader(*REQUIRED)
    a.mode = "changed"
    b = SAMHeader(*REQUIRED)
    assert b.mode == "" and b.quality is True and b.downsample_factor == 1 and b.extra == {}


# --- translation of failures -----------------------------------------------

def test_invalid_argument_becomes_value_error():
    h = SAMHeader()
    with pytest.raises(ValueError) as info:
        h.extra = {"k": (1,)}
    assert type(info.value) is ValueError and str(info.value) == "cannot convert value to JSON"


def test_length_error_becomes_value_error():
    with pytest.raises(ValueError) as info:
        SAMHeader().time(0, 2 ** 62)
    assert type(info.value) is ValueError
    assert str(info.value) == "cannot create std::vector larger than max_size()"


@pytest.mark.skip_sanitized(reason="the sanitizer allocator aborts on impossible allocation sizes")
def test_bad_alloc_becomes_memory_error():
    # passes the length check; the allocation fails at once, nothing is touched
    with pytest.raises(MemoryError):
        SAMHeader().time(0, 2 ** 60 - 1)


@pytest.mark.parametrize("extra", [5, [], "x", {1: 1}, {"k": 2 ** 64}])
def test_bad_cast_becomes_runtime_error(extra):
    with pytest.raises(RuntimeError) as info:
        SAMHeader(*REQUIRED, extra=extra)
    assert type(info.value) is RuntimeError and str(info.value) == "std::bad_cast"


def test_python_errors_pass_unchanged():
    class Bad:
        pass

    with pytest.raises(TypeError, match="^Object of type Bad is not JSON serializable$"):
        SAMHeader().extra = {"k": [Bad()]}
    with pytest.raises(UnicodeEncodeError):
        SAMHeader().extra = {"\udc80": 1}


# --- messages that quote the caller's text --------------------------------------

def _labelled_scan():
    x = np.zeros((2, 4), np.int8)
    return dv.SAMScan.from_data(x, SAMHeader(2, 1, 4, 250.0, 0, 1.0), samlabels=dv.SAMLabels([0, 1], ["healthy", "t"]))


def _write_with_extra_key(tmp_path):
    s = _labelled_scan()
    s.header.extra = {"\0k": 1}
    path = str(tmp_path / "a.h5sam")
    dv.io.write_h5sam(path, s.data, s.header, s.samlabels)
    return path


# (call, exception, fixed text, quoted text); the quoted text follows the
# fixed one whole, NUL bytes included.
QUOTED = [
    (lambda p: dv.preprocessing.normalize(np.ones((2, 3), np.float32), "max\0zscore"), ValueError,
     "Unknown normalization mode: ", "max\0zscore"),
    (lambda p: dv.SAMDataset([_labelled_scan()])._preprocess("gate\0"), ValueError,
     "Unknown preprocess strategy: ", "gate\0"),
    (lambda p: _labelled_scan().image("max\0ü"), ValueError, "Unsupported image type: ", "max\0ü"),
    (lambda p: dv.SAMLabels([0, 1, 2], ["healthy", "ü\0a", "ü\0a"]).verify_integrity(), ValueError,
     "Duplicate label name found: ", "ü\0a"),
    (lambda p: dv.SAMDataset([_labelled_scan()])._relabel({"t\0x": 0}), IndexError, "Label name not found: ", "t\0x"),
    (lambda p: dv.SAMScan.from_file("a\0b.txt"), ValueError, "File format not supported: ", "a\0b.txt"),
    (lambda p: dv.io.read_h5sam("a\0b.txt"), ValueError, "Unsupported file extension for path: ", "a\0b.txt"),
    (lambda p: dv.io.convert_h5sam_to_h5samd(["a\0b.txt"], "o.h5samd"), ValueError,
     "Input path must be a .h5sam file: ", "a\0b.txt"),
]


@pytest.mark.parametrize("call, exc, fixed, quoted", QUOTED,
                         ids=["normalize", "_preprocess", "image", "verify_integrity", "_relabel", "from_file",
                              "read_h5sam", "convert_h5sam_to_h5samd"])
def test_messages_keep_the_whole_quoted_text(tmp_path, call, exc, fixed, quoted):
    with pytest.raises(exc) as info:
        call(tmp_path)
    assert type(info.value) is exc and str(info.value) == fixed + quoted


def test_key_error_of_relabel_keeps_the_whole_name():
    with pytest.raises(KeyError) as info:
        dv.SAMLabels([0, 1], ["healthy", "t"]).relabel({"t\0x": 0})
    assert info.value.args == ("Label name not found: t\0x",)


def test_extra_key_message_keeps_the_whole_key(tmp_path):
    with pytest.raises(RuntimeError) as info:
        _write_with_extra_key(tmp_path)
    path = str(tmp_path / "a.h5sam")
    assert str(info.value) == "write_h5sam(" + path + "): extra key '\0k' gives an empty attribute name"


# --- arrays that numpy converts ----------------------------------------------------

class ArraySub(np.ndarray):
    pass


# Other forms of an array, each converted by numpy to the declared dtype in C
# order; the values (small integers) survive every dtype exactly.
ARRAY_FORMS = {
    "subclass-float64": lambda a: a.astype(np.float64).view(ArraySub),
    "subclass-int16": lambda a: a.astype(np.int16).view(ArraySub),
    "subclass-fortran": lambda a: np.asfortranarray(a).view(ArraySub),
    "subclass-big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")).view(ArraySub),
    "subclass-strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2].view(ArraySub),
    "subclass-misaligned": lambda a: np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1).reshape(a.shape)
                                     .view(ArraySub),
    "memoryview-misaligned": lambda a: memoryview(np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1)
                                                  .reshape(a.shape)),
    "memoryview-float64": lambda a: memoryview(a.astype(np.float64)),
    "memoryview-fortran": lambda a: memoryview(np.asfortranarray(a)),
    "memoryview-int16": lambda a: memoryview(a.astype(np.int16)),
}

_SIG = (np.arange(4 * 16).reshape(4, 16) % 9 - 4).astype(np.float32)
_FREQS = np.arange(16, dtype=np.float32)
_SAMPLES = (np.arange(2 * 8).reshape(2, 8) % 11 - 5).astype(np.int8)


def _scan_of(samples):
    return dv.SAMScan.from_data(samples, SAMHeader(2, 1, 8, 250.0, 0, 1.0)).data


def _written(samples, tmp_path):
    path = str(tmp_path / "w.h5sam")
    dv.io.write_h5sam(path, samples, SAMHeader(2, 1, 8, 250.0, 0, 1.0), dv.SAMLabels([0, 0], []))
    return dv.io.read_h5sam(path)[0]


def _z_set(m):
    ds = dv.SAMDataset([dv.SAMScan.from_data(_SAMPLES, SAMHeader(2, 1, 8, 250.0, 0, 1.0))])
    ds.Z = m
    return ds.Z.copy()


def _labels_set(values):
    s = dv.SAMScan.from_data(_SAMPLES, SAMHeader(2, 1, 8, 250.0, 0, 1.0))
    s.set_labels(values, ["healthy", "a"])
    return s.labels.copy()


P, U = dv.preprocessing, dv.utils
# (array, call): every array argument of the submodules and members.
ARRAY_CALLS = {
    "lp": (_SIG, lambda a, t: P.lp(a, 10.0, 100.0)),
    "bp": (_SIG, lambda a, t: P.bp(a, 5.0, 20.0, 100.0)),
    "normalize": (_SIG, lambda a, t: P.normalize(a, "zscore")),
    "savgol": (_SIG, lambda a, t: P.savgol(a, 5, 2)),
    "medfilt": (_SIG, lambda a, t: P.medfilt(a, 3)),
    "gate": (_SIG, lambda a, t: P.gate(a, 2, 9)),
    "detrend": (_SIG, lambda a, t: P.detrend(a)),
    "envelope": (_SIG, lambda a, t: P.envelope(a)),
    "moving_average": (_SIG, lambda a, t: P.moving_average(a, 3)),
    "kurt": (_SIG, lambda a, t: U.kurt(a)),
    "spectral_entropy": (_SIG, lambda a, t: U.spectral_entropy(np.abs(a), 2.0)),
    "spectral_flatness": (_SIG, lambda a, t: U.spectral_flatness(np.abs(a))),
    "spectral_centroid-psd": (_SIG, lambda a, t: U.spectral_centroid(_FREQS, a)),
    "spectral_centroid-freqs": (_FREQS, lambda a, t: U.spectral_centroid(a, _SIG)),
    "spectral_energy_ratio-psd": (_SIG, lambda a, t: U.spectral_energy_ratio(_FREQS, a, 5.0)),
    "spectral_energy_ratio-freqs": (_FREQS, lambda a, t: U.spectral_energy_ratio(a, _SIG, 5.0)),
    "fft_spec": (_FREQS, lambda a, t: U.fft_spec(a, 0.5)[0]),
    "SAMDataset.Z": (_SIG, lambda a, t: _z_set(a)),
    "SAMScan.from_data": (_SAMPLES, lambda a, t: _scan_of(a)),
    "io.write_h5sam": (_SAMPLES, _written),
    "SAMScan.set_labels": (np.array([0, 1], np.int8), lambda a, t: _labels_set(a)),
}


@pytest.mark.parametrize("form", list(ARRAY_FORMS))
@pytest.mark.parametrize("call", list(ARRAY_CALLS))
def test_arrays_that_numpy_converts_are_converted(tmp_path, call, form):
    base, fn = ARRAY_CALLS[call]
    other = ARRAY_FORMS[form](base)
    got, ref = fn(other, tmp_path), fn(base, tmp_path)
    assert got.dtype == ref.dtype and got.shape == ref.shape and got.tobytes() == ref.tobytes()


@pytest.mark.parametrize("refused", [
    _SIG.astype(np.complex64),                 # the imaginary part would be lost
    _SIG.astype(np.complex128).view(ArraySub),
    _SIG.astype(object),
    _SIG.astype("U3"),
    _SIG.tolist(),                             # no array interface
    memoryview(_FREQS),                        # one dimension for two
    _SIG[None].view(ArraySub),                 # three dimensions for two
], ids=["complex", "complex-subclass", "object", "str", "list", "memoryview-1d", "subclass-3d"])
def test_arrays_numpy_cannot_convert_faithfully_are_refused(refused):
    with pytest.raises(TypeError, match=NO_MATCH):
        P.lp(refused, 10.0, 100.0)


# --- processes forked after a parallel loop -------------------------------------

_FORK_CHILD = r"""
import multiprocessing as mp
import numpy as np
import _duroviz as dv

def work(seed):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(64 * 32, 300), dtype=np.int8)
    h = dv.SAMHeader(scanspline=32, nlines=64, scanlen=300, samplerate=250.0, tzero=0, resolution=1.0)
    s = dv.SAMScan.from_data(data, h)
    img = s.image("max")
    f, p = s.psd(64, 32)
    return img.tobytes(), p.tobytes()

if __name__ == "__main__":
    parent = work(1)  # starts the parallel runtime's threads in the parent
    with mp.get_context("fork").Pool(2) as pool:
        children = pool.map(work, [1, 1])
    assert all(c == parent for c in children), "results differ in a forked child"
    print("ok")
"""


def test_forked_workers_compute_on_one_thread_with_the_same_results(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "fork_child.py"
    script.write_text(_FORK_CHILD)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"

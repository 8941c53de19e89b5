import json
import math
import os
import struct
import subprocess
import sys
from collections import OrderedDict

import numpy as np
import pytest

import _duroviz as dv

SAMHeader = dv.SAMHeader

FIELDS = [
    "scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated", "quality",
    "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]
JSON_ORDER = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality", "resolution",
    "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]
DEFAULTS = dict(scanspline=0, nlines=0, scanlen=0, samplerate=0.0, tzero=0, resolution=0.0,
                interpolated=False, quality=True, mode="", transducer_in="", transducer_through="",
                cellid="", downsample_factor=1)


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"))


def fields_of(h):
    return {f: getattr(h, f) for f in FIELDS}


# --- independent reference of the stable hash ------------------------------
M64 = (1 << 64) - 1
MUL = 0xC6A4A7935BD1E995
SEED = 0xC70F6907


def murmur64a(data: bytes, seed: int = SEED) -> int:
    h = (seed ^ (len(data) * MUL)) & M64
    n8 = len(data) // 8
    for i in range(n8):
        k = int.from_bytes(data[8 * i:8 * i + 8], "little")
        k = (k * MUL) & M64
        k ^= k >> 47
        k = (k * MUL) & M64
        h ^= k
        h = (h * MUL) & M64
    tail = data[8 * n8:]
    if tail:
        h ^= int.from_bytes(tail, "little")
        h = (h * MUL) & M64
    h ^= h >> 47
    h = (h * MUL) & M64
    h ^= h >> 47
    return h


def str_hash(s: str) -> int:
    return murmur64a(s.encode("utf-8"))


def dbl_hash(d: float) -> int:
    return 0 if d == 0.0 else murmur64a(struct.pack("<d", d))


def combine(h: int, v: int) -> int:
    return (h ^ ((v + 0x9E3779B9 + (h << 6) + (h >> 2)) & M64)) & M64


def ref_hash(f: dict, extra: dict) -> int:
    h = 0
    for v in (f["scanspline"], f["nlines"], f["scanlen"]):
        h = combine(h, v & M64)
    h = combine(h, dbl_hash(f["samplerate"]))
    h = combine(h, f["tzero"] & M64)
    h = combine(h, dbl_hash(f["resolution"]))
    h = combine(h, int(f["interpolated"]))
    h = combine(h, int(f["quality"]))
    for name in ("mode", "transducer_in", "transducer_through", "cellid"):
        h = combine(h, str_hash(f[name]))
    h = combine(h, f["downsample_factor"] & M64)
    for key in sorted(extra, key=lambda k: k.encode("utf-8")):
        v = extra[key]
        h = combine(h, str_hash(key))
        if isinstance(v, bool):
            h = combine(h, int(v))
        elif isinstance(v, int):
            h = combine(h, v & M64)
        elif isinstance(v, float):
            h = combine(h, dbl_hash(v))
        elif isinstance(v, str):
            h = combine(h, str_hash(v))
        else:  # lists and dicts are stored as their compact JSON text
            h = combine(h, str_hash(compact(v)))
    return h


@pytest.mark.parametrize("data,expected", [
    # values of libstdc++'s std::hash<std::string> on x86-64
    (b"", 6142509188972423790),
    (b"a", 4993892634952068459),
    (b"abcdefgh", 8664279048047335611),
    (b"hello world, 0123", 17987322185351695239),
    ("é".encode(), 15791941521038362485),
])
def test_murmur_reference_known_values(data, expected):
    assert murmur64a(data) == expected


def test_double_hash_reference_known_values():
    # values of libstdc++'s std::hash<double> on x86-64
    assert dbl_hash(1.0) == 8386164645967068059
    assert dbl_hash(250.0) == 17340815098572698105
    assert dbl_hash(-0.0) == 0


NAN_PAYLOAD = struct.unpack("<d", bytes.fromhex("0100000000f8ffff"))[0]

HASH_CASES = [
    pytest.param(dict(DEFAULTS), {}, id="default"),
    pytest.param(dict(DEFAULTS, scanspline=8, nlines=4, scanlen=100, samplerate=250.0, tzero=-7, resolution=10.5,
                      interpolated=True, quality=False, mode="echo", transducer_in="T1 50MHz",
                      transducer_through="ünïcode", cellid="cell-7", downsample_factor=4), {}, id="all-fields"),
    pytest.param(dict(DEFAULTS, scanspline=-1, nlines=-(2 ** 63), scanlen=2 ** 63 - 1), {}, id="negative-ints"),
    pytest.param(dict(DEFAULTS, samplerate=float("nan")), {}, id="nan-samplerate"),
    pytest.param(dict(DEFAULTS, samplerate=NAN_PAYLOAD), {}, id="nan-with-payload"),
    pytest.param(dict(DEFAULTS, resolution=-0.0), {}, id="negative-zero-resolution"),
    pytest.param(dict(DEFAULTS, samplerate=float("inf"), resolution=float("-inf")), {}, id="infinities"),
    pytest.param(dict(DEFAULTS), {"i": -5, "d": 2.25, "b": True, "s": "text", "z": 0.0, "nz": -0.0},
                 id="extra-each-alternative"),
    pytest.param(dict(DEFAULTS), {"l": [1, 2], "m": {"z": 1, "b": [True, None]}, "long key " * 5: "x" * 17},
                 id="extra-json-texts"),
    pytest.param(dict(DEFAULTS), {"é": 2 ** 63 - 1, "Z": -(2 ** 63), "a": False, "n": float("nan")},
                 id="extra-key-order"),
]


@pytest.mark.parametrize("fields,extra", HASH_CASES)
def test_hash_matches_independent_reference(fields, extra):
    h = SAMHeader(**fields, extra=extra)
    expected = ref_hash(fields, extra)
    assert h.__hash__() == expected
    assert 0 <= h.__hash__() < 2 ** 64
    # the interpreter keeps values that fit a signed machine word and folds larger ones as ints
    assert hash(h) == (expected if expected < 2 ** 63 else hash(expected))


def test_hash_same_in_fresh_process():
    headers = [SAMHeader(), SAMHeader(8, 4, 100, 250.0, 100, 10.0, True, False, "echo", "a", "b", "c", 2,
                                      {"k": "v", "x": [1, 2], "f": 0.5, "b": True})]
    code = (
        "import _duroviz as dv\n"
        "hs=[dv.SAMHeader(), dv.SAMHeader(8, 4, 100, 250.0, 100, 10.0, True, False, 'echo', 'a', 'b', 'c', 2,"
        " {'k': 'v', 'x': [1, 2], 'f': 0.5, 'b': True})]\n"
        "print(' '.join(str(h.__hash__()) for h in hs))\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(dv.__file__), env.get("PYTHONPATH", "")])
    env["PYTHONHASHSEED"] = "12345"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(h.__hash__()) for h in headers]


# --- construction and fields -----------------------------------------------

def test_default_header():
    h = SAMHeader()
    assert fields_of(h) == DEFAULTS
    assert type(h.samplerate) is float and type(h.scanlen) is int and h.quality is True
    assert h.extra == {}
    t = h.time()
    assert t.dtype == np.float64 and t.shape == (0,)


def test_constructor_positional_keyword_and_converted():
    a = SAMHeader(8, 4, 100, 250.0, 0, 10.0)
    b = SAMHeader(scanspline=8, nlines=4, scanlen=100, samplerate=250.0, tzero=0, resolution=10.0)
    c = SAMHeader(8, 4, 100, 250, 0, 10)
    assert a == b == c
    assert fields_of(a) == dict(DEFAULTS, scanspline=8, nlines=4, scanlen=100, samplerate=250.0, resolution=10.0)
    assert type(c.samplerate) is float and type(c.resolution) is float


def test_constructor_all_fields_in_order():
    vals = [1, 2, 3, 4.5, 5, 6.5, True, False, "m", "ti", "tt", "cid", 7]
    h = SAMHeader(*vals, {"k": 1})
    assert [getattr(h, f) for f in FIELDS] == vals
    assert h.extra == {"k": 1}


@pytest.mark.parametrize("field,value", [
    ("scanspline", 9), ("nlines", -3), ("scanlen", 2 ** 63 - 1), ("samplerate", float("inf")), ("tzero", -(2 ** 63)),
    ("resolution", -0.5), ("interpolated", True), ("quality", False), ("mode", "through"),
    ("transducer_in", "in-ü"), ("transducer_through", "thr"), ("cellid", "c\x00id"), ("downsample_factor", 0),
])
def test_property_sets_only_its_field(field, value):
    h = SAMHeader(1, 2, 3, 4.0, 5, 6.0, False, True, "a", "b", "c", "d", 7, {"x": 1})
    before = fields_of(h)
    setattr(h, field, value)
    assert getattr(h, field) == value
    assert fields_of(h) == dict(before, **{field: value})
    assert h.extra == {"x": 1}


def test_int_assigned_to_double_field():
    h = SAMHeader()
    h.samplerate = 250
    assert h.samplerate == 250.0 and type(h.samplerate) is float


@pytest.mark.parametrize("field,value", [("scanspline", 2.5), ("quality", 1), ("interpolated", 0),
                                         ("mode", b"echo"), ("samplerate", "250"), ("tzero", None)])
def test_bad_assignment_leaves_field(field, value):
    h = SAMHeader(1, 2, 3, 4.0, 5, 6.0, mode="m", extra={"k": "v"})
    before = fields_of(h)
    with pytest.raises(TypeError):
        setattr(h, field, value)
    assert fields_of(h) == before and h.extra == {"k": "v"}


def test_properties_have_no_deleter():
    h = SAMHeader()
    with pytest.raises(AttributeError):
        del h.mode


def test_copy_is_deep_and_independent():
    h = SAMHeader(1, 2, 3, 4.0, 5, 6.0, mode="m", extra={"k": [1]})
    c = h.copy()
    assert type(c) is SAMHeader and c == h and c is not h
    c.mode = "other"
    c.extra = {"k": 2}
    c.nlines = 99
    assert h.mode == "m" and h.extra == {"k": [1]} and h.nlines == 2


def test_instances_take_attributes_and_repr_is_default():
    h = SAMHeader()
    h.note = "x"
    assert h.note == "x"
    assert repr(h).startswith("<_duroviz.SAMHeader object at 0x")


# --- equality --------------------------------------------------------------

def test_nan_samplerate_unequal_to_copy_but_same_hash():
    h = SAMHeader(samplerate=float("nan"), scanspline=1, nlines=1, scanlen=1, tzero=0, resolution=1.0)
    c = h.copy()
    assert not (h == c) and h != c
    assert h.__hash__() == c.__hash__()


def test_signed_zero_resolution_equal_and_same_hash():
    a = SAMHeader(1, 1, 1, 1.0, 0, 0.0)
    b = SAMHeader(1, 1, 1, 1.0, 0, -0.0)
    assert a == b and a.__hash__() == b.__hash__()


@pytest.mark.parametrize("x,y", [(1, True), (1, 1.0), (True, 1.0), ("1", 1), (0, False), (float("nan"), float("nan"))])
def test_extra_alternatives_differ(x, y):
    a, b = SAMHeader(), SAMHeader()
    a.extra = {"k": x}
    b.extra = {"k": y}
    assert a != b and not (a == b)


def test_list_equals_its_json_text():
    a, b = SAMHeader(), SAMHeader()
    a.extra = {"k": [1, 2]}
    b.extra = {"k": "[1,2]"}
    assert a == b and a.__hash__() == b.__hash__()


def test_int_one_and_true_hash_alike():
    a, b = SAMHeader(), SAMHeader()
    a.extra = {"k": 1}
    b.extra = {"k": True}
    assert a != b and a.__hash__() == b.__hash__()


@pytest.mark.parametrize("change", [
    {"extra": {"a": 1, "b": 2}}, {"extra": {"b": 1}}, {"extra": {"a": 2}}, {"mode": "x"}, {"cellid": "c"},
    {"downsample_factor": 2}, {"quality": False}, {"interpolated": True}, {"tzero": 1}, {"resolution": 1.0},
    {"samplerate": 1.5}, {"scanlen": 1}, {"nlines": 1}, {"scanspline": 1}, {"transducer_in": "i"},
    {"transducer_through": "t"},
])
def test_any_difference_makes_unequal(change):
    base = dict(DEFAULTS, extra={"a": 1})
    a = SAMHeader(**base)
    b = SAMHeader(**dict(base, **change))
    assert a != b and not (a == b)


@pytest.mark.parametrize("other", [5, None, "x", object(), DEFAULTS])
def test_compare_with_other_types(other):
    h = SAMHeader()
    assert (h == other) is False
    assert (h != other) is True
    assert h.__eq__(other) is False


def test_headers_as_dict_keys():
    a = SAMHeader(1, 2, 3, 4.0, 5, 6.0)
    d = {a: "first"}
    assert d[a.copy()] == "first"
    assert SAMHeader() not in d


def test_subclass_instances_compare():
    class Sub(SAMHeader):
        pass

    s = Sub()
    assert s == SAMHeader() and SAMHeader() == s


# --- time axis -------------------------------------------------------------

@pytest.fixture
def h250():
    return SAMHeader(scanspline=1, nlines=1, scanlen=5, samplerate=250.0, tzero=100, resolution=1.0)


@pytest.mark.parametrize("args,expected", [
    ((), [100.0, 105.0, 110.0, 115.0, 120.0]),
    ((0, -1), [100.0, 105.0, 110.0, 115.0, 120.0]),
    ((2, 4), [108.0, 116.0]),
    ((3, 4), [112.0]),
    ((4, 4), []),
    ((6, 5), []),
    ((2, -1), [108.0, 114.0, 120.0]),
    ((0, 3), [100.0, 106.0, 112.0]),
    ((-2, 0), [92.0, 100.0]),
])
def test_time_examples(h250, args, expected):
    t = h250.time(*args)
    assert t.dtype == np.float64 and t.ndim == 1
    assert t.tolist() == expected


def test_time_keywords(h250):
    assert h250.time(end=3).tolist() == [100.0, 106.0, 112.0]
    assert h250.time(start=2).tolist() == [108.0, 114.0, 120.0]


@pytest.mark.parametrize("sr,tz,start,end", [(100.0, 0, 0, 1000), (33.3, -50, 7, 91), (1e3, 12345, 10, 11)])
def test_time_against_linspace(sr, tz, start, end):
    h = SAMHeader(1, 1, end, sr, tz, 1.0)
    t = h.time(start, end)
    ref = np.linspace(tz + start * 1000.0 / sr, tz + end * 1000.0 / sr, end - start)
    np.testing.assert_allclose(t, ref, rtol=1e-13, atol=1e-9)
    assert t[0] == tz + start / sr * 1000.0


def test_time_zero_samplerate_gives_non_finite():
    h = SAMHeader(1, 1, 3, 0.0, 0, 1.0)
    t = h.time()
    assert t.shape == (3,) and not np.isfinite(t).any()


def test_time_results_are_independent(h250):
    a = h250.time()
    a[:] = 0
    assert h250.time().tolist() == [100.0, 105.0, 110.0, 115.0, 120.0]


@pytest.mark.parametrize("start,end", [
    (0, 2 ** 62), (-(2 ** 63), 2 ** 63 - 1), (-(2 ** 62), 2 ** 62), (0, 2 ** 60), (-1, 2 ** 63 - 1),
])
def test_time_count_beyond_vector_limit(h250, start, end):
    # end - start does not fit int64 in several of these: the count must not wrap.
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        h250.time(start, end)


def test_time_extreme_empty(h250):
    # end < start makes end = scanlen; the count is then negative.
    assert h250.time(2 ** 63 - 1, -(2 ** 63)).size == 0
    assert h250.time(2 ** 63 - 1, 2 ** 63 - 1).size == 0


@pytest.mark.skip_sanitized(reason="the sanitizer allocator aborts on impossible allocation sizes")
def test_time_unallocatable_count(h250):
    with pytest.raises(MemoryError):
        h250.time(0, 2 ** 60 - 1)


# --- extra conversions -----------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("value,back,text", [
    (True, True, "true"),
    (False, False, "false"),
    (1, 1, "1"),
    (-(2 ** 63), -(2 ** 63), str(-(2 ** 63))),
    (2 ** 63 - 1, 2 ** 63 - 1, str(2 ** 63 - 1)),
    (IntSub(7), 7, "7"),
    (1.0, 1.0, "1.0"),
    (np.float64(2.5), 2.5, "2.5"),
    (FloatSub(0.5), 0.5, "0.5"),
    ("plain", "plain", '"plain"'),
    (StrSub("sub"), "sub", '"sub"'),
    ("", "", '""'),
    ("[note", "[note", '"[note"'),
    ("{broken", "{broken", '"{broken"'),
    ("[1, 2]", [1, 2], '"[1, 2]"'),
    ([1, 2], [1, 2], '"[1,2]"'),
    ([1, (2, 3), None, "é"], [1, [2, 3], None, "é"], json.dumps('[1,[2,3],null,"\\u00e9"]')),
    ({"z": 1, "b": 2}, {"b": 2, "z": 1}, json.dumps('{"b":2,"z":1}')),
    (OrderedDict(z=[1], a={"y": 0, "x": 1}), {"a": {"x": 1, "y": 0}, "z": [1]},
     json.dumps('{"a":{"x":1,"y":0},"z":[1]}')),
    ([float("nan")], None, '"[NaN]"'),
    ("ünï", "ünï", '"\\u00fcn\\u00ef"'),
])
def test_extra_value_conversions(value, back, text):
    h = SAMHeader()
    h.extra = {"k": value}
    got = h.extra["k"]
    if back is None:
        assert isinstance(got, list) and math.isnan(got[0])
    else:
        assert got == back and type(got) is type(back)
    assert h.json_str().startswith('{"cellid":"","downsample_factor":1,"interpolated":false,"k":' + text + ",")
    # the dict form never parses texts
    kind = bool if isinstance(value, bool) else int if isinstance(value, int) else \
        float if isinstance(value, float) else str
    assert type(h.to_json()["k"]) is kind


def test_extra_dict_keys_come_back_sorted():
    h = SAMHeader()
    h.extra = {"k": {"z": 1, "b": 2}}
    assert list(h.extra["k"]) == ["b", "z"]
    h.extra = {"z": 1, "a": 2, "m": 3}
    assert list(h.extra) == ["a", "m", "z"]


@pytest.mark.parametrize("value", [
    np.int64(1), np.int32(1), np.bool_(True), np.float32(1.0), None, (1, 2), {1, 2}, b"x", 1j, object(),
])
def test_extra_unsupported_values(value):
    with pytest.raises(ValueError, match="^cannot convert value to JSON$"):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra={"k": value})


@pytest.mark.parametrize("extra", [5, [("a", 1)], "{}", {1: "x"}, {"a": 2 ** 63}, {"a": -(2 ** 63) - 1},
                                   {"ok": 1, ("t",): 2}])
def test_extra_bad_cast(extra):
    h = SAMHeader()
    with pytest.raises(RuntimeError, match="^std::bad_cast$"):
        h.extra = extra


def test_non_str_key_fails_before_its_value_is_looked_at():
    with pytest.raises(RuntimeError, match="^std::bad_cast$"):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra={1: None})


def test_json_errors_pass_unchanged():
    with pytest.raises(TypeError, match="is not JSON serializable"):
        SAMHeader().extra = {"k": [object()]}
    with pytest.raises(TypeError, match="keys must be str"):
        SAMHeader().extra = {"k": {(1, 2): 1}}


def test_surrogate_key_or_value_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        SAMHeader().extra = {"\ud800": 1}
    with pytest.raises(UnicodeEncodeError):
        SAMHeader().extra = {"k": "\udfff"}


@pytest.mark.parametrize("bad", [{"a": 1, "b": (1,)}, {"a": 1, 2: 3}, 7, {"k": [object()]}, {"a": "\ud800"}])
def test_extra_setter_failure_leaves_header(bad):
    h = SAMHeader(1, 2, 3, 4.0, 5, 6.0, extra={"keep": "me", "n": 1})
    before = h.copy()
    with pytest.raises((ValueError, RuntimeError, TypeError, UnicodeEncodeError)):
        h.extra = bad
    assert h == before
    assert h.extra == {"keep": "me", "n": 1}


@pytest.mark.parametrize("empty", [None, {}])
def test_extra_none_and_empty_clear(empty):
    h = SAMHeader(extra={"a": 1}, **DEFAULTS)
    h.extra = empty
    assert h.extra == {}
    assert SAMHeader(**DEFAULTS, extra=empty) == SAMHeader()


def test_extra_getter_is_fresh():
    h = SAMHeader()
    h.extra = {"a": 1, "l": [1]}
    d = h.extra
    d["a"] = 2
    d["l"].append(2)
    d["new"] = 3
    assert h.extra == {"a": 1, "l": [1]}
    assert h.extra is not h.extra


def test_dict_subclass_accepted_and_later_equal_text_wins():
    class Key(str):
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

    d = OrderedDict([(Key("a"), 1), ("b", 2), (Key("a"), 3)])
    h = SAMHeader()
    h.extra = d
    assert h.extra == {"a": 3, "b": 2}


def test_extra_subclass_items_override_is_not_used():
    class Sneaky(dict):
        def items(self):
            raise AssertionError("items() must not be called")

    h = SAMHeader()
    h.extra = Sneaky(a=1)
    assert h.extra == {"a": 1}


def test_constructor_extra_failure_raises():
    with pytest.raises(ValueError, match="^cannot convert value to JSON$"):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra={"a": None})


# --- NUL bytes in keys -----------------------------------------------------

def test_keys_with_nul_stay_distinct():
    h = SAMHeader(**DEFAULTS)
    h.extra = {"a\x00b": 1, "a": 2, "a\x00c": 3}
    assert h.extra == {"a": 2, "a\x00b": 1, "a\x00c": 3}
    j = h.to_json()
    assert (j["a"], j["a\x00b"], j["a\x00c"]) == (2, 1, 3)
    assert '"a\\u0000b":1' in h.json_str()


def test_nul_key_does_not_overwrite_field():
    h = SAMHeader(**dict(DEFAULTS, tzero=100))
    h.extra = {"tzero\x00x": "not a time"}
    j = h.to_json()
    assert j["tzero"] == 100 and j["tzero\x00x"] == "not a time"
    assert '"tzero":100' in h.json_str()


# --- JSON forms ------------------------------------------------------------

def test_default_json_str_literal():
    assert SAMHeader().json_str() == (
        '{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,"quality":true,'
        '"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,"transducer_in":"",'
        '"transducer_through":"","tzero":0}')


def test_to_json_order_types_and_text():
    h = SAMHeader(8, 4, 100, 250.0, -3, 10.5, True, False, "echo", "in", "thr", "zelle-ß", 2,
                  {"b": [1, {"y": 2, "x": 1}], "a": True, "c": 1.5, "d": -9, "e": "s"})
    d = h.to_json()
    assert list(d) == JSON_ORDER + ["a", "b", "c", "d", "e"]
    expected = dict(scanspline=8, nlines=4, interpolated=True, scanlen=100, samplerate=250.0, tzero=-3,
                    quality=False, resolution=10.5, mode="echo", transducer_in="in", transducer_through="thr",
                    cellid="zelle-ß", downsample_factor=2, a=True, b='[1,{"x":1,"y":2}]', c=1.5, d=-9, e="s")
    assert d == expected
    assert [type(v) for v in d.values()] == [type(v) for v in expected.values()]
    assert h.json_str() == compact(expected)
    assert "\\u00df" in h.json_str() and h.json_str().isascii()
    assert str(h) == h.json_str()


def test_extra_named_like_field_replaces_in_place():
    h = SAMHeader(**dict(DEFAULTS, tzero=100))
    h.extra = {"tzero": "late"}
    d = h.to_json()
    assert list(d).index("tzero") == 5 and len(d) == 13
    assert d["tzero"] == "late"
    assert '"tzero":"late"' in h.json_str()
    assert h.tzero == 100


def test_json_non_finite_values():
    h = SAMHeader(**dict(DEFAULTS, samplerate=float("nan"), resolution=float("inf")))
    h.extra = {"m": float("-inf")}
    s = h.json_str()
    assert '"samplerate":NaN' in s and '"resolution":Infinity' in s and '"m":-Infinity' in s
    assert s == compact(h.to_json())


def test_to_json_is_fresh():
    h = SAMHeader()
    d = h.to_json()
    d["mode"] = "changed"
    assert h.mode == "" and h.to_json()["mode"] == ""


# --- registration ----------------------------------------------------------

MEMBER_ORDER = ["__init__"] + [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality", "resolution", "mode",
    "transducer_in", "transducer_through", "cellid", "downsample_factor", "extra", "to_json", "json_str", "time",
    "copy", "__str__", "__hash__", "__eq__",
]

DOCS = {
    "scanspline": "Scans per line (grid columns).",
    "nlines": "Number of lines (grid rows).",
    "interpolated": "Whether the acquisition was interpolated.",
    "scanlen": "Samples per A-scan.",
    "samplerate": "Sampling rate in MHz.",
    "tzero": "Time origin in ns.",
    "quality": "Quality flag of the acquisition.",
    "resolution": "Lateral resolution in um per pixel.",
    "mode": "Acquisition mode.",
    "transducer_in": "Input transducer.",
    "transducer_through": "Through transducer.",
    "cellid": "Cell identifier.",
    "downsample_factor": "Downsampling factor applied to the acquisition.",
    "extra": "Additional metadata as a dict.",
    "to_json": "Serialize the header to a JSON-compatible dict.",
    "json_str": "Serialize the header to a JSON string.",
    "time": "Time axis in ns for samples ``start``..``end``.",
    "copy": "Return a copy of the header.",
    "__str__": "JSON string representation of the header.",
    "__hash__": "Stable hash of the header.",
    "__eq__": "Compare two headers for equality.",
}


def test_members_in_registration_order():
    names = [n for n in vars(SAMHeader) if n in MEMBER_ORDER]
    assert names == MEMBER_ORDER
    extra_names = set(vars(SAMHeader)) - set(MEMBER_ORDER) - {"__module__", "__new__", "__dict__", "__doc__"}
    assert extra_names == set()


def test_class_docstring():
    doc = SAMHeader.__doc__
    assert doc.startswith("Metadata describing a SAM acquisition: grid geometry, sampling, timing and "
                          "acquisition settings.\n\nAttributes\n----------\n")
    for f in FIELDS + ["extra"]:
        assert f"\n{f} : " in doc


@pytest.mark.parametrize("name", list(DOCS))
def test_member_docstrings(name):
    member = vars(SAMHeader)[name]
    if isinstance(member, property):
        assert member.__doc__ == DOCS[name]
        assert member.fset is not None and member.fdel is None
    else:
        # the first line after the rendered signature
        lines = member.__doc__.split("\n")
        assert lines[2] == DOCS[name]


def test_init_docstring():
    doc = SAMHeader.__init__.__doc__
    assert "1. ``__init__(self) -> None``\n\n\n2. ``__init__(self, scanspline: int" in doc
    assert "extra: object | None = None) -> None``\n\nCreate a SAM header." in doc


@pytest.mark.parametrize("name,sig", [
    ("to_json", "to_json(self) -> dict[str, object]"),
    ("time", "time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
    ("copy", "copy(self) -> _duroviz.SAMHeader"),
    ("__eq__", "__eq__(self, arg: object | None, /) -> bool"),
    ("__hash__", "__hash__(self) -> int"),
])
def test_signatures(name, sig):
    assert getattr(SAMHeader, name).__doc__.split("\n")[0] == sig


def test_extra_getter_signature():
    assert SAMHeader.extra.fget.__doc__.split("\n")[0] == "(self) -> object"

import gc
import io
import sys
import weakref

import numpy as np
import pytest

import _duroviz as dv

L = dv.SAMLabels

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)
EMPTY = "Labels array cannot be empty."
OUT_OF_RANGE = "label index out of range"


def state(x):
    return list(x.labels), x.label_names


# --------------------------------------------------------------------------
# construction and the healthy-name rule


def test_default_construction_is_empty():
    x = L()
    assert len(x) == 0
    assert x.labels.dtype == np.int8 and x.labels.shape == (0,)
    assert x.label_names == []
    assert list(x) == []


@pytest.mark.parametrize(
    "values",
    [[0, 1, -1], (0, 1, -1), np.array([0, 1, -1], dtype=np.int8), np.array([0, 1, -1], dtype=np.int64)],
    ids=["list", "tuple", "np-int8", "np-int64"],
)
def test_construction_from_sequences(values):
    x = L(values, ["healthy", "tumor"])
    assert state(x) == ([0, 1, -1], ["healthy", "tumor"])
    assert x.labels.dtype == np.int8


@pytest.mark.parametrize(
    "args",
    [
        (np.array([0.0, 1.0]),),
        (np.array([0, 200], dtype=np.uint8),),
        ([128],),
        ([-129],),
        ([1.0],),
        ("01",),
        (None,),
        ([0], "healthy"),
        ([0], None),
        ([0], [1]),
    ],
    ids=["float-array", "uint8-200", "128", "-129", "float", "str", "None", "names-str", "names-None", "names-int"],
)
def test_construction_refuses_bad_arguments(args):
    with pytest.raises(TypeError):
        L(*args)


@pytest.mark.parametrize("values", [[], (), np.array([], dtype=np.int8)])
def test_construction_refuses_empty_labels(values):
    with pytest.raises(ValueError) as e:
        L(values, ["healthy"])
    assert str(e.value) == EMPTY


@pytest.mark.parametrize(
    "names, stored, warned",
    [
        (["healthy", "tumor"], ["healthy", "tumor"], False),
        (["Healthy", "tumor"], ["Healthy", "tumor"], False),
        (["HEALTHY"], ["HEALTHY"], False),
        ([], [], False),
        (["normal", "tumor"], ["healthy", "tumor"], True),
        ([""], ["healthy"], True),
        ([" healthy"], ["healthy"], True),
        (["tumor", "healthy"], ["healthy", "healthy"], True),
    ],
)
def test_healthy_name_rule(capfd, names, stored, warned):
    x = L([0, 1], names)
    assert x.label_names == stored
    out, err = capfd.readouterr()
    assert out == (WARNING if warned else "")
    assert err == ""


def test_warning_bypasses_python_stdout(capfd, monkeypatch):
    # The line is written by the C library to file descriptor 1; Python's
    # sys.stdout object never sees it.
    fake = io.StringIO()
    monkeypatch.setattr(sys, "stdout", fake)
    L([0], ["normal"])
    monkeypatch.undo()
    assert fake.getvalue() == ""
    assert capfd.readouterr().out == WARNING


def test_label_names_default_is_not_shared_state():
    a = L([0])
    a.label_names.append("x")
    b = L([0])
    assert a.label_names == [] and b.label_names == []


def test_label_names_is_a_fresh_list():
    x = L([0, 1], ["healthy", "a"])
    names = x.label_names
    names[1] = "changed"
    assert x.label_names == ["healthy", "a"]
    assert x.label_names is not x.label_names


# --------------------------------------------------------------------------
# naming and lookup


@pytest.mark.parametrize(
    "names, value, name",
    [
        (["healthy", "a", "b"], 5, "label5"),
        (["healthy", "a", "b"], 3, "label3"),
        (["healthy", "a", "b"], -7, "N/A"),
        (["healthy", "a", "b"], -128, "N/A"),
        (["healthy", "a", "b"], -2, "N/A"),
        (["healthy", "a", "b"], 0, "healthy"),
        (["Healthy", "a", "b"], 0, "healthy"),
        (["healthy", "a", "b"], -1, "unlabeled"),
        (["healthy", "a", "b"], 127, "label127"),
        (["healthy", "a", "b"], 1, "a"),
        (["healthy", "a", "b"], 2, "b"),
        ([], 1, "label1"),
        ([], 0, "healthy"),
    ],
)
def test_label_name_val(names, value, name):
    assert L([0], names).label_name_val(value) == name


@pytest.mark.parametrize("value", [128, -129, 300, 1.0, "1", None])
def test_label_name_val_refuses_non_int8(value):
    with pytest.raises(TypeError):
        L([0]).label_name_val(value)


def test_label_name_val_keyword():
    assert L([0]).label_name_val(label_value=-1) == "unlabeled"


# Labels hold 3, 44 and -56 (the low bytes of 300 and 200); 'label7' is a
# registered name at index 2.
LOOKUP = L([0, 3, 44, -56, 1, -1, 2], ["healthy", "x", "label7"])


@pytest.mark.parametrize(
    "name, value",
    [
        ("UNLABELED", -1),
        ("unlabeled", -1),
        ("Healthy", 0),
        ("", -1),
        ("X", 1),
        ("LABEL3", 3),
        ("label 3", 3),
        ("label3x", 3),
        ("label+3", 3),
        ("label 0003", 3),
        ("label", -1),
        ("label0", -1),
        ("label-2", -1),
        ("label-56", -1),
        ("labelx", -1),
        ("label300", 44),
        ("label200", -56),
        ("label4294967340", -1),  # beyond int: not wrapped to 44
        ("label99999999999999999999", -1),
        ("label5", -1),  # 5 does not occur
        ("label7", 2),  # registered name wins over the generated form
        ("label2", 2),
        ("lab", -1),
        ("nosuch", -1),
    ],
)
def test_name_to_value(name, value):
    assert LOOKUP.name_to_value(name) == value


def test_name_to_value_generated_name_requires_occurrence():
    assert L([0, 1], []).name_to_value("label3") == -1
    assert L([0, 3], []).name_to_value("label3") == 3


def test_name_to_value_first_match_wins():
    assert L([0, 1, 2], ["healthy", "Tumor", "tumor"]).name_to_value("tumor") == 1


@pytest.mark.parametrize(
    "name, found",
    [
        ("label3", False),
        ("label7", True),
        ("LABEL7", True),
        ("UNLABELED", True),
        ("HEALTHY", True),
        ("x", True),
        ("X", True),
        ("nosuch", False),
        ("", False),
    ],
)
def test_has_name(name, found):
    assert LOOKUP.has_name(name) is found


@pytest.mark.parametrize("name", [None, b"x", 3])
def test_lookup_refuses_non_str(name):
    with pytest.raises(TypeError):
        LOOKUP.name_to_value(name)
    with pytest.raises(TypeError):
        LOOKUP.has_name(name)


# --------------------------------------------------------------------------
# indexing, queries


def test_getitem_and_iteration():
    x = L([5, 6, 7])
    assert (x[0], x[2], x[-1], x[-3]) == (5, 7, 7, 5)
    assert x[np.int64(1)] == 6
    assert list(x) == [5, 6, 7]
    assert 6 in x and 8 not in x


@pytest.mark.parametrize("i", [3, -4, 2**40])
def test_getitem_out_of_range(i):
    with pytest.raises(IndexError) as e:
        L([5, 6, 7])[i]
    assert str(e.value) == OUT_OF_RANGE


def test_label_name():
    x = L([0, 2, -1, 1], ["healthy", "a"])
    assert [x.label_name(i) for i in range(4)] == ["healthy", "label2", "unlabeled", "a"]
    assert x.label_name(index=3) == "a"


@pytest.mark.parametrize("i", [-1, 4])
def test_label_name_out_of_range(i):
    with pytest.raises(IndexError) as e:
        L([0, 2, -1, 1]).label_name(i)
    assert str(e.value) == OUT_OF_RANGE


def test_getitem_is_positional_only():
    with pytest.raises(TypeError):
        L([0]).__getitem__(arg=0)


@pytest.mark.parametrize(
    "values, unique, classes, labeled, top",
    [
        ([3, -1, 0, -5, 3], [-5, 0, 3], 2, True, 3),
        ([-1, -1], [], 0, False, -1),
        ([0], [0], 1, True, 0),
        ([-5, -1], [-5], 0, True, -1),
        ([-128, 127], [-128, 127], 1, True, 127),
    ],
)
def test_queries(values, unique, classes, labeled, top):
    x = L(values)
    assert x.unique_labels == unique
    assert x.num_classes == classes
    assert x.is_labeled() is labeled
    assert x.max_label() == top
    # references computed with numpy
    u = np.unique(np.array(values))
    assert unique == [int(v) for v in u if v != -1]
    assert classes == int(np.count_nonzero(u >= 0))


def test_queries_of_empty_set():
    x = L()
    assert x.unique_labels == [] and x.num_classes == 0 and x.is_labeled() is False
    with pytest.raises(ValueError) as e:
        x.max_label()
    assert str(e.value) == "max_label: the label set has no values."


# --------------------------------------------------------------------------
# verify_integrity: six checks in order


@pytest.mark.parametrize(
    "values, names, message",
    [
        ([0, 1, -1], ["Healthy", "tumor"], "First label name must be 'healthy' if label names are provided."),
        ([0], ["healthy", "a", "a"], "Duplicate label name found: a"),
        ([0, 1, 2], ["healthy", "Tumor", "tumor"], None),
        ([0, 3], ["healthy", "a"], "Label names list does not cover all label indices."),
        ([0, 3], ["healthy", "a", "b", "c"], None),
        ([0, 3], [], None),
        ([0, -2], [], "Labels array contains invalid values (less than -1)."),
        # invalid values come before every name check
        ([0, -2], ["Healthy", "a", "a"], "Labels array contains invalid values (less than -1)."),
        # all unlabeled: nothing to cover, the first-name check is next
        ([-1, -1], ["Healthy"], "First label name must be 'healthy' if label names are provided."),
        ([-1, -1], ["healthy"], None),
        # coverage before the first name
        ([0, 2], ["Healthy", "a"], "Label names list does not cover all label indices."),
        # first name before duplicates
        ([0, 1], ["Healthy", "a", "a"], "First label name must be 'healthy' if label names are provided."),
        # a duplicate of the first name
        ([0], ["healthy", "healthy"], "Duplicate label name found: healthy"),
    ],
)
def test_verify_integrity(values, names, message):
    x = L(values, names)
    if message is None:
        x.verify_integrity()
    else:
        with pytest.raises(ValueError) as e:
            x.verify_integrity()
        assert str(e.value) == message


def test_verify_integrity_of_empty_set():
    with pytest.raises(ValueError) as e:
        L().verify_integrity()
    assert str(e.value) == "Labels array empty."


def test_verify_integrity_sees_values_written_through_view():
    x = L([0, 1], ["healthy", "a"])
    x.verify_integrity()
    x.labels[1] = -3
    with pytest.raises(ValueError, match=r"less than -1"):
        x.verify_integrity()


# --------------------------------------------------------------------------
# take, create_unlabeled, copy


def test_take():
    x = L([5, 6, 7], ["Healthy", "a"])
    t = x.take([2, 0, 2])
    assert state(t) == ([7, 5, 7], ["Healthy", "a"])
    assert state(x) == ([5, 6, 7], ["Healthy", "a"])
    assert state(x.take((np.uint64(1),))) == ([6], ["Healthy", "a"])


def test_take_errors():
    x = L([5, 6, 7])
    with pytest.raises(IndexError) as e:
        x.take([0, 3])
    assert str(e.value) == OUT_OF_RANGE
    with pytest.raises(ValueError) as e:
        x.take([])
    assert str(e.value) == "Cannot take an empty index set."
    for bad in ([-1], [0.0], 0, None):
        with pytest.raises(TypeError):
            x.take(bad)
    with pytest.raises(TypeError):
        x.take(indices=[0])


def test_create_unlabeled():
    x = L.create_unlabeled(3)
    assert state(x) == ([-1, -1, -1], ["healthy"])
    x.verify_integrity()
    assert state(L().create_unlabeled(num_signals=True)) == ([-1], ["healthy"])


def test_create_unlabeled_errors():
    with pytest.raises(ValueError) as e:
        L.create_unlabeled(0)
    assert str(e.value) == EMPTY
    for bad in (-1, 1.0, None):
        with pytest.raises(TypeError):
            L.create_unlabeled(bad)
    with pytest.raises(ValueError) as e:
        L.create_unlabeled(2**63)
    assert str(e.value) == "cannot create std::vector larger than max_size()"


def test_copy_is_independent(capfd):
    x = L([0, 1, -1], ["Healthy", "tumor"])
    c = x.copy()
    assert type(c) is L and c is not x
    assert state(c) == state(x)
    c.labels[0] = 9
    c.relabel({1: "cancer"})
    assert state(x) == ([0, 1, -1], ["Healthy", "tumor"])
    assert capfd.readouterr().out == ""


def test_copy_of_empty_set():
    with pytest.raises(ValueError) as e:
        L().copy()
    assert str(e.value) == EMPTY


# --------------------------------------------------------------------------
# clean_labels


@pytest.mark.parametrize(
    "values, names, new_values, new_names",
    [
        ([0, 3, 5, -1, 3], ["healthy", "a", "b", "c", "d", "e"], [0, 1, 2, -1, 1], ["healthy", "c", "e"]),
        ([0, 3, 5, -1, 3], [], [0, 1, 2, -1, 1], ["healthy", "label3", "label5"]),
        ([2, 2], ["Healthy", "x", "y"], [1, 1], ["healthy", "y"]),
        ([-1, -1], [], [-1, -1], ["healthy"]),
        ([-1, -1], ["Healthy", "a"], [-1, -1], ["healthy"]),
        ([-5, 0, 2], [], [1, 0, 2], ["healthy", "label-5", "label2"]),
        ([0, 7, 1], ["HEALTHY", "a"], [0, 2, 1], ["healthy", "a", "label7"]),
    ],
)
def test_clean_labels(values, names, new_values, new_names):
    x = L(values, names)
    x.clean_labels()
    assert state(x) == (new_values, new_names)


def test_clean_labels_of_empty_set():
    x = L()
    x.clean_labels()
    assert state(x) == ([], ["healthy"])


def test_clean_labels_at_int8_capacity():
    # 127 classes besides healthy still fit int8
    values = list(range(-128, -1)) + [0]
    x = L(values)
    x.clean_labels()
    assert list(x.labels) == list(range(1, 128)) + [0]
    assert x.label_names[-1] == "label-2"


def test_clean_labels_refuses_more_classes_than_int8_holds():
    values = list(range(-128, -1)) + [0, 1]  # 128 classes besides healthy
    x = L(values, ["healthy", "a"])
    with pytest.raises(ValueError) as e:
        x.clean_labels()
    assert str(e.value) == (
        "clean_labels: more than 127 label classes besides 'healthy' do not fit int8 labels."
    )
    assert state(x) == (values, ["healthy", "a"])


# --------------------------------------------------------------------------
# relabel


@pytest.mark.parametrize(
    "values, names, mapping, new_values, new_names",
    [
        # records do not chain: 1 becomes 2, not 3
        ([1, 2], [], {1: 2, 2: 3}, [1, 2], ["healthy", "label2", "label3"]),
        ([0, 1], ["healthy", "tumor"], {"tumor": "healthy"}, [0, 0], ["healthy"]),
        ([0, 1, -1], ["healthy", "tumor"], {"tumor": 0}, [0, 0, -1], ["healthy"]),
        ([0, 1], ["healthy", "tumor"], {1: "cancer"}, [0, 1], ["healthy", "cancer"]),
        ([0, 1], [], {1: "cancer"}, [0, 1], ["healthy", "label1"]),
        ([0, 1], ["healthy", "tumor"], {1: "unlabeled"}, [0, -1], ["healthy"]),
        ([0, 1], ["healthy", "tumor"], {1: "UNLABELED"}, [0, -1], ["healthy"]),
        ([0, 1], ["healthy", "tumor"], {1: -1}, [0, -1], ["healthy"]),
        ([0, -1, -1], ["healthy"], {"unlabeled": 1}, [0, 1, 1], ["healthy", "label1"]),
        ([0, 44], [], {300: 2}, [0, 1], ["healthy", "label2"]),  # 300 narrows to 44
        ([0, 1, 2], ["healthy", "a", "b"], {1: "b"}, [0, 1, 1], ["healthy", "b"]),
        # integer keys first, then strings: the later 'a' entry overrides 1 -> 0
        ([0, 1, 2], ["healthy", "a", "b"], {"a": 2, 1: 0}, [0, 1, 1], ["healthy", "b"]),
        # strings byte-wise: 'B' before 'b', so the rename of 'b' wins
        ([0, 1, 2], ["healthy", "a", "b"], {"b": "x", "B": "y"}, [0, 1, 2], ["healthy", "a", "x"]),
        ([0, 1], ["healthy", "a"], {True: 0}, [0, 0], ["healthy"]),
        ([0, 1], ["healthy", "a"], {}, [0, 1], ["healthy", "a"]),
    ],
)
def test_relabel(values, names, mapping, new_values, new_names):
    x = L(values, names)
    x.relabel(mapping)
    assert state(x) == (new_values, new_names)


def test_relabel_accepts_dict_subclass():
    class D(dict):
        pass

    x = L([0, 1])
    x.relabel(D({1: 0}))
    assert list(x.labels) == [0, 0]


@pytest.mark.parametrize("mapping", [{"xyz": 1}, {1: 0, "xyz": 1}, {"": 1}])
def test_relabel_unknown_name_raises_key_error(mapping):
    x = L([0, 1], ["healthy", "tumor"])
    with pytest.raises(KeyError) as e:
        x.relabel(mapping)
    key = next(k for k in mapping if isinstance(k, str))
    assert e.value.args[0] == "Label name not found: " + key
    assert state(x) == ([0, 1], ["healthy", "tumor"])


@pytest.mark.parametrize("mapping", [{1.5: 2}, {None: 1}, {1: None}, {1: 2.0}, {2**70: 1}, {np.int64(1): 0}])
def test_relabel_bad_items(mapping):
    x = L([0, 1], ["healthy", "tumor"])
    with pytest.raises(RuntimeError) as e:
        x.relabel(mapping)
    assert str(e.value) == "std::bad_cast"
    assert state(x) == ([0, 1], ["healthy", "tumor"])


def test_relabel_argument_rules():
    x = L([0, 1])
    with pytest.raises(TypeError):
        x.relabel(mapping={1: 0})
    with pytest.raises(TypeError):
        x.relabel([(1, 0)])
    assert list(x.labels) == [0, 1]


def test_relabel_refused_compaction_leaves_set_unchanged():
    values = list(range(-128, -1)) + [0]
    x = L(values)
    with pytest.raises(ValueError, match="fit int8"):
        x.relabel({0: 5})  # 128 classes besides healthy afterwards
    assert state(x) == (values, [])


# --------------------------------------------------------------------------
# merging


@pytest.mark.parametrize(
    "sets, values, names",
    [
        ([([0, 1], ["healthy", "Tumor"]), ([2, -1], ["healthy", "x", "tumor"])], [0, 1, 1, -1], ["healthy", "Tumor"]),
        ([([1], ["healthy", "a"]), ([1], ["healthy", "b"])], [1, 2], ["healthy", "a", "b"]),
        ([([3], []), ([3], [])], [1, 1], ["healthy", "label3"]),
        ([([3], []), ([1], ["healthy", "LABEL3"])], [1, 1], ["healthy", "label3"]),
        # order of first appearance: set by set, ascending old value
        (
            [([2, 1], ["healthy", "b", "a"]), ([1, 0], ["healthy", "c"]), ([1], ["healthy", "A"])],
            [2, 1, 3, 0, 2],
            ["healthy", "b", "a", "c"],
        ),
        ([([-1, -1], ["healthy"]), ([0], [])], [-1, -1, 0], ["healthy"]),
        ([([-5, 0], []), ([1], ["healthy", "label-5"])], [1, 0, 1], ["healthy", "label-5"]),
        # a class named healthy joins class 0
        ([([1], ["healthy", "Healthy"]), ([0], [])], [0, 0], ["healthy"]),
    ],
)
def test_merge_labels(sets, values, names):
    objs = [L(v, n) for v, n in sets]
    before = [state(o) for o in objs]
    merged = dv.merge_labels(objs)
    assert state(merged) == (values, names)
    assert [state(o) for o in objs] == before
    if len(objs) == 2:
        assert state(objs[0].merge(objs[1])) == (values, names)
    assert state(dv.merge_labels(instances=tuple(objs))) == (values, names)


def test_merge_with_itself():
    x = L([0, 2], ["healthy", "a", "b"])
    assert state(x.merge(x)) == ([0, 1, 0, 1], ["healthy", "b"])
    assert state(x) == ([0, 2], ["healthy", "a", "b"])


def test_merge_with_empty_set_copies_as_is():
    # the class's copy keeps an empty set as it is; the merge then has values
    x = L([0, 1], ["healthy", "a"])
    assert state(L().merge(x)) == ([0, 1], ["healthy", "a"])
    with pytest.raises(ValueError) as e:
        dv.merge_labels([L(), L()])
    assert str(e.value) == EMPTY


@pytest.mark.parametrize("instances", [[], [L([0])]])
def test_merge_labels_needs_two(instances):
    with pytest.raises(ValueError) as e:
        dv.merge_labels(instances)
    assert str(e.value) == "At least two SAMLabels instances are required to merge."


def test_merge_argument_rules():
    x = L([0])
    for bad in ([x, None], [x, [0]], x, None):
        with pytest.raises(TypeError):
            dv.merge_labels(bad)
    with pytest.raises(TypeError):
        x.merge(None)
    with pytest.raises(TypeError):
        x.merge(other=x)


def _named_set(prefix, count):
    return L(list(range(count + 1)), ["healthy"] + [f"{prefix}{i}" for i in range(1, count + 1)])


def test_merge_fills_int8_label_space():
    merged = dv.merge_labels([_named_set("a", 100), _named_set("b", 27)])
    assert len(merged.label_names) == 128
    assert list(merged.labels)[-1] == 127
    assert merged.label_name_val(127) == "b27"
    merged.verify_integrity()


def test_merge_refuses_more_classes_than_int8_holds():
    a, b = _named_set("a", 100), _named_set("b", 28)
    with pytest.raises(ValueError) as e:
        a.merge(b)
    assert str(e.value) == (
        "merge_labels: the merged label sets have more than 127 classes besides 'healthy', "
        "which do not fit int8 labels."
    )
    assert len(a) == 101 and len(b) == 29


# --------------------------------------------------------------------------
# binary and one-hot targets, class distribution

BIN = L([0, 1, -1, 2], ["healthy", "x", "tumor"])


@pytest.mark.parametrize(
    "positive, expected",
    [
        (1, [0, 1, -1, 0]),
        (True, [0, 1, -1, 0]),
        (np.int8(2), [0, 0, -1, 1]),
        ("tumor", [0, 0, -1, 1]),
        ("TUMOR", [0, 0, -1, 1]),
        ("label2", [0, 0, -1, 1]),
        ("xyz", [0, 0, -1, 0]),
        (-1, [0, 0, 1, 0]),
        ("unlabeled", [0, 0, 1, 0]),
        (0, [1, 0, -1, 0]),
        (5, [0, 0, -1, 0]),
    ],
)
def test_to_binary(positive, expected):
    b = BIN.to_binary(positive)
    assert b.dtype == np.int8
    assert list(b) == expected
    assert list(BIN.to_binary(positive_label=positive)) == expected


@pytest.mark.parametrize("positive", [300, -129, 2.0, None, b"x"])
def test_to_binary_refuses(positive):
    with pytest.raises(TypeError):
        BIN.to_binary(positive)


def test_to_binary_result_is_independent():
    b = BIN.to_binary(1)
    b[:] = 7
    assert list(BIN.labels) == [0, 1, -1, 2]
    assert L().to_binary(1).shape == (0,)


def _one_hot_reference(values, k):
    v = np.array(values)
    ref = np.zeros((len(v), k), dtype=np.float32)
    ok = (v >= 0) & (v < k)
    ref[np.nonzero(ok)[0], v[ok]] = 1.0
    return ref


@pytest.mark.parametrize(
    "values, clean, k",
    [([0, 2, -1], False, 2), ([0, 2, -1], True, 2), ([3, 1, 0, 1, -1, -4], False, 3), ([3, 1, 0, 1, -1, -4], True, 4)],
)
def test_to_one_hot(values, clean, k):
    x = L(values)
    if clean:
        x.clean_labels()
    m = x.to_one_hot()
    assert m.dtype == np.float32 and m.shape == (len(values), k)
    np.testing.assert_array_equal(m, _one_hot_reference(list(x.labels), k))


def test_to_one_hot_worked_example():
    x = L([0, 2, -1])
    np.testing.assert_array_equal(x.to_one_hot(), [[1, 0], [0, 0], [0, 0]])
    x.clean_labels()
    np.testing.assert_array_equal(x.to_one_hot(), [[1, 0], [0, 1], [0, 0]])


@pytest.mark.parametrize("x, shape", [(L([-1, -1]), (2, 1)), (L(), (0, 1))])
def test_to_one_hot_without_classes(x, shape):
    m = x.to_one_hot()
    assert m.shape == shape and not m.any()


@pytest.mark.parametrize(
    "values, names, expected",
    [
        ([0, 0, -1, 5], [], {"healthy": 2, "label5": 1, "unlabeled": 1}),
        ([-3, -3, -2], [], {"N/A": 3}),  # every value below -1 is 'N/A': summed
        ([1, -1, -1], ["healthy", "unlabeled"], {"unlabeled": 3}),
        ([1, 5, 5], ["healthy", "label5"], {"label5": 3}),
        ([2, 1, 2, 0], ["healthy", "b", "a"], {"a": 2, "b": 1, "healthy": 1}),
    ],
)
def test_class_distribution(values, names, expected):
    d = L(values, names).class_distribution()
    assert d == expected
    assert list(d) == sorted(expected)  # keys in byte-wise order
    assert sum(d.values()) == len(values)


def test_class_distribution_of_empty_set():
    assert L().class_distribution() == {}


# --------------------------------------------------------------------------
# masks

MASKED = L([0, -1, 2, 0], ["healthy", "x", "tumor"])


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda x: x._healthy_mask(), [1, 0, 0, 1]),
        (lambda x: x._labeled_mask(), [1, 0, 1, 1]),
        (lambda x: x._unlabeled_mask(), [0, 1, 0, 0]),
        (lambda x: x._mask(2), [0, 0, 1, 0]),
        (lambda x: x._mask(-1), [0, 1, 0, 0]),
        (lambda x: x._mask(True), [0, 0, 0, 0]),
        (lambda x: x._mask(np.int8(0)), [1, 0, 0, 1]),
        (lambda x: x._mask("TUMOR"), [0, 0, 1, 0]),
        (lambda x: x._mask("xyz"), [0, 1, 0, 0]),
        (lambda x: x._mask("unlabeled"), [0, 1, 0, 0]),
        (lambda x: x._mask("label2"), [0, 0, 1, 0]),
        (lambda x: x._mask("x"), [0, 0, 0, 0]),
    ],
)
def test_masks(call, expected):
    m = call(MASKED)
    assert m.dtype == np.uint8
    assert list(m) == expected
    m[:] = 9
    assert list(MASKED.labels) == [0, -1, 2, 0]


@pytest.mark.parametrize("arg", [300, -129, 1.5, None])
def test_mask_refuses(arg):
    with pytest.raises(TypeError):
        MASKED._mask(arg)


def test_masks_of_empty_set():
    x = L()
    for m in (x._healthy_mask(), x._labeled_mask(), x._unlabeled_mask(), x._mask(0), x._mask("a")):
        assert m.dtype == np.uint8 and m.shape == (0,)


# --------------------------------------------------------------------------
# dict form


def test_to_dict():
    x = L([0, 1, -1], ["healthy", "tümor"])
    d = x.to_dict()
    assert list(d) == ["labels", "label_names"]
    assert d == {"labels": [0, 1, -1], "label_names": ["healthy", "tümor"]}
    assert all(type(v) is int for v in d["labels"])
    d["labels"].append(3)
    d["label_names"][0] = "x"
    assert state(x) == ([0, 1, -1], ["healthy", "tümor"])
    assert L().to_dict() == {"labels": [], "label_names": []}


@pytest.mark.parametrize(
    "x",
    [
        L([0, 1, -1], ["healthy", "tumor"]),
        L([0, 1], ["Healthy", "a"]),
        L([3, -5, 127, -128], []),
        L.create_unlabeled(4),
        L([2, 2], ["healthy", "a", "a"]),
    ],
)
def test_dict_round_trip(capfd, x):
    y = L.from_dict(x.to_dict())
    assert state(y) == state(x)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "data, values, names",
    [
        ({"labels": [0, 1]}, [0, 1], ["healthy"]),
        ({"labels": [0, 1], "label_names": ("healthy", "x")}, [0, 1], ["healthy"]),
        ({"labels": [0, 1], "label_names": None}, [0, 1], ["healthy"]),
        ({"labels": [0, 1], "label_names": "healthy"}, [0, 1], ["healthy"]),
        ({"labels": [0, 1], "label_names": []}, [0, 1], []),
        ({"labels": [0, 1], "label_names": ["healthy", "x"], "other": object()}, [0, 1], ["healthy", "x"]),
        ({"labels": [True, np.int64(-1)]}, [1, -1], ["healthy"]),
    ],
)
def test_from_dict(data, values, names):
    assert state(L.from_dict(data)) == (values, names)


def test_from_dict_subclasses_and_data_untouched():
    class D(dict):
        pass

    class LL(list):
        pass

    data = D(labels=LL([0, 2]), label_names=LL(["healthy", "a", "b"]))
    y = L().from_dict(data=data)
    assert state(y) == ([0, 2], ["healthy", "a", "b"])
    assert data == {"labels": [0, 2], "label_names": ["healthy", "a", "b"]}


def test_from_dict_warns_for_first_name(capfd):
    y = L.from_dict({"labels": [0], "label_names": ["normal", "x"]})
    assert y.label_names == ["healthy", "x"]
    assert capfd.readouterr().out == WARNING


@pytest.mark.parametrize(
    "data",
    [{"labels": []}, {}, {"labels": (0, 1)}, {"label_names": ["healthy"]}],
)
def test_from_dict_without_labels(data):
    with pytest.raises(ValueError) as e:
        L.from_dict(data)
    assert str(e.value) == EMPTY


@pytest.mark.parametrize(
    "data",
    [
        {"labels": [0, 200]},
        {"labels": [0.5]},
        {"labels": ["0"]},
        {"labels": [0], "label_names": ["healthy", 3]},
        {"labels": [], "label_names": [None]},  # names are read first
        [("labels", [0])],
        "labels",
    ],
)
def test_from_dict_conversion_failures(data):
    with pytest.raises(RuntimeError) as e:
        L.from_dict(data)
    assert str(e.value) == "std::bad_cast"


# --------------------------------------------------------------------------
# the labels view


def test_view_writes_through():
    x = L([0, 1, -1], ["healthy", "tumor"])
    v = x.labels
    assert v.dtype == np.int8 and v.shape == (3,) and v.flags.writeable
    v[0] = 5
    v[2] = -100  # stored without a check
    assert list(x) == [5, 1, -100]
    assert list(x.labels) == [5, 1, -100]
    assert x.label_name(0) == "label5"


@pytest.mark.parametrize(
    "change, after",
    [
        (lambda x: x.clean_labels(), [0, 1, -1, 1]),
        (lambda x: x.relabel({3: 7}), [0, 1, -1, 1]),
        (lambda x: x.relabel({"c": "unlabeled"}), [0, -1, -1, -1]),
    ],
)
def test_view_after_storage_rewrite(change, after):
    x = L([0, 3, -1, 3], ["healthy", "a", "b", "c"])
    v = x.labels
    change(x)
    # the old view is still safe to read and write, and shows the set
    assert list(v) == after
    v[0] = 2
    v[:] = v[::-1].copy()
    assert list(x.labels) == list(v)


def test_view_keeps_owner_alive():
    class Marker:
        pass

    x = L([4, 5, 6])
    m = Marker()
    x.marker = m  # instances take attributes
    alive = weakref.ref(m)
    del m
    v = x.labels
    del x
    gc.collect()
    assert alive() is not None
    assert list(v) == [4, 5, 6]
    v[1] = -7
    assert list(v) == [4, -7, 6]
    part = v[1:]
    del v
    gc.collect()
    assert alive() is not None and list(part) == [-7, 6]
    del part
    gc.collect()
    assert alive() is None


def test_view_of_owner_after_clean_and_del():
    x = L([9, 9, -1])
    v = x.labels
    x.clean_labels()
    del x
    gc.collect()
    v[0] = 3
    assert list(v) == [3, 1, -1]


def test_view_is_read_only_property():
    x = L([0])
    with pytest.raises(AttributeError):
        x.labels = np.array([1], dtype=np.int8)
    with pytest.raises(AttributeError):
        x.label_names = ["healthy"]


def test_instances_take_attributes_but_no_weak_references():
    x = L([0])
    x.note = "kept"
    assert x.note == "kept"
    with pytest.raises(TypeError):
        weakref.ref(x)


# --------------------------------------------------------------------------
# registration: order, docstrings and signature texts

MEMBERS = [
    ("__init__", None),
    ("labels", "The per-scan label values as an int8 array."),
    ("label_names", "The list of class label names."),
    ("__len__", "Number of labels."),
    ("__getitem__", "Label value at index ``i`` (negative indices count from the end)."),
    ("label_name", "Name of the label of the scan at ``index``."),
    ("label_name_val", "Name of the given numeric label value."),
    ("name_to_value", "Resolve a label name (case-insensitive) to its integer label value."),
    (
        "has_name",
        "Return True when ``name`` (case-insensitive) is registered in ``label_names``, "
        "including the reserved names 'healthy' and 'unlabeled'.",
    ),
    ("is_labeled", "Whether any label is not unlabeled (-1)."),
    ("max_label", "Largest numeric label value present."),
    ("num_classes", "Number of distinct labeled classes (excludes unlabeled)."),
    ("unique_labels", "The distinct numeric label values present."),
    ("verify_integrity", "Raise if the labels are inconsistent with their names."),
    ("_healthy_mask", None),
    ("_labeled_mask", None),
    ("_unlabeled_mask", None),
    ("_mask", None),
    ("to_binary", "Convert the labels to binary classification labels."),
    ("class_distribution", "Count the number of signals in each class."),
    ("to_one_hot", "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero."),
    (
        "clean_labels",
        "Compact the label space in place so label values are consecutive integers starting from 0.",
    ),
    (
        "relabel",
        "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).",
    ),
    (
        "merge",
        "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name "
        "keep the same value in the result.",
    ),
    ("copy", "Return a deep copy of the labels."),
    ("take", "Return the labels at the given scan indices."),
    ("create_unlabeled", "Create ``num_signals`` unlabeled (-1) labels."),
    ("to_dict", "Serialize the labels to a dict."),
    ("from_dict", "Recreate labels from a ``to_dict`` dict."),
]


def test_member_order():
    names = [n for n in L.__dict__ if n in {m for m, _ in MEMBERS}]
    assert names == [m for m, _ in MEMBERS]


@pytest.mark.parametrize("name, first", [m for m in MEMBERS if m[1]])
def test_docstrings(name, first):
    member = L.__dict__[name]
    doc = member.__doc__
    assert first in doc.splitlines()


def test_class_and_module_docstrings():
    assert L.__doc__.splitlines()[0] == (
        "Per-scan class labels (int8; -1 = unlabeled) together with their names.  "
        "Label 0 is always named 'healthy'."
    )
    assert "Merge a list of label objects into a single one." in dv.merge_labels.__doc__.splitlines()
    assert (
        "Create labels from an array of int8 class ids and an optional list of label names."
        in L.__init__.__doc__.splitlines()
    )


@pytest.mark.parametrize(
    "member, text",
    [
        (
            L.__init__,
            "__init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | collections.abc.Sequence[int], "
            "label_names: collections.abc.Sequence[str] = []) -> None",
        ),
        (L.to_binary, "to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        (L.to_one_hot, "to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        (L.relabel, "relabel(self, mapping: dict[int | str, int | str]) -> None"),
        (L.to_dict, "to_dict(self) -> dict[str, object]"),
        (L.from_dict, "from_dict(data: dict[str, object]) -> SAMLabels"),
    ],
)
def test_signature_texts(member, text):
    assert text in member.__doc__.splitlines()


def test_module_function_registered_after_class():
    names = list(vars(dv))
    assert names.index("SAMLabels") < names.index("merge_labels")


def test_names_beyond_int8_resolve_to_no_value():
    # Index 200 would narrow to -56, a value that is present here.
    names = ["healthy"] + [f"n{i}" for i in range(1, 201)] + ["label3"]
    x = L([0, -56, 3, 127], names)
    assert x.name_to_value("n200") == -1
    assert x.name_to_value("n127") == 127
    assert x.name_to_value("label3") == 3  # generated form still applies
    assert list(x.to_binary("n200")) == [0, 0, 0, 0]
    assert list(x._mask("n127")) == [0, 0, 0, 1]
    assert x.has_name("n200")
    with pytest.raises(KeyError):
        x.relabel({"n200": 0})
    assert list(x.labels) == [0, -56, 3, 127]

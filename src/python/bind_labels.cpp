// SAMLabels and merge_labels.
#include <Python.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>


#include "core/labels.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

namespace {

// Class docstring of SAMLabels, given to nb::class_ in register_sam_labels. The rules it states
// come from sam_labels itself; the bindings here add no checks of their own.
const char *const kClassDoc =
    "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'.\n"
    "\n"
    "Values below -1 are stored as given but fail ``verify_integrity``; positive values\n"
    "name their class through ``label_names`` (value i at index i) or, beyond it, as\n"
    "'label<i>'. Names are compared case-insensitively.";

// Docstring of the two-argument constructor. labels and label_names are converted to
// std::vector<int8_t> and std::vector<std::string> before sam_labels sees them, so an integer
// outside -128..127 is refused during that conversion.
const char *const kInitDoc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : array_like of int\n"
    "    One class id per scan, each within -128..127 (-1 = unlabeled, 0 = healthy).\n"
    "label_names : sequence of str, optional\n"
    "    Name of class i at index i. When given, the first name must be 'healthy'\n"
    "    (any letter case); any other first name is replaced by 'healthy' with a\n"
    "    warning printed on standard output.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``labels`` is empty.\n"
    "TypeError\n"
    "    If a label is not an integer within -128..127.";

// Docstring of the labels property served by labels_view. The view shares memory with
// sam_labels::labels, so values written through numpy skip verify_integrity.
const char *const kLabelsDoc =
    "The per-scan label values as an int8 array.\n"
    "\n"
    "The array is a writable view of the stored labels: writing into it changes this\n"
    "object, without any check of the written values. It keeps this object alive.";

// The getter returns the vector by value, and nanobind builds a fresh Python list from it on every
// access; that is why edits to the list are lost.
const char *const kLabelNamesDoc =
    "The list of class label names.\n"
    "\n"
    "A new list on every access; changing it does not change the labels.";

const char *const kLenDoc = "Number of labels.";

// __getitem__ binds sam_labels::at and label_name binds sam_labels::label_name, and the two treat
// negative indices differently. Each docstring describes its own method, so keep them distinct.
const char *const kGetitemDoc =
    "Label value at index ``i`` (negative indices count from the end).\n"
    "\n"
    "Raises\n"
    "------\n"
    "IndexError\n"
    "    If the index lies outside the labels.";

const char *const kLabelNameDoc =
    "Name of the label of the scan at ``index``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "index : int\n"
    "    Scan index, 0 <= index < len(self) (negative indices are not counted from\n"
    "    the end).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The name of the label value at that index.\n"
    "\n"
    "Raises\n"
    "------\n"
    "IndexError\n"
    "    If the index lies outside the labels.";

const char *const kLabelNameValDoc =
    "Name of the given numeric label value.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "label_value : int\n"
    "    A label value within -128..127.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    'unlabeled' for -1, 'healthy' for 0, 'N/A' for values below -1, the\n"
    "    registered name of a positive value, or 'label<value>' beyond the names.";

// Docstring of name_to_value. It returns -1 both for 'unlabeled' and for unknown names, so a
// caller cannot tell the two apart from the result alone.
const char *const kNameToValueDoc =
    "Resolve a label name (case-insensitive) to its integer label value.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    'healthy', 'unlabeled', a registered name, or 'label<value>' for a value\n"
    "    present in the labels.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The label value; -1 for 'unlabeled' and for every name that does not\n"
    "    resolve.";

const char *const kHasNameDoc =
    "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the reserved names "
    "'healthy' and 'unlabeled'.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str\n"
    "    The name to look for.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bool";

const char *const kIsLabeledDoc = "Whether any label is not unlabeled (-1).";

const char *const kMaxLabelDoc =
    "Largest numeric label value present.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the label set has no values.";

const char *const kNumClassesDoc = "Number of distinct labeled classes (excludes unlabeled).";

const char *const kUniqueDoc =
    "The distinct numeric label values present.\n"
    "\n"
    "Ascending, without -1.";

// Docstring of verify_integrity, bound directly to the member function with no wrapper.
const char *const kVerifyDoc =
    "Raise if the labels are inconsistent with their names.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the labels are empty, contain values below -1, are not covered by the\n"
    "    names, or the names do not start with 'healthy' or contain a duplicate.";

// Docstring of to_binary; the binding lambda accepts either an int or a str and forwards it as a
// label_ref.
const char *const kToBinaryDoc =
    "Convert the labels to binary classification labels.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "positive_label : int or str\n"
    "    The positive class, by value (-128..127) or by name.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    int8 array: 1 for the positive class, 0 for the other classes, -1 for\n"
    "    unlabeled scans. A name that does not resolve selects nothing.";

const char *const kClassDistDoc =
    "Count the number of signals in each class.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict[str, int]\n"
    "    Number of scans per class name, unlabeled scans included; values that\n"
    "    share a name are counted together.";

// Docstring of to_one_hot; the lambda turns the float32 matrix from sam_labels::to_one_hot into a
// 2-D numpy array.
const char *const kOneHotDoc =
    "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.\n"
    "\n"
    "Meaningful for compacted labels (see ``clean_labels``); a label set without\n"
    "classes gives an (n, 1) zero matrix.";

const char *const kCleanDoc =
    "Compact the label space in place so label values are consecutive integers starting from 0.\n"
    "\n"
    "Classes keep their names and their order; names of absent classes are dropped.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If more than 127 classes besides 'healthy' would be needed.";

// Docstring of relabel. The KeyError it names is produced by the relabel lambda, which catches
// std::out_of_range from sam_labels::relabel.
const char *const kRelabelDoc =
    "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mapping : dict\n"
    "    Old label (value or name) to new label (value or name). A new label given\n"
    "    as a name that does not exist renames the old class. Mappings do not\n"
    "    chain. The label space is compacted afterwards.\n"
    "\n"
    "Raises\n"
    "------\n"
    "KeyError\n"
    "    If a key is a name that does not resolve; the labels stay unchanged.";

// Docstring of merge. The binding copies both objects into a two-element vector and calls
// merge_labels, so merge(a, b) and merge_labels([a, b]) give the same result.
const char *const kMergeDoc =
    "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the same value in "
    "the result.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "other : SAMLabels\n"
    "    The labels appended after these.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    A new label set; neither input changes.";

const char *const kCopyDoc =
    "Return a deep copy of the labels.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the labels are empty.";

const char *const kTakeDoc =
    "Return the labels at the given scan indices.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "indices : sequence of int\n"
    "    Scan indices, in the order wanted; repeats are allowed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    A new label set with the same names.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If no index is given.\n"
    "IndexError\n"
    "    If an index lies outside the labels.";

const char *const kCreateUnlabeledDoc =
    "Create ``num_signals`` unlabeled (-1) labels.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "num_signals : int\n"
    "    Number of scans, at least 1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    Labels all -1, with the names ['healthy'].";

const char *const kToDictDoc =
    "Serialize the labels to a dict.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    {'labels': list of int, 'label_names': list of str}.";

const char *const kFromDictDoc =
    "Recreate labels from a ``to_dict`` dict.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : dict\n"
    "    A dict with the list 'labels' and optionally the list 'label_names'\n"
    "    (default ['healthy']).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels";

// Docstring of the module-level merge_labels. The count check it names is left to the core
// merge_labels, since the binding only converts the sequence.
const char *const kMergeLabelsDoc =
    "Merge a list of label objects into a single one.\n"
    "\n"
    "Classes are matched by name (case-insensitive); labels sharing a name share one\n"
    "value in the result.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "instances : sequence of SAMLabels\n"
    "    Two or more label sets, concatenated in this order.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    A new label set; no input changes.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If fewer than two label sets are given.";


// Builds {'labels': [...], 'label_names': [...]} from the copies. For labels [-1, 0, 2] and names
// ['healthy', 'x'] the result is {'labels': [-1, 0, 2], 'label_names': ['healthy', 'x']};
// from_dict reads this same layout back.
nb::dict to_dict(const sam_labels &s) {
    // Creating Python objects may run a collector pass and with it the
    // caller's finalizers, which could replace these labels: walk copies.
    const std::vector<int8_t> labels = s.labels.to_vector();
    const std::vector<std::string> label_names = s.label_names;
    nb::list values;
    // int8_t is a character type, so each value is widened to int first. nb::int_ then yields a
    // Python integer such as -1.
    for (int8_t v : labels) values.append(nb::int_(static_cast<int>(v)));
    nb::list names;
    for (const auto &n : label_names) {
        // The interpreter's own decoding error for a name that is not UTF-8.
        PyObject *name = PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()), nullptr);
        // A null result means decoding failed with a Python error pending. raise_python_error
        // throws that error, so the caller gets it and the partly filled list is dropped.
        if (!name) nb::raise_python_error();
        // nb::steal adopts the new reference returned by PyUnicode_DecodeUTF8; after the append,
        // only the list keeps the name alive.
        names.append(nb::steal(name));
    }
    nb::dict d;
    d["labels"] = values;
    d["label_names"] = names;
    return d;
}

// The items of a list as they are now, each held by the snapshot: converting
// an item may run the caller's code (an __index__ method), which could
// otherwise shrink the list and free the items still to be read.
nb::tuple list_snapshot(nb::handle list) {
    // PyList_AsTuple copies the current items into a new tuple that holds its own references. On
    // failure it returns null with an error set, which raise_python_error throws.
    PyObject *t = PyList_AsTuple(list.ptr());
    if (!t) nb::raise_python_error();
    // steal takes ownership of the tuple's single reference, so the snapshot is released when the
    // caller's loop ends.
    return nb::steal<nb::tuple>(t);
}

// Accepts only a real dict and throws std::bad_cast otherwise. Names default to ['healthy']; a
// 'label_names' list replaces them entirely, even when empty, while a missing or non-list entry
// keeps the default. A missing or non-list 'labels' entry leaves the values empty. For {'labels':
// [1, -1]} the result is built from values [1, -1] and names ['healthy'].
sam_labels from_dict(nb::handle data) {
    if (!PyDict_Check(data.ptr())) throw std::bad_cast();
    nb::dict d = nb::borrow<nb::dict>(data);
    std::vector<std::string> names{"healthy"};
    if (d.contains("label_names")) {
        nb::object entry = d["label_names"];
        if (PyList_Check(entry.ptr())) {
            names.clear();
            for (nb::handle item : list_snapshot(entry)) {
                // Only str items count as names; any other item type aborts with std::bad_cast
                // before a SAMLabels is built.
                if (!PyUnicode_Check(item.ptr())) throw std::bad_cast();
                names.push_back(nb::cast<std::string>(item));
            }
        }
    }
    std::vector<int8_t> values;
    if (d.contains("labels")) {
        nb::object entry = d["labels"];
        // Each item goes through nb::cast<int8_t>, which throws for anything that is not an
        // integer within int8 range. It reads from a snapshot because that cast may call the
        // item's __index__.
        if (PyList_Check(entry.ptr()))
            for (nb::handle item : list_snapshot(entry)) values.push_back(nb::cast<int8_t>(item));
    }
    // Both vectors are moved into the sam_labels constructor, which decides what empty values or
    // empty names mean.
    return sam_labels(std::move(values), std::move(names));
}

// pointer_and_handle supplies both the C++ object and its Python handle. The handle goes to
// stored_view, so the 1-D array of labels.size() int8 values refers to the object's own storage
// and keeps it alive.
nb::object labels_view(nb::pointer_and_handle<sam_labels> self) {
    // A null pointer means self is not a constructed SAMLabels, so a TypeError is raised instead
    // of dereferencing it.
    if (!self.p) throw nb::type_error("SAMLabels instance expected");
    return stored_view(self.h, self.p->labels, {self.p->labels.size()});
}

}  // namespace

void register_sam_labels(nb::module_ &m) {
    // nb::dynamic_attr lets Python code attach extra attributes to SAMLabels instances.
    nb::class_<sam_labels> cls(m, "SAMLabels", nb::dynamic_attr(), kClassDoc);

    // The no-argument init yields a default-constructed sam_labels. The second init takes
    // converted vectors, and label_names defaults to an empty list, so the constructor decides how
    // missing names are filled.
    cls.def(nb::init<>())
        .def(nb::init<std::vector<int8_t>, std::vector<std::string>>(), nb::arg("labels"),
             nb::arg("label_names") = nb::list(),
             nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
             kInitDoc)
        .def_prop_ro("labels", &labels_view, nb::sig("def labels(self) -> numpy.typing.NDArray[numpy.int8]"),
                     kLabelsDoc)
        .def_prop_ro(
            "label_names", [](const sam_labels &s) { return s.label_names; }, kLabelNamesDoc)
        .def("__len__", &sam_labels::size, kLenDoc)
        .def("__getitem__", &sam_labels::at, kGetitemDoc)
        .def("label_name", &sam_labels::label_name, nb::arg("index"), kLabelNameDoc)
        .def("label_name_val", &sam_labels::label_name_val, nb::arg("label_value"), kLabelNameValDoc)
        .def("name_to_value", &sam_labels::name_to_value, nb::arg("name"), kNameToValueDoc)
        .def("has_name", &sam_labels::has_name, nb::arg("name"), kHasNameDoc)
        .def("is_labeled", &sam_labels::is_labeled, kIsLabeledDoc)
        .def("max_label", &sam_labels::max_label, kMaxLabelDoc)
        .def_prop_ro("num_classes", &sam_labels::num_classes, kNumClassesDoc)
        .def_prop_ro("unique_labels", &sam_labels::unique_labels, kUniqueDoc)
        .def("verify_integrity", &sam_labels::verify_integrity, kVerifyDoc)
        .def("_healthy_mask", [](const sam_labels &s) { return to_numpy_u8(s.healthy_mask()); })
        .def("_labeled_mask", [](const sam_labels &s) { return to_numpy_u8(s.labeled_mask()); })
        .def("_unlabeled_mask", [](const sam_labels &s) { return to_numpy_u8(s.unlabeled_mask()); })
        .def("_mask", [](const sam_labels &s, int8_t v) { return to_numpy_u8(s.mask(v)); })
        .def("_mask", [](const sam_labels &s, const std::string &name) { return to_numpy_u8(s.mask(name)); })
        .def(
            "to_binary",
            [](const sam_labels &s, const std::variant<int8_t, std::string> &positive) {
                // The variant's active index picks the label_ref alternative: index 0 keeps the
                // numeric value and index 1 the name. So to_binary(2) reaches
                // sam_labels::to_binary as a value and to_binary('x') as a name.
                const label_ref ref = positive.index() == 0 ? label_ref(std::in_place_index<0>, std::get<0>(positive))
                                                            : label_ref(std::in_place_index<1>, std::get<1>(positive));
                return to_numpy_i8(s.to_binary(ref));
            },
            nb::arg("positive_label"),
            nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"), kToBinaryDoc)
        .def("class_distribution", &sam_labels::class_distribution, kClassDistDoc)
        .def(
            "to_one_hot", [](const sam_labels &s) { return to_numpy_array2d_f32(s.to_one_hot()); },
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"), kOneHotDoc)
        .def("clean_labels", &sam_labels::clean_labels, kCleanDoc)
        .def(
            "relabel",
            [](sam_labels &s, const nb::dict &mapping) {
                // The mapping is converted before the try block, so errors from
                // relabel_map_from_dict propagate unchanged. Only std::out_of_range thrown by
                // sam_labels::relabel is translated.
                const relabel_map map = relabel_map_from_dict(mapping);
                try {
                    s.relabel(map);
                } catch (const std::out_of_range &e) {
                    // Left alone, nanobind would report std::out_of_range as IndexError;
                    // raise_with_message raises a KeyError from it instead, as kRelabelDoc
                    // promises.
                    raise_with_message(PyExc_KeyError, e);
                }
            },
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), kRelabelDoc)
        .def(
            "merge",
            [](const sam_labels &self, const sam_labels &other) {
                // Both arguments are copied into a local vector because merge_labels takes a
                // sequence; the copies leave self and other unchanged.
                const std::vector<sam_labels> sets{self, other};
                return merge_labels(sets);
            },
            kMergeDoc)
        .def("copy", &sam_labels::copy, kCopyDoc)
        .def("take", &sam_labels::take, kTakeDoc)
        .def_static("create_unlabeled", &sam_labels::create_unlabeled, nb::arg("num_signals"), kCreateUnlabeledDoc)
        .def("to_dict", &to_dict, nb::sig("def to_dict(self) -> dict[str, object]"), kToDictDoc)
        .def_static("from_dict", &from_dict, nb::arg("data"),
                    nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"), kFromDictDoc);

    // The module-level function receives the Python sequence as a vector of sam_labels copies and
    // forwards it unchanged to the core merge_labels.
    m.def(
        "merge_labels", [](const std::vector<sam_labels> &instances) { return merge_labels(instances); },
        nb::arg("instances"), kMergeLabelsDoc);
}

}  // namespace duroviz::py

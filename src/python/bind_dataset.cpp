// Python class SAMDataset: pooling, files, views, bookkeeping, label views,
// index lists and relabelling.
#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "core/dataset.hpp"
#include "io/h5samd.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"
#include "python/docs.hpp"

namespace duroviz::py {

namespace {

using namespace nb::literals;
namespace fs = std::filesystem;

using f32_array = nb::typed<nb::object, nb::ndarray<nb::numpy, float>>;
using index_value = std::variant<std::vector<int64_t>, nb::ndarray<const int64_t, nb::device::cpu>>;

// nb::steal adopts the reference that release() hands over, so ownership passes without an extra
// increment or decrement. The typed wrapper only changes how the return type is printed in
// signatures.
f32_array typed_f32(nb::object o) { return nb::steal<f32_array>(o.release()); }

// A writable view of a stored matrix; it shares the matrix's buffer, so a
// later replacement of the matrix leaves the view on memory it still owns.
f32_array matrix_view(nb::handle self, const array2d<float> &m) {
    // The owning Python object self goes to stored_view together with the raw buffer and the shape
    // rows by cols. A matrix with 0 rows still gives a 2-D view of shape (0, cols).
    return typed_f32(stored_view(self, m.data, {m.rows, m.cols}));
}

// Assigning index lists accepts either a Python sequence of int or an int64 CPU array. Both end as
// one flat std::vector<int64_t>.
std::vector<int64_t> indices_from(index_value &&v) {
    // get_if yields null when v holds the array alternative. A sequence is moved out of the
    // variant rather than copied.
    if (auto *seq = std::get_if<std::vector<int64_t>>(&v)) return std::move(*seq);
    // Alternative 1 is the ndarray. Per the property docs, flatten_i64 takes all of its elements
    // in row-major order, so a (2, 3) array becomes six indices.
    return flatten_i64(std::get<1>(v));
}

// One path per string, in input order. An empty list gives an empty vector, and no extension is
// checked here.
std::vector<fs::path> paths_from(const std::vector<std::string> &texts) {
    std::vector<fs::path> out;
    out.reserve(texts.size());
    for (const std::string &t : texts) out.emplace_back(t);
    return out;
}

// numpy.rec.fromarrays takes one array per field, so the per-signal records are split into three
// columns of equal length. That length is records.size(), one row per signal.
nb::object spatial_recarray(const sam_dataset &d) {
    // spatial_records is called once per property read, and the result is kept locally for the
    // three columns.
    const std::vector<spatial_record> records = d.spatial_records();
    std::vector<int32_t> idx;
    std::vector<float> x, y;
    idx.reserve(records.size());
    x.reserve(records.size());
    y.reserve(records.size());
    for (const spatial_record &r : records) {
        idx.push_back(r.idx);
        x.push_back(r.x);
        y.push_back(r.y);
    }
    // numpy is imported on each call; once loaded, this is a module lookup.
    nb::module_ np = nb::module_::import_("numpy");
    nb::object a = to_numpy_i32(std::move(idx));
    nb::object b = to_numpy_f32(std::move(x));
    nb::object c = to_numpy_f32(std::move(y));
    // The names string is positional. a, b and c must stay in the order idx, x, y, or the fields
    // get swapped labels.
    return np.attr("rec").attr("fromarrays")(nb::make_tuple(a, b, c), "names"_a = "idx,x,y");
}

// Built from the same spatial_records as the spatial property, so handler_ids()[i] equals
// spatial.idx[i] for every row. The x and y values are computed but dropped.
std::vector<int32_t> handler_ids(const sam_dataset &d) {
    const std::vector<spatial_record> records = d.spatial_records();
    std::vector<int32_t> out;
    out.reserve(records.size());
    for (const spatial_record &r : records) out.push_back(r.idx);
    return out;
}

const char *const kClassDoc =
    "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing "
    "and supervised or unsupervised learning.\n"
    "\n"
    "Every A-scan of every cube is one row of the float32 matrix ``X``, cube after cube and, within a cube, line "
    "by line; shorter scans are right-padded with ``pad_value`` to the longest scan length ``maxlen``. The labels "
    "of the cubes are merged by class name. ``cube_shapes``, ``cube_resolutions`` and ``scanlens`` keep one entry "
    "per cube, so that every row can be traced back to its cube and grid position.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "X : numpy.ndarray\n"
    "    float32 signal matrix (num_samples, maxlen); a writable view.\n"
    "labels : SAMLabels or None\n"
    "    The merged labels, None when the dataset is unsupervised.\n"
    "Z, V : numpy.ndarray or None\n"
    "    Optional float32 matrices set by the caller.\n"
    "train_indices, test_indices : numpy.ndarray\n"
    "    int64 row indices for training and testing.\n";

const char *const kInitDoc =
    "Build a dataset from a list of scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "handlers : sequence of SAMScan\n"
    "    The cubes, in order. A lazily opened scan is loaded (and stays loaded). Each scan's samples must match "
    "its header's grid and scan length.\n"
    "pad_value : float, default 0.0\n"
    "    Value that pads the rows of shorter scans (stored as float32).\n"
    "unsupervised : bool or None, default None\n"
    "    None: unsupervised exactly when some scan has no label other than -1. False requires every scan to be "
    "labelled.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For no scans, a scan with empty labels, a scan whose samples do not match its header, or an unlabelled "
    "scan in a supervised dataset (\"Cube <i> is unlabeled but dataset is supervised. ...\").\n"
    "OverflowError\n"
    "    If a grid shape or scan length does not fit in int32.\n";

const char *const kLoadDoc =
    "Load a dataset from a .h5samd file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path ending in .h5samd (exactly, in lower case).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The dataset as stored; ``pad_value`` is 0.0, the train indices are 0 .. num_samples - 1, there are no "
    "test indices and ``shuffled`` is False.\n";

// DUROVIZ_WRITE_PATHS_DOC is joined to the neighbouring literals by adjacent-literal
// concatenation. It must therefore expand to a string literal.
const char *const kSaveDoc =
    "Save the dataset to a .h5samd file.\n"
    "\n"
    "``pad_value``, the index lists and ``shuffled`` are not stored.\n"
    "\n"
    DUROVIZ_WRITE_PATHS_DOC "\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path ending in .h5samd (exactly, in lower case).\n";

const char *const kCopyDoc =
    "Return a deep copy of the dataset.\n"
    "\n"
    "The labels are rebuilt through the label-set constructor (its first-name rule applies again).";

// Like kSaveDoc, this embeds the shared write-path text through the same macro. A change to that
// macro changes both docstrings.
const char *const kConvertDoc =
    "Convert multiple .h5sam files into a single .h5samd file.\n"
    "\n"
    "The pooled matrix is never held in memory: the inputs are read twice, the second time streaming their rows "
    "into the file. An output that is one of the inputs (also through a link) is refused with ValueError before "
    "anything is read or written.\n"
    "\n"
    DUROVIZ_WRITE_PATHS_DOC "\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    The .h5sam inputs (extension exactly .h5sam), in order.\n"
    "output_path : str\n"
    "    The .h5samd output.\n"
    "pad_value : float, default 0.0\n"
    "    Padding of the shorter rows in the file (not stored; the dataset returned reports 0.0).\n"
    "unsupervised : bool or None, default None\n"
    "    As for the constructor.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The output file read back.\n";

const char *const kXDoc =
    "Signal matrix (num_samples, maxlen) float32.\n\n"
    "A writable view: writing into it changes the dataset. It keeps its memory when the dataset replaces X.";

// Passed through nb::sig so the getter shows SAMLabels | None instead of the signature nanobind
// derives from the raw pointer return type.
const char *const kLabelsSig = "def labels(self) -> SAMLabels | None";

const char *const kLabelsDoc =
    "Merged labels, or None for unsupervised datasets.\n\n"
    "Returned by reference: changes through it change the dataset.";

const char *const kZDoc =
    "Transformed feature matrix (float32), or None.\n\n"
    "Reading gives a writable view; assigning copies a float32 2-D array (any row count) or removes "
    "the matrix with None.";

const char *const kVDoc =
    "Optional extra per-sample vectors (num_samples, features) float32, or None.\n\n"
    "Reading gives a writable view; assigning copies a float32 2-D array (any row count) or removes "
    "the matrix with None.";

const char *const kUnsupervisedDoc = "Whether the dataset carries no labels.";

const char *const kPadValueDoc = "Value used to pad shorter scans.";

const char *const kNumSamplesDoc = "Total number of signals across all cubes.";

const char *const kNumFeaturesSig = "def num_features(self) -> int | None";

const char *const kNumFeaturesDoc = "Number of columns of ``Z``, or None if not set.";

const char *const kMaxlenDoc = "Common (padded) scan length of ``X``.";

const char *const kNumClassesDoc = "Number of labeled classes.\n\nRaises RuntimeError for an unsupervised dataset.";

const char *const kCubeShapesDoc = "Spatial shape ``(nlines, cols)`` of each cube.";

const char *const kCubeResolutionsDoc = "Lateral resolution (um/pixel) of each cube.";

const char *const kScanlensDoc = "Original scan length of each cube.";

const char *const kTrainIndicesDoc =
    "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.\n\n"
    "Assigning takes a sequence of int or an int64 array (all elements, in row-major order); nothing is "
    "checked.";

const char *const kTestIndicesDoc =
    "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.\n\n"
    "Assigning takes a sequence of int or an int64 array (all elements, in row-major order); nothing is "
    "checked.";

const char *const kShuffledDoc =
    "Whether the last split randomized the sample indices (informational; reset to False on load).";

const char *const kSpatialSig = "def spatial(self) -> numpy.recarray";

const char *const kSpatialDoc = "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.";

const char *const kDatasetLabelNamesSig = "def dataset_label_names(self) -> list[str]";

const char *const kDatasetLabelNamesDoc = "The list of class label names (requires labels).";

const char *const kHandlerIdsSig = "def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]";

const char *const kHandlerIdsDoc = "Cube id of each signal (int32).";

const char *const kCubeCountsSig = "def cube_counts(self) -> dict[int, int]";

const char *const kCubeCountsDoc = "Number of signals per cube id.";

// Replaces the generated signature of convert_from_paths. Parameter names, order and defaults must
// be kept equal to the "_a" arguments given at registration.
const char *const kConvertSig =
    "def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: "
    "float = 0.0, unsupervised: bool | None = None) -> SAMDataset";

const char *const kPreprocessDoc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "strategy : str\n"
    "    One of 'lp', 'bp', 'gate', 'savgol', 'medfilt', 'detrend', 'envelope', 'normalize', 'moving_average' "
    "(exactly).\n"
    "cutoff, cutoff_low, cutoff_high, fs : float\n"
    "    Cut-off frequencies and sampling rate in Hz ('lp', 'bp').\n"
    "mode : str\n"
    "    Normalisation mode ('normalize').\n"
    "window_length, polyorder : int\n"
    "    Savitzky-Golay window and polynomial order ('savgol').\n"
    "kernel_size : int\n"
    "    Median filter kernel ('medfilt').\n"
    "start, end : int\n"
    "    Gate bounds in samples ('gate').\n"
    "window : int\n"
    "    Moving-average window ('moving_average').\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unknown strategy (\"Unknown preprocess strategy: <strategy>\"); ``X`` is then unchanged.\n";

// The failures every per-cube view shares.
#define CUBE_VIEW_RAISES                                                                     \
    "\n"                                                                                     \
    "\n"                                                                                     \
    "Raises\n"                                                                               \
    "------\n"                                                                               \
    "IndexError\n"                                                                           \
    "    For a cube index outside 0 .. number of cubes - 1 (\"cube index out of range\").\n" \
    "ValueError\n"                                                                           \
    "    If the per-cube bookkeeping describes rows that the source does not have."

// CUBE_VIEW_RAISES is appended by literal concatenation, so the four cube docstrings share one
// Raises section. Any text added after the macro would land inside that section.
const char *const kCubeXDoc =
    "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.\n\n"
    "A copy of the cube's rows of ``X``, padding included." CUBE_VIEW_RAISES;
const char *const kCubeZDoc =
    "Cube ``idx`` of the transformed features ``Z``.\n\n"
    "A copy of the cube's rows of ``Z``; RuntimeError when ``Z`` is not set." CUBE_VIEW_RAISES;
const char *const kCubeVDoc =
    "Cube ``idx`` of the extra per-sample vectors ``V``.\n\n"
    "A copy of the cube's rows of ``V``; RuntimeError when ``V`` is not set." CUBE_VIEW_RAISES;
const char *const kCubeLabelsDoc =
    "Cube ``idx`` labels as a (nlines, cols) int8 array.\n\n"
    "RuntimeError for an unsupervised dataset." CUBE_VIEW_RAISES;

const char *const kCubeXSig = "def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]";

const char *const kCubeZSig = "def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]";

const char *const kCubeVSig = "def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]";

const char *const kCubeLabelsSig = "def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]";

const char *const kClassDistributionSig = "def class_distribution(self) -> dict[str, int]";

const char *const kClassDistributionDoc = "Counts of each label name across the dataset (requires labels).";

const char *const kToBinarySig = "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]";

const char *const kToBinaryDoc =
    "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
    "name.";

const char *const kToOneHotSig = "def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]";

const char *const kToOneHotDoc = "One-hot matrix (num_samples, num_classes) float32.";

const char *const kRelabelDoc =
    "Remap the dataset labels according to ``mapping``.\n\n"
    "Keys and values are label values (int) or names (str); a name that resolves to nothing raises "
    "IndexError. RuntimeError for an unsupervised dataset.";

}  // namespace

// Registers SAMDataset on module m. nb::dynamic_attr gives instances a __dict__, so Python code
// may attach extra attributes to a dataset.
void register_sam_dataset(nb::module_ &m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", nb::dynamic_attr(), kClassDoc);

    cls.def(
        "__init__",
        [](sam_dataset *self, const held_sequence<sam_scan> &handlers, late<float> pad_value,
           std::optional<late<bool>> unsupervised) {
            // The tuple holds every scan until the call ends. Each scan is
            // loaded as it is taken, before the other arguments convert, so
            // a lazily opened one ends loaded whether or not the call then
            // succeeds; their samples are read only after every conversion.
            std::vector<const sam_scan *> scans;
            // A None element is noted rather than rejected at once. The loop goes on, so every
            // real scan after it is still loaded, and the TypeError is raised only after pad_value
            // and unsupervised have been read.
            bool has_none = false;
            for (nb::handle item : handlers.items) {
                if (item.is_none()) {
                    has_none = true;
                    continue;
                }
                sam_scan *s = nullptr;
                // try_cast runs with implicit conversion off. An element that is neither None nor
                // a SAMScan hands the call to the next __init__ overload, if any.
                if (!nb::try_cast(item, s, false) || !s) throw nb::next_overload();
                // Loading happens before the pointer is stored. A lazily opened scan stays loaded
                // even if a later element or argument makes the call fail.
                s->load();
                scans.push_back(s);
            }
            const float pad = pad_value.get();
            std::optional<bool> unsup;
            if (unsupervised) unsup = unsupervised->get();
            if (has_none) throw nb::type_error("SAMDataset: every element of 'handlers' must be a SAMScan");
            // Placement new builds the dataset in the storage nanobind gives __init__. The raw
            // pointers in scans stay valid because the held sequence keeps every scan alive until
            // the call returns.
            new (self) sam_dataset(scans, pad, unsup);
        },
        "handlers"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(), kInitDoc);
    // rv_policy::move moves the loaded dataset into the new Python object, so the read matrix is
    // not copied a second time.
    cls.def_static(
        "load", [](const std::string &path) { return read_h5samd(fs::path(path)); }, "path"_a, kLoadDoc,
        nb::rv_policy::move);
    cls.def(
        "save", [](const sam_dataset &d, const std::string &path) { write_h5samd(fs::path(path), d); }, kSaveDoc);
    // deep_copy gives an independent dataset. Move policy avoids one more copy when handing it to
    // Python.
    cls.def(
        "copy", [](const sam_dataset &d) { return d.deep_copy(); }, kCopyDoc, nb::rv_policy::move);

    // -- matrices and labels --
    cls.def_prop_ro(
        "X", [](nb::pointer_and_handle<sam_dataset> ph) { return matrix_view(ph.h, ph.p->X); }, kXDoc);
    // Returns a pointer into the dataset's optional labels, and nullptr becomes None.
    // reference_internal keeps the dataset alive while Python holds the labels object, so edits
    // through it reach the dataset.
    cls.def_prop_ro(
        "labels", [](sam_dataset &d) -> sam_labels * { return d.labels ? &*d.labels : nullptr; },
        nb::for_getter(nb::sig(kLabelsSig)), nb::for_getter(nb::rv_policy::reference_internal), kLabelsDoc);
    // One getter/setter pair serves both Z and V. is_z is taken from the name's first letter,
    // captured by value, and picks the member and the docstring.
    for (const char *name : {"Z", "V"}) {
        const bool is_z = name[0] == 'Z';
        cls.def_prop_rw(
            name,
            [is_z](nb::pointer_and_handle<sam_dataset> ph) -> std::optional<f32_array> {
                // Bound by reference to the member, so the view below points at the stored buffer,
                // not at a copy.
                const std::optional<array2d<float>> &mat = is_z ? ph.p->Z : ph.p->V;
                if (!mat) return std::nullopt;
                // Same sharing as X: writes through the returned array change Z or V in the
                // dataset.
                return matrix_view(ph.h, *mat);
            },
            [is_z](sam_dataset &d, std::optional<in_array<float, 2>> value) {
                std::optional<array2d<float>> &mat = is_z ? d.Z : d.V;
                // Assigning None drops the matrix; num_features then reads None when this is Z.
                if (!value) {
                    mat.reset();
                    return;
                }
                // The new matrix comes from array2d_f32_from_ndarray. No row count is compared
                // with X at this point.
                mat = array2d_f32_from_ndarray(*value);
            },
            nb::for_setter("value"_a.none()), is_z ? kZDoc : kVDoc);
    }

    // -- flags and sizes --
    cls.def_prop_ro(
        "unsupervised", [](const sam_dataset &d) { return d.unsupervised; }, kUnsupervisedDoc);
    // Widened to double for Python. The value was stored as float, so a pad of 0.1 reads back as
    // 0.10000000149011612.
    cls.def_prop_ro(
        "pad_value", [](const sam_dataset &d) { return static_cast<double>(d.pad_value); }, kPadValueDoc);
    cls.def_prop_ro(
        "num_samples", [](const sam_dataset &d) { return static_cast<uint64_t>(d.X.rows); }, kNumSamplesDoc);
    // Reports Z's column count only; V has no bearing on it. It is None when Z is unset.
    cls.def_prop_ro(
        "num_features",
        [](const sam_dataset &d) -> std::optional<uint64_t> {
            if (!d.Z) return std::nullopt;
            return static_cast<uint64_t>(d.Z->cols);
        },
        nb::for_getter(nb::sig(kNumFeaturesSig)), kNumFeaturesDoc);
    cls.def_prop_ro(
        "maxlen", [](const sam_dataset &d) { return static_cast<uint64_t>(d.X.cols); }, kMaxlenDoc);
    cls.def_prop_ro(
        "num_classes", [](const sam_dataset &d) { return static_cast<uint64_t>(d.num_classes()); }, kNumClassesDoc);
    // The lambda returns the member by value, so each read gives a fresh list. Changing that list
    // leaves the dataset unchanged.
    cls.def_prop_ro(
        "cube_shapes", [](const sam_dataset &d) { return d.cube_shapes; }, kCubeShapesDoc);
    cls.def_prop_ro(
        "cube_resolutions", [](const sam_dataset &d) { return d.cube_resolutions; }, kCubeResolutionsDoc);
    cls.def_prop_ro(
        "scanlens", [](const sam_dataset &d) { return d.scanlens; }, kScanlensDoc);

    // -- index lists --
    cls.def_prop_rw(
        "train_indices", [](const sam_dataset &d) { return to_ndarray_i64(std::vector<int64_t>(d.train_indices)); },
        [](sam_dataset &d, index_value v) { d.train_indices = indices_from(std::move(v)); },
        nb::for_getter(nb::rv_policy::move), kTrainIndicesDoc);
    // As with train_indices, the getter first copies the vector and moves the copy into a new
    // int64 array, so numpy edits don't persist. The setter replaces the whole list with no range
    // check here.
    cls.def_prop_rw(
        "test_indices", [](const sam_dataset &d) { return to_ndarray_i64(std::vector<int64_t>(d.test_indices)); },
        [](sam_dataset &d, index_value v) { d.test_indices = indices_from(std::move(v)); },
        nb::for_getter(nb::rv_policy::move), kTestIndicesDoc);
    cls.def_prop_rw(
        "shuffled", [](const sam_dataset &d) { return d.shuffled; }, [](sam_dataset &d, bool v) { d.shuffled = v; },
        kShuffledDoc);

    // -- positions, names, counts --
    cls.def_prop_ro("spatial", &spatial_recarray, nb::for_getter(nb::sig(kSpatialSig)), kSpatialDoc);
    cls.def_prop_ro(
        "dataset_label_names", [](const sam_dataset &d) { return decoded_list(d.label_names()); },
        nb::for_getter(nb::sig(kDatasetLabelNamesSig)), kDatasetLabelNamesDoc);
    // Builds a fresh int32 array on each read, one entry per row of X.
    cls.def_prop_ro(
        "handler_ids", [](const sam_dataset &d) { return to_numpy_i32(handler_ids(d)); },
        nb::for_getter(nb::sig(kHandlerIdsSig)), kHandlerIdsDoc);
    cls.def_prop_ro(
        "cube_counts",
        [](const sam_dataset &d) {
            nb::dict out;
            const std::vector<int64_t> counts = d.cube_counts();
            // Keys are the 0-based positions in counts. For counts {12, 30} the dict is {0: 12, 1:
            // 30}, and nb::int_ turns the size_t into a Python int.
            for (std::size_t i = 0; i < counts.size(); ++i) out[nb::int_(i)] = nb::int_(counts[i]);
            return out;
        },
        nb::for_getter(nb::sig(kCubeCountsSig)), kCubeCountsDoc);

    // -- conversion, preprocessing --
    cls.def_static(
        "convert_from_paths",
        [](const std::vector<std::string> &input_paths, const std::string &output_path, float pad_value,
           std::optional<bool> unsupervised) {
            // Strings become paths in order. The extension checks happen inside the converter.
            const std::vector<fs::path> inputs = paths_from(input_paths);
            // The C++ order is unsupervised then pad_value, while the Python signature puts
            // pad_value first. Keep the two lists apart when editing.
            convert_h5sam_to_h5samd(inputs, fs::path(output_path), unsupervised, pad_value);
            // The result is read back from disk, so it reflects exactly what was written and
            // reports pad_value 0.0. This read loads the whole pooled X into memory, which the
            // conversion itself avoided.
            return read_h5samd(fs::path(output_path));
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::sig(kConvertSig), kConvertDoc, nb::rv_policy::move);
    // Every parameter is always passed, whatever the strategy. Defaults fill the ones that
    // strategy does not use.
    cls.def(
        "_preprocess",
        [](sam_dataset &d, const std::string &strategy, double cutoff, double cutoff_low, double cutoff_high,
           double fs_, const std::string &mode, uint64_t window_length, uint64_t polyorder, uint64_t kernel_size,
           uint64_t start, uint64_t end, uint64_t window) {
            // All fields are copied into preprocess_params regardless of strategy;
            // preprocess_dataset picks the ones it needs.
            preprocess_params p;
            p.cutoff = cutoff;
            p.cutoff_low = cutoff_low;
            p.cutoff_high = cutoff_high;
            // The Python keyword stays "fs". The C++ parameter carries an underscore so it does
            // not hide the namespace alias fs inside the lambda.
            p.fs = fs_;
            p.mode = mode;
            p.window_length = window_length;
            p.polyorder = polyorder;
            p.kernel_size = kernel_size;
            p.start = start;
            p.end = end;
            p.window = window;
            preprocess_dataset(d, strategy, p);
        },
        "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0, "fs"_a = 0.0, "mode"_a = "minmax",
        "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3, "start"_a = 0, "end"_a = 0, "window"_a = 5,
        kPreprocessDoc);

    // -- per-cube views --
    cls.def(
        "get_cube_X", [](const sam_dataset &d, int32_t idx) { return to_numpy_array3d_f32(d.cube_X(idx)); },
        nb::sig(kCubeXSig), kCubeXDoc);
    // idx is int32_t, so a Python int beyond int32 fails argument conversion before cube_Z runs.
    // Range checks against the number of cubes happen in cube_Z.
    cls.def(
        "get_cube_Z", [](const sam_dataset &d, int32_t idx) { return to_numpy_array3d_f32(d.cube_Z(idx)); },
        nb::sig(kCubeZSig), kCubeZDoc);
    // Same shape and range rules as get_cube_Z, reading V instead.
    cls.def(
        "get_cube_V", [](const sam_dataset &d, int32_t idx) { return to_numpy_array3d_f32(d.cube_V(idx)); },
        nb::sig(kCubeVSig), kCubeVDoc);
    // Returns the cube's labels as a 2-D int8 array of nlines by cols, built by
    // to_numpy_array2d_i8.
    cls.def(
        "get_cube_labels", [](const sam_dataset &d, int32_t idx) { return to_numpy_array2d_i8(d.cube_labels(idx)); },
        nb::sig(kCubeLabelsSig), kCubeLabelsDoc);

    // -- label views --
    cls.def(
        "class_distribution",
        [](const sam_dataset &d) {
            nb::dict out;
            // Dict insertion follows the iteration order of class_distribution's result. Each name
            // is decoded to a Python str.
            for (const auto &[name, count] : d.class_distribution()) out[decoded_str(name)] = nb::int_(count);
            return out;
        },
        nb::sig(kClassDistributionSig), kClassDistributionDoc);
    cls.def(
        "to_binary",
        [](const sam_dataset &d, const std::variant<int8_t, std::string> &positive) {
            // Rebuilds the label_ref from the variant by index, keeping whether a number or a name
            // was given. An int outside -128..127 fits neither alternative and fails conversion
            // before reaching this line.
            const label_ref ref = positive.index() == 0 ? label_ref(std::in_place_index<0>, std::get<0>(positive))
                                                        : label_ref(std::in_place_index<1>, std::get<1>(positive));
            return to_numpy_i8(d.to_binary(ref));
        },
        "positive_label"_a, nb::sig(kToBinarySig), kToBinaryDoc);
    cls.def(
        "to_one_hot", [](const sam_dataset &d) { return to_numpy_array2d_f32(d.to_one_hot()); }, nb::sig(kToOneHotSig),
        kToOneHotDoc);
    cls.def(
        "_relabel",
        [](sam_dataset &d, const nb::dict &mapping) {
            // The whole mapping is converted before relabel runs. A bad key or value raises while
            // the labels are still untouched.
            const relabel_map map = relabel_map_from_dict(mapping);
            d.relabel(map);
        },
        kRelabelDoc);
}

}  // namespace duroviz::py

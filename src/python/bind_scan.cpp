// Python class SAMScan: construction, header properties, data access,
// reductions, labels, copying and file round trips.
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
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>


#include "core/scan.hpp"
#include "core/scan_transform.hpp"
#include "dsp/spectral.hpp"
#include "io/h5common.hpp"
#include "io/h5sam.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

namespace {

using namespace nb::literals;
namespace fs = std::filesystem;

using i8_array = nb::typed<nb::object, nb::ndarray<nb::numpy, int8_t>>;
using starts_value = std::variant<std::vector<int32_t>, nb::ndarray<const int32_t, nb::device::cpu>>;

i8_array typed_i8(nb::object o) { return nb::steal<i8_array>(o.release()); }

// A writable view of `count` consecutive A-scans from row `first`; keeps the
// scan object alive and survives any later replacement of its samples.
i8_array rows_view(nb::handle self, const sam_scan &s, std::size_t first, std::size_t count) {
    const int8_t *p = s.data.data.empty() ? nullptr : s.data.row(first);
    return typed_i8(stored_view(self, s.data.data, {count, s.data.cols}, p));
}

i8_array ascan_view(nb::handle self, const sam_scan &s, std::size_t row) {
    const int8_t *p = s.data.data.empty() ? nullptr : s.data.row(row);
    return typed_i8(stored_view(self, s.data.data, {s.data.cols}, p));
}

// The interpreter's own slice rules against `n` rows.
struct resolved_slice {
    Py_ssize_t start, step, count;
};

resolved_slice resolve(const nb::slice &sl, std::size_t n) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(sl.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
    const Py_ssize_t len = n > static_cast<std::size_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(n);
    const Py_ssize_t count = PySlice_AdjustIndices(len, &start, &stop, step);
    return {start, step, count};
}

i8_array get_slice(nb::handle self, const sam_scan &s, const nb::slice &sl) {
    const std::size_t n = s.num_ascans();
    resolved_slice r = resolve(sl, n);
    s.load();
    // A file that changed between opening and loading: select from what
    // was actually read.
    if (s.data.rows != n) r = resolve(sl, s.data.rows);
    if (r.count == 0) return rows_view(self, s, 0, 0);
    s.check_rows(static_cast<std::size_t>(r.start), r.step, static_cast<std::size_t>(r.count));
    if (r.step == 1) return rows_view(self, s, static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.count));
    return typed_i8(
        to_numpy_array2d_i8(s.copy_rows(static_cast<std::size_t>(r.start), r.step, static_cast<std::size_t>(r.count))));
}

// Every element of an int32 array of any shape and layout, in row-major
// index order.
std::vector<int32_t> flatten(const nb::ndarray<const int32_t, nb::device::cpu> &a) {
    const std::size_t nd = a.ndim();
    std::size_t total = 1;
    for (std::size_t d = 0; d < nd; ++d) total *= a.shape(d);
    std::vector<int32_t> out;
    out.reserve(total);
    if (total == 0) return out;
    std::vector<std::size_t> idx(nd, 0);
    const int32_t *base = a.data();
    for (std::size_t k = 0; k < total; ++k) {
        int64_t off = 0;
        for (std::size_t d = 0; d < nd; ++d) off += static_cast<int64_t>(idx[d]) * a.stride(d);
        out.push_back(base[off]);
        for (std::size_t d = nd; d-- > 0;) {
            if (++idx[d] < a.shape(d)) break;
            idx[d] = 0;
        }
    }
    return out;
}

sam_scan scan_from_data(const in_array<int8_t, 2> &data, const sam_header &header,
                        std::optional<std::vector<int32_t>> starts, const sam_labels *samlabels) {
    std::optional<sam_labels> labels;
    if (samlabels) labels = *samlabels;
    sam_header h = header;
    array2d<int8_t> a = array2d_i8_from_ndarray(data);
    return sam_scan(std::move(a), std::move(h), std::move(starts), std::move(labels));
}

const char *class_doc =
    "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
    "optional per-scan start indices.\n"
    "\n"
    "The ``data`` attribute is a zero-copy numpy view of shape (nlines * cols, scanlen): one row per A-scan, "
    "line by line, so the A-scan at grid position (line, col) is row line * cols + col.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    int8 signal matrix of shape (nlines * cols, scanlen); writing into it changes the scan.\n"
    "header : SAMHeader\n"
    "    The acquisition header (grid geometry, sampling, timing and settings).\n"
    "samlabels : SAMLabels\n"
    "    One label per A-scan (-1 unlabeled, 0 healthy, positive values further classes) and the label names.\n"
    "starts : numpy.ndarray or None\n"
    "    Per-scan start indices (int32), -1 where an A-scan has none; None when the scan has no start indices.\n"
    "path : str\n"
    "    The source file path, empty for a scan built from data.\n";

const char *init_path_doc =
    "Load a SAM scan from a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path of the .h5sam file (the extension is compared in any letter case).\n"
    "mmap : bool, default False\n"
    "    With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations "
    "require the data to be loaded.\n";

const char *from_file_doc =
    "Load a SAM scan from a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path of the .h5sam file (the extension is compared in any letter case).\n"
    "mmap : bool, default False\n"
    "    Keep the signal data on disk until first accessed (lazy loading).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The opened scan.\n";

const char *from_data_doc =
    "Build a scan from an int8 signal array and a header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    int8 array of shape (nlines * cols, scanlen), copied into the scan.\n"
    "header : SAMHeader\n"
    "    The acquisition header, copied; its grid and scanlen must match ``data``.\n"
    "starts : array of int32 or sequence of int, optional\n"
    "    Per-scan start indices (-1 for an unaligned A-scan).\n"
    "samlabels : SAMLabels, optional\n"
    "    Labels of the scan, copied; without them every A-scan is unlabeled.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The new scan, with an empty path.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the shape of ``data`` does not match the header (\"Data mismatch with header.\").\n";

const char *handler_from_data_doc =
    "Create a new scan from data and header, without loading from file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    int8 array of shape (nlines * cols, scanlen), copied into the scan.\n"
    "header : SAMHeader\n"
    "    The acquisition header, copied; its grid and scanlen must match ``data``.\n"
    "starts : array of int32 or sequence of int, optional\n"
    "    Per-scan start indices (-1 for an unaligned A-scan).\n"
    "samlabels : SAMLabels, optional\n"
    "    Labels of the scan, copied; without them every A-scan is unlabeled.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    The new scan, with an empty path.\n";

const char *time_doc =
    "Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "index : int, optional\n"
    "    Number of an A-scan. When the scan has start indices and that A-scan's start s is positive, the "
    "axis runs from tzero + s * samplespacing over scanlen points.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float64 array of scanlen time points in ns.\n";

const char *image_doc =
    "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    'max' (largest sample, int8), 'absmax' (largest magnitude, saturated to 127, int8) or 'power' (sum "
    "of the squared samples, float32).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The image, int8 for 'max' and 'absmax', float32 for 'power'.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For any other mode (\"Unsupported image type: <mode>\").\n";

const char *normalized_doc =
    "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float32 array of shape (nlines * cols, scanlen).\n";

const char *set_labels_doc =
    "Set the per-scan labels.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : numpy.ndarray\n"
    "    One int8 label per A-scan (-1 unlabeled, 0 healthy, positive values further classes).\n"
    "label_names : sequence of str, default []\n"
    "    Names of the label values; when given, the first must be 'healthy' and there must be a name for "
    "every value up to the largest label.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the labels are empty, their count differs from the number of A-scans, the names do not cover "
    "the largest label, or the label set fails its integrity check. The labels are then left unchanged.\n";

const char *to_h5sam_doc =
    "Write the scan (data, header, labels, starts) to a .h5sam file.\n"
    "\n"
    "The file is written beside the target and renamed over it, so a failed write leaves an existing file as it "
    "was (where no file may be created beside it, it is written in place); owner, group and mode are kept, but "
    "another hard link to the old file keeps the old contents. A target that is not a regular file is refused.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Output path; it must end with .h5sam (in any letter case). The scan's own path is not changed.\n";

}  // namespace

void register_sam_scan(nb::module_ &m) {
    nb::class_<sam_scan> cls(m, "SAMScan", nb::dynamic_attr(), class_doc);

    // -- construction --
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_scan *self, const std::string &path, bool mmap) {
            sam_scan tmp = open_h5sam_scan(fs::path(path), mmap);
            new (self) sam_scan(std::move(tmp));
        },
        "path"_a, "mmap"_a = false, init_path_doc);
    cls.def_static(
        "from_file", [](const std::string &path, bool mmap) { return open_h5sam_scan(fs::path(path), mmap); },
        "path"_a, "mmap"_a = false, from_file_doc, nb::rv_policy::move);
    cls.def_static("from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                   "samlabels"_a.none() = nb::none(),
                   nb::sig("def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                           "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                           "samlabels: SAMLabels | None = None) -> SAMScan"),
                   from_data_doc, nb::rv_policy::move);
    cls.def_static("handler_from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                   "samlabels"_a.none() = nb::none(),
                   nb::sig("def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
                           "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
                           "samlabels: SAMLabels | None = None) -> SAMScan"),
                   handler_from_data_doc, nb::rv_policy::move);

    // -- data, header, labels, start indices, path, loading --
    cls.def_prop_ro(
        "data",
        [](nb::pointer_and_handle<sam_scan> ph) {
            const sam_scan &s = *ph.p;
            s.load();
            return typed_i8(stored_view(ph.h, s.data.data, {s.data.rows, s.data.cols}));
        },
        "Signal data as an (n_signals, scanlen) int8 array.\n\n"
        "A writable zero-copy view of the samples, one row per A-scan; reading it loads a lazily opened "
        "scan.");
    cls.def_prop_rw(
        "header", [](sam_scan &s) -> sam_header & { return s.header; },
        [](sam_scan &s, const sam_header &h) { s.header = h; }, nb::for_getter(nb::rv_policy::reference_internal),
        "The acquisition header.\n\n"
        "Returned by reference: changes through it change the scan. Assigning copies the given header "
        "without comparing it with the data.");
    cls.def_prop_rw(
        "samlabels", [](sam_scan &s) -> sam_labels & { return s.labels; },
        [](sam_scan &s, const sam_labels &l) { s.labels = l; }, nb::for_getter(nb::rv_policy::reference_internal),
        "The scan's labels.\n\n"
        "Returned by reference: changes through it change the scan. Assigning copies the given labels "
        "without comparing them with the data.");
    cls.def_prop_ro(
        "labels",
        [](nb::pointer_and_handle<sam_scan> ph) {
            const sam_scan &s = *ph.p;
            return typed_i8(stored_view(ph.h, s.labels.labels, {s.labels.labels.size()}));
        },
        "Per-scan label values as an int8 array.\n\nA writable zero-copy view of the labels.");
    cls.def_prop_ro(
        "label_names", [](const sam_scan &s) { return std::vector<std::string>(s.labels.label_names); },
        "The list of class label names.");
    cls.def_prop_rw(
        "starts",
        [](const sam_scan &s) -> std::optional<out_vector<int32_t>> {
            if (!s.starts) return std::nullopt;
            return to_ndarray_i32(std::vector<int32_t>(*s.starts));
        },
        [](sam_scan &s, std::optional<starts_value> v) {
            if (!v) {
                s.starts.reset();
                return;
            }
            if (auto *seq = std::get_if<std::vector<int32_t>>(&*v))
                s.starts = std::move(*seq);
            else
                s.starts = flatten(std::get<1>(*v));
        },
        nb::for_getter(nb::rv_policy::move), nb::for_setter("value"_a.none()),
        "Per-scan start indices (int32) or None; -1 marks an unaligned scan.\n\n"
        "Reading gives a fresh copy. Assigning takes a sequence of int or an int32 array (flattened in "
        "row-major order) without comparing its length with the number of A-scans; None removes them.");
    cls.def_prop_ro(
        "timescale", [](const sam_scan &s) { return to_numpy_f64(s.header.time(0, -1)); },
        nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
        "Time axis in ns for the full scan length.");
    cls.def_prop_ro(
        "downsample_factor", [](const sam_scan &s) { return s.header.downsample_factor; },
        "Downsampling factor of the acquisition.");
    cls.def_prop_rw(
        "path", [](const sam_scan &s) { return s.path; }, [](sam_scan &s, const std::string &p) { s.path = p; },
        "Source file path (empty if built from data).");
    cls.def_prop_ro(
        "loaded", [](const sam_scan &s) { return s.loaded(); },
        "Whether the signal data has been loaded into memory (mmap mode).");
    cls.def(
        "load", [](const sam_scan &s) { s.load(); },
        "Load the signal data into memory (mmap mode).\n\n"
        "Reads the whole data set of a lazily opened scan and closes its file; does nothing when the scan is "
        "loaded.");

    // -- header properties --
    cls.def_prop_ro(
        "nlines", [](const sam_scan &s) { return s.header.nlines; }, "Number of grid lines (rows).");
    cls.def_prop_ro(
        "rows", [](const sam_scan &s) { return s.header.nlines; },
        "Number of grid lines (rows), identical to ``nlines``.");
    cls.def_prop_ro(
        "cols", [](const sam_scan &s) { return s.header.scanspline; }, "Number of scans per line (grid columns).");
    cls.def_prop_ro(
        "scanlen", [](const sam_scan &s) { return s.header.scanlen; }, "Samples per A-scan.");
    cls.def_prop_ro(
        "samplerate", [](const sam_scan &s) { return s.header.samplerate; }, "Sampling rate in MHz.");
    cls.def_prop_ro(
        "shape", [](const sam_scan &s) { return std::make_tuple(s.header.nlines, s.header.scanspline); },
        "Grid shape as ``(nlines, cols)``.");

    // -- length and indexing --
    cls.def("__len__", [](const sam_scan &s) { return static_cast<uint64_t>(s.num_ascans()); });
    cls.def("__getitem__", [](nb::pointer_and_handle<sam_scan> ph, int64_t i) {
        const std::size_t r = ph.p->row_at(i);
        return ascan_view(ph.h, *ph.p, r);
    });
    cls.def("__getitem__", [](nb::pointer_and_handle<sam_scan> ph, const nb::slice &sl) {
        return get_slice(ph.h, *ph.p, sl);
    });
    cls.def("__getitem__", [](nb::pointer_and_handle<sam_scan> ph, std::tuple<int64_t, int64_t> pos) {
        const std::size_t r = ph.p->row_at(std::get<0>(pos), std::get<1>(pos));
        return ascan_view(ph.h, *ph.p, r);
    });
    cls.def("scan", [](nb::pointer_and_handle<sam_scan> ph, uint64_t index) {
        const std::size_t r = ph.p->row_at_unsigned(index);
        return ascan_view(ph.h, *ph.p, r);
    });
    cls.def("scan", [](nb::pointer_and_handle<sam_scan> ph, int64_t line, int64_t col) {
        const std::size_t r = ph.p->row_at(line, col);
        return ascan_view(ph.h, *ph.p, r);
    });

    // -- time, reductions, labels --
    cls.def(
        "time", [](const sam_scan &s, std::optional<uint64_t> index) { return to_numpy_f64(s.time(index)); },
        "index"_a.none() = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"), time_doc);
    cls.def_prop_ro(
        "samplespacing", [](const sam_scan &s) { return 1000.0 / s.header.samplerate; },
        "Time between two samples in ns.");
    cls.def(
        "header_hash", [](const sam_scan &s) { return static_cast<uint64_t>(s.header.hash()); },
        "Stable hash of the header.\n\nThe same value as ``hash(scan.header)``.");
    cls.def(
        "image",
        [](const sam_scan &s, const std::string &mode) -> nb::object {
            auto img = s.image(mode);
            if (auto *i8 = std::get_if<array2d<int8_t>>(&img)) return to_numpy_array2d_i8(std::move(*i8));
            return to_numpy_array2d_f32(std::move(std::get<array2d<float>>(img)));
        },
        "mode"_a,
        nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                "numpy.typing.NDArray[numpy.int8]"),
        image_doc);
    cls.def(
        "normalized_data", [](const sam_scan &s) { return to_numpy_array2d_f32(s.normalized_data()); },
        nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"), normalized_doc);
    cls.def(
        "set_labels",
        [](sam_scan &s, nb::object labels, std::vector<std::string> label_names) {
            auto arr = nb::cast<in_array<int8_t, 1>>(labels);
            std::vector<int8_t> values(arr.data(), arr.data() + arr.shape(0));
            s.set_labels(std::move(values), std::move(label_names));
        },
        "labels"_a, "label_names"_a = nb::list(),
        nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                "collections.abc.Sequence[str] = []) -> None"),
        set_labels_doc);

    // -- geometry and temporal transforms --
    cls.def(
        "_downsample",
        [](sam_scan &s, uint64_t factor, const std::string &mode) {
            const int32_t m = parse_downsample_mode(mode);
            downsample(s, factor, m);
        },
        "factor"_a, "mode"_a = "decimate",
        "Downsample the signals in place by an integer ``factor``.\n"
        "\n"
        "Every A-scan is cut into segments of ``factor`` samples (the last scanlen % factor samples are "
        "dropped) and each segment gives one sample. Afterwards ``scanlen`` is scanlen // factor, "
        "``samplerate`` is divided by ``factor`` and ``downsample_factor`` is multiplied by it; start indices "
        "are divided by ``factor`` (negative ones become -1). A lazily opened scan is loaded first, after the "
        "mode check.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "factor : int\n"
        "    Downsampling factor, at least 1 and at most ``scanlen``.\n"
        "mode : str, default 'decimate'\n"
        "    'decimate': zero-phase Chebyshev type I low-pass (order 8, 0.05 dB ripple, cut-off 0.8 / factor "
        "of the Nyquist frequency), then every factor-th sample, clamped to -128..127 and truncated toward "
        "zero; 'mean': segment mean; 'median': segment median (the mean of the two middle values for an even "
        "factor); 'sample': the first sample of every segment. Mean and median are truncated toward zero.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For an unknown mode (\"Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.\"), a "
        "factor of 0, a factor above ``scanlen``, decimation that uses at most 27 samples per A-scan "
        "(\"decimate: input too short\"), or a scan whose samples do not match its header.\n"
        "OverflowError\n"
        "    If the new ``downsample_factor`` does not fit in 64 bits.\n");
    cls.def(
        "_downsampled",
        [](const sam_scan &s, uint64_t factor, const std::string &mode) {
            const int32_t m = parse_downsample_mode(mode);
            sam_scan c = s.copy();
            downsample(c, factor, m);
            return c;
        },
        "factor"_a, "mode"_a = "decimate",
        "Return a downsampled copy of the scan.\n"
        "\n"
        "The copy is downsampled as by ``_downsample``; this scan changes only in being loaded. An unknown "
        "mode is refused before anything is copied or loaded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "factor : int\n"
        "    Downsampling factor, at least 1 and at most ``scanlen``.\n"
        "mode : str, default 'decimate'\n"
        "    'decimate', 'mean', 'median' or 'sample' (see ``_downsample``).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The downsampled copy.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    As ``_downsample``.\n");
    cls.def(
        "_rotate", [](sam_scan &s, int32_t degrees) { rotate(s, degrees); }, "degrees"_a,
        "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n"
        "\n"
        "The angle is taken modulo 360 (so -90 rotates by 270 and 360 leaves the scan as it is). For 90 and "
        "270 degrees the grid's lines and columns exchange their counts. Labels and start indices follow their "
        "A-scans when there is exactly one per A-scan; otherwise they stay as they are. A lazily opened scan "
        "is loaded first.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "degrees : int\n"
        "    Clockwise angle; after reduction modulo 360 one of 0, 90, 180 or 270.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For any other angle (\"degrees must be 90, 180, or 270.\") or a scan whose row count does not match "
        "its grid.\n");
    cls.def(
        "_rotated",
        [](const sam_scan &s, int32_t degrees) {
            sam_scan c = s.copy();
            rotate(c, degrees);
            return c;
        },
        "degrees"_a,
        "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).\n"
        "\n"
        "The scan is copied (and so loaded) before the angle is checked; the scan itself keeps its grid.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "degrees : int\n"
        "    Clockwise angle; after reduction modulo 360 one of 0, 90, 180 or 270.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The rotated copy.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    As ``_rotate``.\n");
    cls.def(
        "_mirror",
        [](sam_scan &s, const std::string &orientation) {
            const int32_t flag = parse_orientation(orientation);
            mirror(s, flag);
        },
        "orientation"_a,
        "Mirror the spatial grid in place.\n"
        "\n"
        "'x' reverses the columns of every line (left and right exchanged), 'y' reverses the lines (top and "
        "bottom exchanged); the letter case does not matter. Labels and start indices follow their A-scans "
        "when there is exactly one per A-scan; otherwise they stay as they are. The orientation is checked "
        "before a lazily opened scan is loaded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "orientation : str\n"
        "    'x' or 'y'.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For any other orientation (\"orientation must be 'x' or 'y'\") or a scan whose row count does not "
        "match its grid.\n");
    cls.def(
        "_mirrored",
        [](const sam_scan &s, const std::string &orientation) {
            const int32_t flag = parse_orientation(orientation);
            sam_scan c = s.copy();
            mirror(c, flag);
            return c;
        },
        "orientation"_a,
        "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).\n"
        "\n"
        "A refused orientation neither loads nor copies the scan.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "orientation : str\n"
        "    'x' or 'y', in any letter case.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The mirrored copy.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    As ``_mirror``.\n");
    cls.def(
        "_rectangle_select",
        [](const sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
            return rectangle_select(s, line_start, line_end, col_start, col_end);
        },
        "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a,
        "Select a rectangular spatial region and return it as a new scan.\n"
        "\n"
        "The ranges are half-open: lines line_start .. line_end - 1 and columns col_start .. col_end - 1. The "
        "new scan keeps the samples, labels, label names and start indices of the selected A-scans in line "
        "order, has a grid of (line_end - line_start) x (col_end - col_start) and an empty ``path``; every "
        "other header field is kept. The scan itself changes only in being loaded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "line_start, line_end : int\n"
        "    Line range, 0 <= line_start < line_end <= nlines.\n"
        "col_start, col_end : int\n"
        "    Column range, 0 <= col_start < col_end <= cols.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The selected region.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    \"Line range out of bounds for nlines=<nlines>\" or \"Column range out of bounds for cols=<cols>\" "
        "(the line range is checked first), or a scan whose samples do not match its header.\n"
        "IndexError\n"
        "    If a selected A-scan has no label (\"label index out of range\").\n");
    cls.def(
        "_rectangle_select_ip",
        [](sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
            rectangle_select_ip(s, line_start, line_end, col_start, col_end);
        },
        "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a,
        "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).\n"
        "\n"
        "The scan is replaced by the selection, so its ``path`` becomes empty.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "line_start, line_end : int\n"
        "    Line range, 0 <= line_start < line_end <= nlines.\n"
        "col_start, col_end : int\n"
        "    Column range, 0 <= col_start < col_end <= cols.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError, IndexError\n"
        "    As ``_rectangle_select``; the scan is then unchanged.\n");
    cls.def(
        "_time_range_select",
        [](const sam_scan &s, double start_time, double end_time) {
            return time_range_select(s, start_time, end_time);
        },
        "start_time"_a, "end_time"_a,
        "Return a copy truncated to the given time range in nanoseconds.\n"
        "\n"
        "The bounds become sample indices i0 = rint((start_time - tzero) * samplerate / 1000) and i1 likewise "
        "from end_time, clipped to 0 .. scanlen; every A-scan keeps samples i0 .. i1 - 1. The copy has "
        "``scanlen`` i1 - i0, ``tzero`` moved to the time of sample i0, the labels and label names of the "
        "scan, no start indices and an empty ``path``. The scan itself changes only in being loaded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "start_time : float\n"
        "    First time to keep, in ns.\n"
        "end_time : float\n"
        "    End of the range, in ns.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The truncated copy.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If no sample remains, or a bound is not a number (\"Invalid time range [<start>, <end>] ns\"), or "
        "the scan's samples do not match its header.\n");
    cls.def(
        "_time_range_select_ip",
        [](sam_scan &s, double start_time, double end_time) { time_range_select_ip(s, start_time, end_time); },
        "start_time"_a, "end_time"_a,
        "Truncate the signals in place to the given time range in nanoseconds.\n"
        "\n"
        "The scan is replaced by ``_time_range_select(start_time, end_time)``: afterwards it has no start "
        "indices and an empty ``path``.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "start_time : float\n"
        "    First time to keep, in ns.\n"
        "end_time : float\n"
        "    End of the range, in ns.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    As ``_time_range_select``; the scan is then unchanged.\n");
    cls.def(
        "_zgate_copy",
        [](const sam_scan &s, double threshold, int64_t length) { return zgate_copy(s, length, threshold); },
        "threshold"_a = 0.2, "length"_a = 2000,
        "Apply threshold-based gating and return a copy.\n"
        "\n"
        "In every A-scan the first sample whose magnitude reaches threshold * 127 starts a window of "
        "``length`` samples (moved back so that it ends at the last sample at the latest); the window becomes "
        "the A-scan and its first sample index is added to the A-scan's start index (-1 where the A-scan had "
        "no start). An A-scan that never reaches the threshold, or had no start, becomes zeros with start "
        "-1. Without earlier start indices the window starts become the start indices. When every A-scan "
        "ends up with the same start o >= 0, o samples are added to ``tzero`` instead and the start indices "
        "are dropped. ``scanlen`` becomes ``length``. The scan itself changes only in being loaded.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "threshold : float, default 0.2\n"
        "    Fraction of full scale, 0.0 to 1.0.\n"
        "length : int, default 2000\n"
        "    Window length in samples, 1 to ``scanlen``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "SAMScan\n"
        "    The gated copy.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    \"Length must be a positive integer.\", \"Zgate length cannot be greater than scan length.\", "
        "\"Threshold must be between 0.0 and 1.0.\" (also for NaN), or a scan whose samples or start indices "
        "do not match its header.\n"
        "OverflowError\n"
        "    If a start index or ``tzero`` would leave its integer range.\n");
    cls.def(
        "_zgate_ip",
        [](sam_scan &s, double threshold, int64_t length) { zgate(s, length, threshold); }, "threshold"_a,
        "length"_a,
        "Apply threshold-based gating in place (see ``_zgate_copy``).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "threshold : float\n"
        "    Fraction of full scale, 0.0 to 1.0.\n"
        "length : int\n"
        "    Window length in samples, 1 to ``scanlen``.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError, OverflowError\n"
        "    As ``_zgate_copy``; the scan is then unchanged apart from being loaded.\n");

    // -- spectra --
    cls.def(
        "_compute_stft",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            stft_result r = stft(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_f32(std::move(r.times)),
                                  to_numpy_array3d_c64(std::move(r.zxx)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128,
        nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.complex64]]"),
        "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n"
        "\n"
        "Every A-scan is cut into frames of ``nperseg`` samples that overlap by ``noverlap`` samples; the "
        "samples after the last whole frame are left out and frames are neither detrended nor padded. Each "
        "frame is weighted with a periodic Hann window, transformed with a real FFT and scaled by "
        "1 / sum(window). A lazily opened scan is loaded first.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "nperseg : int, default 256\n"
        "    Samples per frame; at most the number of samples per A-scan.\n"
        "noverlap : int, default 128\n"
        "    Samples shared by neighbouring frames; less than ``nperseg``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "freqs : numpy.ndarray\n"
        "    float32 array of the nperseg // 2 + 1 bin frequencies in Hz.\n"
        "times : numpy.ndarray\n"
        "    float32 array of the frame centres in seconds, counted from tzero.\n"
        "zxx : numpy.ndarray\n"
        "    complex64 array of shape (n_signals, len(freqs), len(times)).\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ``nperseg`` <= ``noverlap`` (\"stft: invalid nperseg/noverlap\") or ``nperseg`` exceeds the "
        "number of samples per A-scan (\"stft: nperseg cannot be greater than the length of the signals.\").\n");
    cls.def(
        "psd",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            welch_result r = welch_psd(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_array2d_f32(std::move(r.psd)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128,
        nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
        "Power spectral density of every A-scan via Welch's method.\n"
        "\n"
        "Every A-scan is cut into frames of ``nperseg`` samples that overlap by ``noverlap`` samples (the "
        "samples after the last whole frame are left out; no detrending, no padding), each frame is weighted "
        "with a periodic Hann window and transformed with a real FFT, and the power of the frames is "
        "averaged. The density is scaled by 1 / (fs * sum(window**2)) with fs the sampling rate in Hz and is "
        "one-sided: every bin but the first and, for even ``nperseg``, the last is doubled. A lazily opened "
        "scan is loaded first.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "nperseg : int, default 256\n"
        "    Samples per frame; at most the number of samples per A-scan.\n"
        "noverlap : int, default 128\n"
        "    Samples shared by neighbouring frames; less than ``nperseg``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "freqs : numpy.ndarray\n"
        "    float32 array of the nperseg // 2 + 1 bin frequencies in Hz.\n"
        "psd : numpy.ndarray\n"
        "    float32 array of shape (n_signals, len(freqs)).\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ``nperseg`` <= ``noverlap`` (\"welch_psd: invalid nperseg/noverlap\") or ``nperseg`` exceeds "
        "the number of samples per A-scan (\"welch_psd: nperseg cannot be greater than the length of the "
        "signals.\").\n");
    cls.def(
        "power_spectrogram",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            spectrogram_result r = spectrogram_psd(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_f32(std::move(r.times)),
                                  to_numpy_array3d_f32(std::move(r.sxx)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128,
        nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.float32]]"),
        "Compute the power spectrogram of every A-scan.\n"
        "\n"
        "The framewise power of the frames that ``psd`` averages: frames of ``nperseg`` samples overlapping by "
        "``noverlap`` samples (no detrending, no padding), a periodic Hann window, a real FFT, the density "
        "scale 1 / (fs * sum(window**2)) with fs the sampling rate in Hz, and one-sided doubling of every bin "
        "but the first and, for even ``nperseg``, the last. A lazily opened scan is loaded first.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "nperseg : int, default 256\n"
        "    Samples per frame; at most the number of samples per A-scan.\n"
        "noverlap : int, default 128\n"
        "    Samples shared by neighbouring frames; less than ``nperseg``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "freqs : numpy.ndarray\n"
        "    float32 array of the nperseg // 2 + 1 bin frequencies in Hz.\n"
        "times : numpy.ndarray\n"
        "    float32 array of the frame centres in seconds, counted from the first sample.\n"
        "sxx : numpy.ndarray\n"
        "    float32 array of shape (n_signals, len(freqs), len(times)).\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ``nperseg`` <= ``noverlap`` (\"spectrogram_psd: invalid nperseg/noverlap\") or ``nperseg`` "
        "exceeds the number of samples per A-scan (\"spectrogram_psd: nperseg cannot be greater than the "
        "length of the signals.\").\n");

    // -- writing, copying, assignment, reloading --
    cls.def(
        "to_h5sam",
        [](const sam_scan &s, const std::string &path) {
            const fs::path p(path);
            s.load();
            if (h5::lower_extension(p) != ".h5sam") throw std::invalid_argument("Output path must end with .h5sam");
            write_h5sam(p, s.data, s.header, s.labels, s.starts);
        },
        to_h5sam_doc);
    cls.def(
        "copy", [](const sam_scan &s) { return s.copy(); }, "Return a deep copy of the scan.", nb::rv_policy::move);
    cls.def("_assign", [](sam_scan &s, const sam_scan &other) { s.assign(other); });
    cls.def("_load_file", [](sam_scan &s, const std::string &path) {
        sam_scan tmp = open_h5sam_scan(fs::path(path), false);
        s = std::move(tmp);
    });
}

}  // namespace duroviz::py

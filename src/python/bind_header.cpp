// Python class SAMHeader: registration, argument conversion and hand-over
// of the header model (core/header, core/header_forms).
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include <nanobind/stl/string.h>

#include "core/header.hpp"
#include "core/header_forms.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

namespace {

const char *const kClassDoc =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "scanspline : int\n"
    "    A-scans per grid line (grid columns).\n"
    "nlines : int\n"
    "    Number of grid lines (grid rows).\n"
    "scanlen : int\n"
    "    Samples per A-scan.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time of sample 0 in ns.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "interpolated : bool\n"
    "    Whether the acquisition was interpolated.\n"
    "quality : bool\n"
    "    True for high acquisition quality, False for low.\n"
    "mode : str\n"
    "    Acquisition mode, by convention 'echo', 'through' or empty.\n"
    "transducer_in : str\n"
    "    Description of the input transducer.\n"
    "transducer_through : str\n"
    "    Description of the through transducer.\n"
    "cellid : str\n"
    "    Identifier of the scanned cell.\n"
    "downsample_factor : int\n"
    "    Factor by which the samples were downsampled so far.\n"
    "extra : dict\n"
    "    Free-form metadata (bool, int, float, str, list or dict values).";

const char *const kInitDoc =
    "Create a SAM header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scanspline, nlines, scanlen : int\n"
    "    A-scans per line, grid lines and samples per A-scan.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time of sample 0 in ns.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "interpolated, quality : bool\n"
    "    Acquisition flags.\n"
    "mode, transducer_in, transducer_through, cellid : str\n"
    "    Acquisition settings and cell identifier.\n"
    "downsample_factor : int\n"
    "    Downsampling applied so far.\n"
    "extra : dict or None\n"
    "    Free-form metadata with str keys. Values may be bool, int (64-bit), float,\n"
    "    str, or a list or dict, which is stored as its compact JSON text.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If an ``extra`` value has another type.\n"
    "RuntimeError\n"
    "    If ``extra`` is not a dict, a key is not a str or an int does not fit 64 bits.";

const char *const kScansplineDoc = "Scans per line (grid columns).";
const char *const kNlinesDoc = "Number of lines (grid rows).";
const char *const kInterpolatedDoc = "Whether the acquisition was interpolated.";
const char *const kScanlenDoc = "Samples per A-scan.";
const char *const kSamplerateDoc = "Sampling rate in MHz.";
const char *const kTzeroDoc = "Time origin in ns.";
const char *const kQualityDoc = "Quality flag of the acquisition.";
const char *const kResolutionDoc = "Lateral resolution in um per pixel.";
const char *const kModeDoc = "Acquisition mode.";
const char *const kTransducerInDoc = "Input transducer.";
const char *const kTransducerThroughDoc = "Through transducer.";
const char *const kCellidDoc = "Cell identifier.";
const char *const kDownsampleFactorDoc = "Downsampling factor applied to the acquisition.";

const char *const kExtraDoc = "Additional metadata as a dict.";

const char *const kToJsonDoc = "Serialize the header to a JSON-compatible dict.";
const char *const kToJsonSig = "def to_json(self) -> dict[str, object]";

const char *const kJsonStrDoc = "Serialize the header to a JSON string.";

// Example: with tzero 0, samplerate 100, start 0 and end 100, the axis has 100 points from 0 to
// 1000 ns. The step is 1000/99, about 10.1 ns.
const char *const kTimeDoc =
    "Time axis in ns for samples ``start``..``end``.\n"
    "\n"
    "An ``end`` below ``start`` means ``scanlen``. The axis has ``end - start`` points\n"
    "spaced evenly from ``tzero + start * 1000 / samplerate`` to\n"
    "``tzero + end * 1000 / samplerate``, both included; a single point is the first\n"
    "time alone.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the point count exceeds the largest possible array.\n"
    "MemoryError\n"
    "    If the axis cannot be allocated.";

// The default end of -1 here must match nb::arg("end") = -1 at registration, which per the doc
// means scanlen.
const char *const kTimeSig = "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]";

const char *const kCopyDoc = "Return a copy of the header.";

const char *const kStrDoc = "JSON string representation of the header.";

const char *const kHashDoc =
    "Stable hash of the header.\n"
    "\n"
    "Depends only on the field values: the same in every process and run.";

const char *const kEqDoc =
    "Compare two headers for equality.\n"
    "\n"
    "Float fields compare by value (a NaN is unequal to everything); extra values\n"
    "must also have the same type.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "other : object, positional only\n"
    "    Any object; the result is False when it is not a SAMHeader.";

// One getter/setter pair per member pointer, one instantiation per field. Although named int_like,
// it is used for int64_t, bool and double; the setter's T makes nanobind convert the Python value
// to that type.
template <class T, T sam_header::*Field>
void int_like_property(nb::class_<sam_header> &cls, const char *name, const char *doc) {
    cls.def_prop_rw(
        name, [](const sam_header &h) { return h.*Field; }, [](sam_header &h, T v) { h.*Field = v; }, doc);
}

// The getter returns a const reference, which nanobind turns into a new Python str. The setter
// takes its string by value and moves it into the field.
template <std::string sam_header::*Field>
void str_property(nb::class_<sam_header> &cls, const char *name, const char *doc) {
    cls.def_prop_rw(
        name, [](const sam_header &h) -> const std::string & { return h.*Field; },
        [](sam_header &h, std::string v) { h.*Field = std::move(v); }, doc);
}

}  // namespace

void register_sam_header(nb::module_ &m) {
    nb::class_<sam_header> cls(m, "SAMHeader", nb::dynamic_attr(), kClassDoc);

    // The argument-free constructor is registered first. SAMHeader() with no arguments therefore
    // builds a default sam_header, and any arguments go to the overload below.
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_header *self, int64_t scanspline, int64_t nlines, int64_t scanlen, double samplerate, int64_t tzero,
           double resolution, bool interpolated, bool quality, std::string mode, std::string transducer_in,
           std::string transducer_through, std::string cellid, int64_t downsample_factor, nb::handle extra) {
            // The map is built before the header exists: a failed conversion
            // leaves nothing half-constructed behind.
            extra_map ex = dict_to_extra(extra);
            // The brace list follows the order sam_header's initialisation expects. Several
            // neighbours share a type, such as scanspline and nlines as int64_t, so a reordering
            // would swap values without any compile error.
            new (self) sam_header{scanspline,
                                  nlines,
                                  scanlen,
                                  samplerate,
                                  tzero,
                                  resolution,
                                  interpolated,
                                  quality,
                                  std::move(mode),
                                  std::move(transducer_in),
                                  std::move(transducer_through),
                                  std::move(cellid),
                                  downsample_factor,
                                  std::move(ex)};
        },
        nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
        nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true, nb::arg("mode") = "",
        nb::arg("transducer_in") = "", nb::arg("transducer_through") = "", nb::arg("cellid") = "",
        nb::arg("downsample_factor") = 1, nb::arg("extra") = nb::none(), kInitDoc);

    // Each call adds one read-write property. The Python name is given separately from the member
    // pointer, so the two must be kept in agreement by hand.
    int_like_property<int64_t, &sam_header::scanspline>(cls, "scanspline", kScansplineDoc);
    int_like_property<int64_t, &sam_header::nlines>(cls, "nlines", kNlinesDoc);
    int_like_property<bool, &sam_header::interpolated>(cls, "interpolated", kInterpolatedDoc);
    int_like_property<int64_t, &sam_header::scanlen>(cls, "scanlen", kScanlenDoc);
    int_like_property<double, &sam_header::samplerate>(cls, "samplerate", kSamplerateDoc);
    int_like_property<int64_t, &sam_header::tzero>(cls, "tzero", kTzeroDoc);
    int_like_property<bool, &sam_header::quality>(cls, "quality", kQualityDoc);
    int_like_property<double, &sam_header::resolution>(cls, "resolution", kResolutionDoc);
    str_property<&sam_header::mode>(cls, "mode", kModeDoc);
    str_property<&sam_header::transducer_in>(cls, "transducer_in", kTransducerInDoc);
    str_property<&sam_header::transducer_through>(cls, "transducer_through", kTransducerThroughDoc);
    str_property<&sam_header::cellid>(cls, "cellid", kCellidDoc);
    int_like_property<int64_t, &sam_header::downsample_factor>(cls, "downsample_factor", kDownsampleFactorDoc);

    // The getter converts the stored map with extra_to_dict on each read.
    cls.def_prop_rw(
        "extra", [](const sam_header &h) -> nb::object { return extra_to_dict(h.extra); },
        [](sam_header &h, nb::handle value) {
            // Conversion runs before assignment. A value that fails dict_to_extra raises with the
            // old extra still in place.
            extra_map ex = dict_to_extra(value);
            h.extra = std::move(ex);
        },
        nb::for_setter(nb::arg("value").none()), kExtraDoc);

    cls.def(
        "to_json", [](const sam_header &h) { return sam_header_to_json_dict(h); }, nb::sig(kToJsonSig), kToJsonDoc);
    cls.def(
        "json_str", [](const sam_header &h) { return sam_header_to_json_string(h); }, kJsonStrDoc);
    // start and end arrive as int64. The default end of -1 selects scanlen, and the resulting
    // vector becomes a float64 numpy array.
    cls.def(
        "time", [](const sam_header &h, int64_t start, int64_t end) { return to_numpy_f64(h.time(start, end)); },
        nb::arg("start") = 0, nb::arg("end") = -1, nb::sig(kTimeSig), kTimeDoc);
    // Copy-constructs the header, extra included. The Python result is independent of the
    // original.
    cls.def(
        "copy", [](const sam_header &h) { return sam_header(h); }, kCopyDoc);
    // Gives the same text as json_str, so str(header) and header.json_str() agree.
    cls.def(
        "__str__", [](const sam_header &h) { return sam_header_to_json_string(h); }, kStrDoc);
    // Delegates to sam_header::hash. Together with __eq__ below, this lets headers serve as dict
    // keys and set members.
    cls.def(
        "__hash__", [](const sam_header &h) { return h.hash(); }, kHashDoc);
    // nb::arg().none() lets None reach the lambda instead of failing conversion, so header == None
    // yields False.
    cls.def(
        "__eq__",
        [](const sam_header &self, nb::handle other) {
            // Any non-header yields False rather than NotImplemented, so Python does not try the
            // other operand's __eq__.
            if (!nb::isinstance<sam_header>(other)) return false;
            // Compares with sam_header's operator==, which per the doc treats a NaN float field as
            // unequal.
            return self == nb::cast<const sam_header &>(other);
        },
        nb::arg().none(), kEqDoc);
}

}  // namespace duroviz::py

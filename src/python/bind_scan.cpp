// Python class SAMScan: registration, argument conversion and hand-over
// of the scan model (core/scan, core/scan_transform, dsp/spectral, io/h5sam).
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
#include "core/scan_spectral.hpp"
#include "core/scan_transform.hpp"
#include "io/h5sam.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"
#include "python/docs.hpp"

namespace duroviz::py {

namespace {

using namespace nb::literals;
namespace fs = std::filesystem;

using scan_class = nb::class_<sam_scan>;
using i8_array = nb::typed<nb::object, nb::ndarray<nb::numpy, int8_t>>;
using starts_value = std::variant<std::vector<int32_t>, int32_elements>;

// --- docstrings and signature texts ---------------------------------------------

const char *const kClassDoc =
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

// Docstring of the path-taking __init__; mmap is passed straight to open_h5sam_scan.
const char *const kInitPathDoc =
    "Load a SAM scan from a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path of the .h5sam file (the extension is compared in any letter case).\n"
    "mmap : bool, default False\n"
    "    With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations "
    "require the data to be loaded.\n";

// Docstring of from_file, which calls the same open_h5sam_scan as __init__ but returns a new
// object instead of filling self.
const char *const kFromFileDoc =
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

// Docstring of from_data. handler_from_data binds the same scan_from_data, so kHandlerFromDataDoc
// describes identical behaviour and the two texts should change together.
const char *const kFromDataDoc =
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

const char *const kHandlerFromDataDoc =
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

// Stub signature of from_data; it differs from kHandlerFromDataSig only in the function name. Both
// list starts as an int32 array or an int sequence, received by the std::vector<int32_t> parameter
// of scan_from_data.
const char *const kFromDataSig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";

const char *const kHandlerFromDataSig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";

// Docstring of data; its getter calls load before building the view.
const char *const kDataDoc =
    "Signal data as an (n_signals, scanlen) int8 array.\n\n"
    "A writable zero-copy view of the samples, one row per A-scan; reading it loads a lazily opened "
    "scan.";

// Docstring of header. The getter uses reference_internal, so the returned SAMHeader points into
// this scan and keeps it alive, while the setter assigns a copy.
const char *const kHeaderDoc =
    "The acquisition header.\n\n"
    "Returned by reference: changes through it change the scan. Assigning copies the given header "
    "without comparing it with the data.";

// Docstring of samlabels, bound like header: a referencing getter and a copying setter.
const char *const kSamlabelsDoc =
    "The scan's labels.\n\n"
    "Returned by reference: changes through it change the scan. Assigning copies the given labels "
    "without comparing them with the data.";

// Docstring of labels; that getter builds its view without calling load.
const char *const kLabelsDoc = "Per-scan label values as an int8 array.\n\nA writable zero-copy view of the labels.";

const char *const kLabelNamesDoc = "The list of class label names.";

// Docstring of starts. Reading copies the vector into a new array; assigning goes through
// starts_from.
const char *const kStartsDoc =
    "Per-scan start indices (int32) or None; -1 marks an unaligned scan.\n\n"
    "Reading gives a fresh copy. Assigning takes a sequence of int or an int32 array (flattened in "
    "row-major order) without comparing its length with the number of A-scans; None removes them.";

const char *const kTimescaleDoc = "Time axis in ns for the full scan length.";

// Signature texts like this one replace the C++ return type in the stubs with the numpy type the
// lambda actually produces.
const char *const kTimescaleSig = "def timescale(self) -> numpy.typing.NDArray[numpy.float64]";

const char *const kDownsampleFactorDoc = "Downsampling factor of the acquisition.";

const char *const kPathDoc = "Source file path (empty if built from data).";

// Docstring of loaded, which reports sam_scan::loaded without loading anything.
const char *const kLoadedDoc = "Whether the signal data has been loaded into memory (mmap mode).";

// Docstring of load; the binding only calls sam_scan::load, which is const, so loading is allowed
// on a const scan.
const char *const kLoadDoc =
    "Load the signal data into memory (mmap mode).\n\n"
    "Reads the whole data set of a lazily opened scan and closes its file; does nothing when the scan is "
    "loaded.";

const char *const kNlinesDoc = "Number of grid lines (rows).";

const char *const kRowsDoc = "Number of grid lines (rows), identical to ``nlines``.";

const char *const kColsDoc = "Number of scans per line (grid columns).";

const char *const kScanlenDoc = "Samples per A-scan.";

const char *const kSamplerateDoc = "Sampling rate in MHz.";

const char *const kShapeDoc = "Grid shape as ``(nlines, cols)``.";

const char *const kTimeDoc =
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

const char *const kTimeSig = "def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]";

const char *const kSamplespacingDoc = "Time between two samples in ns.";

// Docstring of header_hash; the binding casts sam_header::hash() to a 64-bit unsigned value before
// returning it.
const char *const kHeaderHashDoc = "Stable hash of the header.\n\nThe same value as ``hash(scan.header)``.";

// Docstring of image; image_array picks the dtype from the variant that sam_scan::image returns.
const char *const kImageDoc =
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

const char *const kImageSig =
    "def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
    "numpy.typing.NDArray[numpy.int8]";

const char *const kNormalizedDataDoc =
    "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float32 array of shape (nlines * cols, scanlen).\n";

const char *const kNormalizedDataSig = "def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]";

// Docstring of set_labels; the binding converts labels to an int8 array and leaves every listed
// check to sam_scan::set_labels.
const char *const kSetLabelsDoc =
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

const char *const kSetLabelsSig =
    "def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
    "collections.abc.Sequence[str] = []) -> None";

// Docstring of _downsample. The binding forwards factor and mode unchanged to downsample, so the
// rules listed here are those of that function.
const char *const kDownsampleDoc =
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
    "    If the new ``downsample_factor`` does not fit in 64 bits.\n";

// Docstring of _downsampled, which forwards to downsampled with a const scan and returns its
// result as a new SAMScan.
const char *const kDownsampledDoc =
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
    "    As ``_downsample``.\n";

// Docstring of _rotate; degrees arrives as int32 and is forwarded to rotate.
const char *const kRotateDoc =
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
    "its grid.\n";

// Docstring of _rotated, the copying partner of _rotate.
const char *const kRotatedDoc =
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
    "    As ``_rotate``.\n";

// Docstring of _mirror; orientation is forwarded as a string to mirror.
const char *const kMirrorDoc =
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
    "match its grid.\n";

const char *const kMirroredDoc =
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
    "    As ``_mirror``.\n";

// Docstring of _rectangle_select; all four bounds arrive as signed 64-bit integers, so negative
// values reach rectangle_select unchanged.
const char *const kRectangleSelectDoc =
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
    "    If a selected A-scan has no label (\"label index out of range\").\n";

// Docstring of _rectangle_select_ip, the in-place partner that calls rectangle_select_ip.
const char *const kRectangleSelectIpDoc =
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
    "    As ``_rectangle_select``; the scan is then unchanged.\n";

// Docstring of _time_range_select; both bounds arrive as doubles, so NaN reaches time_range_select
// as given.
const char *const kTimeRangeSelectDoc =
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
    "the scan's samples do not match its header.\n";

const char *const kTimeRangeSelectIpDoc =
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
    "    As ``_time_range_select``; the scan is then unchanged.\n";

// Docstring of _zgate_copy. The Python order is (threshold, length), while zgate_copy and zgate
// take (length, threshold).
const char *const kZgateCopyDoc =
    "Apply threshold-based gating and return a copy.\n"
    "\n"
    "In every A-scan the first sample whose magnitude reaches threshold * 127 starts a window of "
    "``length`` samples (moved back so that it ends at the last sample at the latest); the window becomes "
    "the A-scan and its first sample index is added to the A-scan's start index (-1 where the A-scan had "
    "no start). An A-scan that never reaches the threshold, or had no start, becomes zeros with start "
    "-1. Without earlier start indices the window starts become the start indices. When every A-scan "
    "ends up with the same start o >= 0, ``tzero`` grows by rint(o / samplerate * 1000) ns instead and the "
    "start indices are dropped. ``scanlen`` becomes ``length``. The scan itself changes only in being loaded.\n"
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
    "    If a start index or ``tzero`` would leave its integer range.\n";

// Docstring of _zgate_ip; unlike _zgate_copy, its binding gives both parameters no defaults.
const char *const kZgateIpDoc =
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
    "    As ``_zgate_copy``; the scan is then unchanged apart from being loaded.\n";

// Stub signature of _compute_stft; its tuple order (freqs, times, zxx) follows the nb::make_tuple
// call in def_spectra.
const char *const kComputeStftSig =
    "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
    "numpy.typing.NDArray[numpy.complex64]]";

const char *const kComputeStftDoc =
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
    "number of samples per A-scan (\"stft: nperseg cannot be greater than the length of the signals.\").\n";

// Stub signature of psd, with two arrays in the order of its make_tuple call: freqs, then psd.
const char *const kPsdSig =
    "def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]";

const char *const kPsdDoc =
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
    "signals.\").\n";

const char *const kPowerSpectrogramSig =
    "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
    "numpy.typing.NDArray[numpy.float32]]";

// Docstring of power_spectrogram, returned as freqs, times and sxx in that tuple order.
const char *const kPowerSpectrogramDoc =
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
    "length of the signals.\").\n";

const char *const kToH5samDoc =
    "Write the scan (data, header, labels, starts) to a .h5sam file.\n"
    "\n"
    DUROVIZ_WRITE_PATHS_DOC "\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str, positional only\n"
    "    Output path; it must end with .h5sam (in any letter case). The scan's own path is not changed.\n";

// Docstring of copy, bound to sam_scan::copy.
const char *const kCopyDoc = "Return a deep copy of the scan.";

// --- hand-over --------------------------------------------------------------------

i8_array typed_i8(nb::object o) { return nb::steal<i8_array>(o.release()); }

// A writable view of `count` consecutive A-scans from row `first`; keeps the
// scan object alive and survives any later replacement of its samples.
i8_array rows_view(nb::handle self, const sam_scan &s, std::size_t first, std::size_t count) {
    // An empty sample store has no row to point at, so nullptr is passed instead of calling
    // row(first). The shape {count, cols} gives a 2-D view of count rows, each of cols samples.
    const int8_t *p = s.data.data.empty() ? nullptr : s.data.row(first);
    return typed_i8(stored_view(self, s.data.data, {count, s.data.cols}, p));
}

// Gives one A-scan as a 1-D view of cols samples at row, with the same empty-store handling as
// rows_view. row comes from one of the row_at variants used in def_indexing.
i8_array ascan_view(nb::pointer_and_handle<sam_scan> ph, std::size_t row) {
    const sam_scan &s = *ph.p;
    const int8_t *p = s.data.data.empty() ? nullptr : s.data.row(row);
    return typed_i8(stored_view(ph.h, s.data.data, {s.data.cols}, p));
}

// Rows of a slice: a view for step 1, else a fresh copy. The bounds are read
// (which may run the caller's code) before the scan is loaded, and adjusted
// to the rows that loading actually produced.
i8_array slice_rows(nb::pointer_and_handle<sam_scan> ph, const nb::slice &sl) {
    const sam_scan &s = *ph.p;
    const unpacked_slice u = unpack_slice(sl);
    s.load();
    // The bounds are fitted to the row count that exists after load, so a lazily opened scan is
    // sliced against its real rows.
    const resolved_slice r = adjust_slice(u, s.data.rows);
    // An empty selection returns a zero-row view before check_rows is reached, so an empty slice
    // never raises.
    if (r.count == 0) return rows_view(ph.h, s, 0, 0);
    const std::size_t start = static_cast<std::size_t>(r.start), count = static_cast<std::size_t>(r.count);
    s.check_rows(start, r.step, count);
    // Resolved as Python slicing does for 10 rows, s[2:5] has step 1 and becomes a view of rows 2,
    // 3 and 4, while s[2:8:3] has step 3 and count 2 and is copied from rows 2 and 5. Only step 1
    // rows are contiguous, so only they can share memory.
    if (r.step == 1) return rows_view(ph.h, s, start, count);
    return typed_i8(to_numpy_array2d_i8(s.copy_rows(start, r.step, count)));
}

// Turns the variant from sam_scan::image into numpy: the int8 alternative becomes an int8 array,
// otherwise the float alternative becomes float32.
nb::object image_array(std::variant<array2d<int8_t>, array2d<float>> &&img) {
    if (auto *i8 = std::get_if<array2d<int8_t>>(&img)) return to_numpy_array2d_i8(std::move(*i8));
    return to_numpy_array2d_f32(std::move(std::get<array2d<float>>(img)));
}

// --- argument conversion ----------------------------------------------------------

// The samples are read last: converting the start indices can run the
// caller's code.
sam_scan scan_from_data(late<in_array<int8_t, 2>> data, const sam_header &header,
                        std::optional<std::vector<int32_t>> starts, const sam_labels *samlabels) {
    // samlabels is null when Python passed None; labels then stays empty and the sam_scan
    // constructor handles the missing labels.
    std::optional<sam_labels> labels;
    if (samlabels) labels = *samlabels;
    sam_header h = header;
    // data.get() converts the samples only now, after the header, labels and starts have been
    // taken.
    array2d<int8_t> a = array2d_i8_from_ndarray(data.get());
    return sam_scan(std::move(a), std::move(h), std::move(starts), std::move(labels));
}

// Turns the optional starts_value into the optional vector that sam_scan stores. None gives
// std::nullopt; a sequence or an int32 array gives its values, moved out rather than copied.
std::optional<std::vector<int32_t>> starts_from(std::optional<starts_value> &&v) {
    if (!v) return std::nullopt;
    if (auto *seq = std::get_if<std::vector<int32_t>>(&*v)) return std::move(*seq);
    return std::move(std::get<int32_elements>(*v).values);
}

// --- registration -----------------------------------------------------------------

void def_construction(scan_class &cls) {
    // Default-constructed scan, so SAMScan() works without a file.
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_scan *self, const std::string &path, bool mmap) {
            // nanobind passes uninitialized storage to a custom __init__. The file is opened into
            // tmp first, so when open_h5sam_scan throws, nothing has been placed at self;
            // placement new then builds the scan there.
            sam_scan tmp = open_h5sam_scan(fs::path(path), mmap);
            new (self) sam_scan(std::move(tmp));
        },
        "path"_a, "mmap"_a = false, kInitPathDoc);
    // rv_policy::move moves the opened scan into the new Python object instead of copying its
    // samples.
    cls.def_static(
        "from_file", [](const std::string &path, bool mmap) { return open_h5sam_scan(fs::path(path), mmap); }, "path"_a,
        "mmap"_a = false, kFromFileDoc, nb::rv_policy::move);
    // from_data and handler_from_data are two names for scan_from_data; starts and samlabels
    // accept None explicitly and default to it.
    cls.def_static("from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                   "samlabels"_a.none() = nb::none(), nb::sig(kFromDataSig), kFromDataDoc, nb::rv_policy::move);
    cls.def_static("handler_from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                   "samlabels"_a.none() = nb::none(), nb::sig(kHandlerFromDataSig), kHandlerFromDataDoc,
                   nb::rv_policy::move);
}

// Samples, header, labels, start indices, path and the lazy source.
void def_stored_parts(scan_class &cls) {
    cls.def_prop_ro(
        "data",
        [](nb::pointer_and_handle<sam_scan> ph) {
            const sam_scan &s = *ph.p;
            // load runs before the view is built, so the view covers the loaded samples with the
            // {rows, cols} shape of the loaded matrix.
            s.load();
            return typed_i8(stored_view(ph.h, s.data.data, {s.data.rows, s.data.cols}));
        },
        kDataDoc);
    // The getter returns a reference, and reference_internal keeps the scan alive while the
    // returned SAMHeader exists; the setter copies h into the scan.
    cls.def_prop_rw(
        "header", [](sam_scan &s) -> sam_header & { return s.header; },
        [](sam_scan &s, const sam_header &h) { s.header = h; }, nb::for_getter(nb::rv_policy::reference_internal),
        kHeaderDoc);
    // Same pattern as header: the returned SAMLabels refers into s.labels, and assigning copies
    // the given labels over it.
    cls.def_prop_rw(
        "samlabels", [](sam_scan &s) -> sam_labels & { return s.labels; },
        [](sam_scan &s, const sam_labels &l) { s.labels = l; }, nb::for_getter(nb::rv_policy::reference_internal),
        kSamlabelsDoc);
    cls.def_prop_ro(
        "labels",
        [](nb::pointer_and_handle<sam_scan> ph) {
            const sam_scan &s = *ph.p;
            // The labels view shares storage with s.labels.labels and, unlike data, does not call
            // load.
            return typed_i8(stored_view(ph.h, s.labels.labels, {s.labels.labels.size()}));
        },
        kLabelsDoc);
    // An explicit copy of the names, so the returned list is independent of the scan.
    cls.def_prop_ro(
        "label_names", [](const sam_scan &s) { return std::vector<std::string>(s.labels.label_names); },
        kLabelNamesDoc);
    // Reading copies the starts into a new int32 array (None when there are none).
    // "value"_a.none() lets an assigned None reach starts_from, which clears the starts.
    cls.def_prop_rw(
        "starts",
        [](const sam_scan &s) -> std::optional<out_vector<int32_t>> {
            if (!s.starts) return std::nullopt;
            return to_ndarray_i32(std::vector<int32_t>(*s.starts));
        },
        [](sam_scan &s, std::optional<starts_value> v) { s.starts = starts_from(std::move(v)); },
        nb::for_getter(nb::rv_policy::move), nb::for_setter("value"_a.none()), kStartsDoc);
    // timescale is computed from the header alone, so it does not load a lazily opened scan.
    cls.def_prop_ro(
        "timescale", [](const sam_scan &s) { return to_numpy_f64(s.header.time(0, -1)); },
        nb::for_getter(nb::sig(kTimescaleSig)), kTimescaleDoc);
    cls.def_prop_ro(
        "downsample_factor", [](const sam_scan &s) { return s.header.downsample_factor; }, kDownsampleFactorDoc);
    cls.def_prop_rw(
        "path", [](const sam_scan &s) { return s.path; }, [](sam_scan &s, const std::string &p) { s.path = p; },
        kPathDoc);
    cls.def_prop_ro(
        "loaded", [](const sam_scan &s) { return s.loaded(); }, kLoadedDoc);
    cls.def(
        "load", [](const sam_scan &s) { s.load(); }, kLoadDoc);
}

// These properties read header fields directly: cols is the header's scanspline, rows repeats
// nlines, and shape pairs nlines with scanspline.
void def_header_properties(scan_class &cls) {
    cls.def_prop_ro(
        "nlines", [](const sam_scan &s) { return s.header.nlines; }, kNlinesDoc);
    cls.def_prop_ro(
        "rows", [](const sam_scan &s) { return s.header.nlines; }, kRowsDoc);
    cls.def_prop_ro(
        "cols", [](const sam_scan &s) { return s.header.scanspline; }, kColsDoc);
    cls.def_prop_ro(
        "scanlen", [](const sam_scan &s) { return s.header.scanlen; }, kScanlenDoc);
    cls.def_prop_ro(
        "samplerate", [](const sam_scan &s) { return s.header.samplerate; }, kSamplerateDoc);
    cls.def_prop_ro(
        "shape", [](const sam_scan &s) { return std::make_tuple(s.header.nlines, s.header.scanspline); }, kShapeDoc);
}

// Length, indexing and scan(): positional only, without docstrings.
void def_indexing(scan_class &cls) {
    // __len__ reports num_ascans as an unsigned 64-bit integer.
    cls.def("__len__", [](const sam_scan &s) { return static_cast<uint64_t>(s.num_ascans()); });
    // The __getitem__ overloads are tried in registration order: a plain integer, then a slice,
    // then a grid_position. The integer and grid forms are mapped to a row by row_at before
    // ascan_view builds a view.
    cls.def("__getitem__",
            [](nb::pointer_and_handle<sam_scan> ph, int64_t i) { return ascan_view(ph, ph.p->row_at(i)); });
    cls.def("__getitem__", &slice_rows);
    cls.def("__getitem__", [](nb::pointer_and_handle<sam_scan> ph, grid_position pos) {
        return ascan_view(ph, ph.p->row_at(pos.line, pos.col));
    });
    // scan(index) takes an unsigned index through row_at_unsigned, and scan(line, col) takes the
    // grid form through row_at; neither has argument names or a docstring.
    cls.def("scan", [](nb::pointer_and_handle<sam_scan> ph, uint64_t index) {
        return ascan_view(ph, ph.p->row_at_unsigned(index));
    });
    cls.def("scan", [](nb::pointer_and_handle<sam_scan> ph, int64_t line, int64_t col) {
        return ascan_view(ph, ph.p->row_at(line, col));
    });
}

// Time axes, reductions and the labels.
void def_reductions(scan_class &cls) {
    // index None reaches sam_scan::time as std::nullopt; an integer reaches it as an unsigned
    // 64-bit value.
    cls.def(
        "time", [](const sam_scan &s, std::optional<uint64_t> index) { return to_numpy_f64(s.time(index)); },
        "index"_a.none() = nb::none(), nb::sig(kTimeSig), kTimeDoc);
    cls.def_prop_ro(
        "samplespacing", [](const sam_scan &s) { return 1000.0 / s.header.samplerate; }, kSamplespacingDoc);
    cls.def(
        "header_hash", [](const sam_scan &s) { return static_cast<uint64_t>(s.header.hash()); }, kHeaderHashDoc);
    cls.def(
        "image", [](const sam_scan &s, const std::string &mode) { return image_array(s.image(mode)); }, "mode"_a,
        nb::sig(kImageSig), kImageDoc);
    cls.def(
        "normalized_data", [](const sam_scan &s) { return to_numpy_array2d_f32(s.normalized_data()); },
        nb::sig(kNormalizedDataSig), kNormalizedDataDoc);
    cls.def(
        "set_labels",
        [](sam_scan &s, nb::object labels, std::vector<std::string> label_names) {
            // labels is cast inside the body to a 1-D int8 array and copied into a vector, so the
            // scan never holds the caller's buffer. A failing cast throws before set_labels is
            // called.
            auto arr = nb::cast<in_array<int8_t, 1>>(labels);
            std::vector<int8_t> values(arr.data(), arr.data() + arr.shape(0));
            s.set_labels(std::move(values), std::move(label_names));
        },
        "labels"_a, "label_names"_a = nb::list(), nb::sig(kSetLabelsSig), kSetLabelsDoc);
}

// The transforming pairs: one form in place, one returning a changed copy.
void def_transforms(scan_class &cls) {
    // Each in-place form takes sam_scan& and returns nothing; its copying partner takes const
    // sam_scan& and returns the new scan.
    cls.def(
        "_downsample", [](sam_scan &s, uint64_t factor, const std::string &mode) { downsample(s, factor, mode); },
        "factor"_a, "mode"_a = "decimate", kDownsampleDoc);
    cls.def(
        "_downsampled",
        [](const sam_scan &s, uint64_t factor, const std::string &mode) { return downsampled(s, factor, mode); },
        "factor"_a, "mode"_a = "decimate", kDownsampledDoc);
    cls.def(
        "_rotate", [](sam_scan &s, int32_t degrees) { rotate(s, degrees); }, "degrees"_a, kRotateDoc);
    cls.def(
        "_rotated", [](const sam_scan &s, int32_t degrees) { return rotated(s, degrees); }, "degrees"_a, kRotatedDoc);
    cls.def(
        "_mirror", [](sam_scan &s, const std::string &orientation) { mirror(s, orientation); }, "orientation"_a,
        kMirrorDoc);
    cls.def(
        "_mirrored", [](const sam_scan &s, const std::string &orientation) { return mirrored(s, orientation); },
        "orientation"_a, kMirroredDoc);
    cls.def(
        "_rectangle_select",
        [](const sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
            return rectangle_select(s, line_start, line_end, col_start, col_end);
        },
        "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a, kRectangleSelectDoc);
    cls.def(
        "_rectangle_select_ip",
        [](sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
            rectangle_select_ip(s, line_start, line_end, col_start, col_end);
        },
        "line_start"_a, "line_end"_a, "col_start"_a, "col_end"_a, kRectangleSelectIpDoc);
    cls.def(
        "_time_range_select",
        [](const sam_scan &s, double start_time, double end_time) {
            return time_range_select(s, start_time, end_time);
        },
        "start_time"_a, "end_time"_a, kTimeRangeSelectDoc);
    cls.def(
        "_time_range_select_ip",
        [](sam_scan &s, double start_time, double end_time) { time_range_select_ip(s, start_time, end_time); },
        "start_time"_a, "end_time"_a, kTimeRangeSelectIpDoc);
    // The lambda reorders Python's (threshold, length) into zgate_copy's (length, threshold);
    // _zgate_ip does the same for zgate.
    cls.def(
        "_zgate_copy",
        [](const sam_scan &s, double threshold, int64_t length) { return zgate_copy(s, length, threshold); },
        "threshold"_a = 0.2, "length"_a = 2000, kZgateCopyDoc);
    cls.def(
        "_zgate_ip", [](sam_scan &s, double threshold, int64_t length) { zgate(s, length, threshold); }, "threshold"_a,
        "length"_a, kZgateIpDoc);
}

void def_spectra(scan_class &cls) {
    cls.def(
        "_compute_stft",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            // The result members are moved into numpy arrays, freqs and times as float32 and zxx
            // as complex64, matching kComputeStftSig.
            stft_result r = stft(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_f32(std::move(r.times)),
                                  to_numpy_array3d_c64(std::move(r.zxx)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128, nb::sig(kComputeStftSig), kComputeStftDoc);
    cls.def(
        "psd",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            // psd returns the bin frequencies and a 2-D float32 array of densities, one row per
            // A-scan.
            welch_result r = welch_psd(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_array2d_f32(std::move(r.psd)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128, nb::sig(kPsdSig), kPsdDoc);
    cls.def(
        "power_spectrogram",
        [](const sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
            // power_spectrogram returns freqs, times and a 3-D float32 sxx, in that order.
            spectrogram_result r = spectrogram_psd(s, nperseg, noverlap);
            return nb::make_tuple(to_numpy_f32(std::move(r.freqs)), to_numpy_f32(std::move(r.times)),
                                  to_numpy_array3d_f32(std::move(r.sxx)));
        },
        "nperseg"_a = 256, "noverlap"_a = 128, nb::sig(kPowerSpectrogramSig), kPowerSpectrogramDoc);
}

// Writing, copying, assignment and reloading; the positional members.
void def_files_and_copies(scan_class &cls) {
    // Bound without argument names, so path is positional only; the scan is passed as const to
    // save_h5sam_scan.
    cls.def(
        "to_h5sam", [](const sam_scan &s, const std::string &path) { save_h5sam_scan(s, fs::path(path)); },
        kToH5samDoc);
    // copy delegates to sam_scan::copy, and rv_policy::move moves the result into the new Python
    // object.
    cls.def(
        "copy", [](const sam_scan &s) { return s.copy(); }, kCopyDoc, nb::rv_policy::move);
    // _assign delegates to sam_scan::assign; it has no argument names and no docstring.
    cls.def("_assign", [](sam_scan &s, const sam_scan &other) { s.assign(other); });
    cls.def("_load_file", [](sam_scan &s, const std::string &path) {
        // The file is opened fully (mmap false) into tmp first. Only a successful open reaches the
        // move assignment, so a failing path leaves s as it was.
        sam_scan tmp = open_h5sam_scan(fs::path(path), false);
        s = std::move(tmp);
    });
}

}  // namespace

// Creates SAMScan with dynamic attributes and lets each def_* helper add its group of members; all
// overloads of one name are registered within a single helper.
void register_sam_scan(nb::module_ &m) {
    scan_class cls(m, "SAMScan", nb::dynamic_attr(), kClassDoc);
    def_construction(cls);
    def_stored_parts(cls);
    def_header_properties(cls);
    def_indexing(cls);
    def_reductions(cls);
    def_transforms(cls);
    def_spectra(cls);
    def_files_and_copies(cls);
}

}  // namespace duroviz::py

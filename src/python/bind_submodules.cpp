// Submodules preprocessing (filters of float32 signal matrices), utils
// (signal statistics, spectral features, time axes) and io (the two file
// formats as plain parts).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/dataset.hpp"
#include "dsp/features.hpp"
#include "dsp/preprocessing.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"
#include "python/docs.hpp"

namespace duroviz::py {

namespace {

using namespace nb::literals;

using f32_matrix = in_array<float, 2>;
using f32_vector = in_array<float, 1>;

// --- preprocessing ---------------------------------------------------------

const char *const kPreprocessingDoc =
    "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n"
    "\n"
    "Every function returns a freshly computed float32 array of the same shape as ``data``.";

// Each k...Doc string below becomes the Python docstring of the function that is registered with
// it. That text is what users are told about ranges and raised errors, so a change to a native
// check should be carried into its string.
const char *const kLpDoc =
    "Butterworth low-pass filter.\n"
    "\n"
    "Third-order filter applied once, causally, to every row from a zero initial state.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "cutoff : float\n"
    "    Cut-off frequency, 0 < cutoff < fs / 2, in the unit of ``fs``.\n"
    "fs : float\n"
    "    Sampling rate.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The filtered signals, float32, same shape as ``data``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``data`` has no columns or the cut-off lies outside (0, fs/2).";

const char *const kBpDoc =
    "Butterworth band-pass filter.\n"
    "\n"
    "Third-order band-pass filter (unit gain at the centre frequency) applied once,\n"
    "causally, to every row from a zero initial state.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "cutoff_low, cutoff_high : float\n"
    "    Band edges, 0 < cutoff_low < cutoff_high < fs / 2, in the unit of ``fs``.\n"
    "fs : float\n"
    "    Sampling rate.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The filtered signals, float32, same shape as ``data``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``data`` has no columns or the band edges are out of order or range.";

const char *const kNormalizeDoc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'.\n"
    "\n"
    "'max' divides by the largest magnitude, 'zscore' subtracts the mean and divides by\n"
    "the population standard deviation, 'minmax' maps the smallest value to 0 and the\n"
    "largest to 1. A row without spread is shifted but not scaled.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "mode : str\n"
    "    'max', 'zscore' or 'minmax' (exactly).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``mode`` is not one of the three.";

const char *const kSavgolDoc =
    "Savitzky-Golay smoothing filter.\n"
    "\n"
    "Every sample is replaced by the value of the least-squares polynomial of degree\n"
    "``polyorder`` fitted to the ``window_length`` samples around it; the first and last\n"
    "``window_length // 2`` samples come from the polynomial fitted to the first and last\n"
    "window of the row.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "window_length : int\n"
    "    Window size, at most the row length.\n"
    "polyorder : int\n"
    "    Polynomial degree, less than ``window_length``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``data`` has no columns, the window is longer than the rows, or\n"
    "    ``polyorder`` is not below ``window_length``.";

const char *const kMedfiltDoc =
    "Median filter with an odd kernel size.\n"
    "\n"
    "Rows are mirrored about their first and last sample to fill the windows at the edges.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "kernel_size : int\n"
    "    Odd window size.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``kernel_size`` is even or ``data`` has no columns.";

const char *const kGateDoc =
    "Keep samples ``start..end`` of every signal (in place).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "start : int\n"
    "end : int\n"
    "    0 means the row length.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    Unless start < end <= the row length.";

const char *const kDetrendDoc =
    "Remove a linear trend from every signal.\n"
    "\n"
    "The least-squares line of each row is subtracted; rows of fewer than two samples\n"
    "are returned unchanged.";

const char *const kEnvelopeDoc =
    "Hilbert envelope of every signal.\n"
    "\n"
    "Magnitude of the analytic signal of each row, computed with the FFT.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``data`` has no columns.";

const char *const kMovingAverageDoc =
    "Moving-average smoothing with the given window size.\n"
    "\n"
    "Each sample becomes the sum of the window's samples divided by ``window``; samples\n"
    "beyond the row are left out, so the edges come out smaller. Rows shorter than the\n"
    "window are returned unchanged.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals, one per row (float32; other arrays are converted).\n"
    "window : int\n"
    "    Window size.";

// --- utils -----------------------------------------------------------------

const char *const kUtilsDoc = "Utility functions for signal analysis.";

const char *const kKurtDoc =
    "Kurtosis of each signal (rows of ``data``).\n"
    "\n"
    "Pearson kurtosis m4 / m2**2 (about 3 for normally distributed values); NaN for a\n"
    "row without samples or without spread.";

// By the formula in this text, tzero 0.5, delta_t 0.1 and num 3 give 0.5, 0.6 and 0.7, and num 0
// gives an empty axis.
const char *const kTimeIndexDoc =
    "Time axis ``tzero + i * delta_t`` for ``num`` samples.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "tzero : float\n"
    "delta_t : float\n"
    "num : int";

// The bin count follows the text: a 1000-sample scan gives 1000 // 2 + 1 = 501 magnitudes and 501
// frequencies. With the default d = 1.0 the frequencies are in cycles per sample.
const char *const kFftSpecDoc =
    "Magnitude spectrum and frequencies of a single signal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scan : numpy.ndarray\n"
    "    One signal (float32, one-dimensional).\n"
    "d : float\n"
    "    Sample spacing.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of numpy.ndarray\n"
    "    The magnitudes of the n // 2 + 1 bins of the unnormalised real FFT and their\n"
    "    frequencies in cycles per unit of ``d``.";

const char *const kEntropyDoc =
    "Spectral entropy per row of a PSD matrix.\n"
    "\n"
    "Shannon entropy of each row taken as a distribution, in units of ``base`` (bits for\n"
    "2); 0 for a silent row.";

const char *const kFlatnessDoc =
    "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.\n"
    "\n"
    "Each bin is offset by 1e-10 inside the geometric mean; 0 for a silent row.";

const char *const kCentroidDoc =
    "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``freqs`` does not have one value per column of ``psd``.";

const char *const kEnergyRatioDoc =
    "Ratio of energy below ``critical_freq`` to the total energy per row.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If ``freqs`` does not have one value per column of ``psd``.";

// Moves the result into a float32 numpy array without copying its elements. to_numpy_array2d_f32
// first makes the matrix owning, so a result that is still a borrowed view of the argument's
// buffer never becomes numpy's memory.
nb::object hand_back(array2d<float> &&a) { return to_numpy_array2d_f32(std::move(a)); }

}  // namespace

// Each binding whose matrix arrives as late<...> has its plain number arguments converted by the
// binding library before the body runs. The array is borrowed only inside the body through get(),
// so caller code run by __float__ or __index__ cannot resize or free it under the borrowed view.
void register_preprocessing(nb::module_ &m) {
    nb::module_ pre = m.def_submodule("preprocessing", kPreprocessingDoc);
    // If get() cannot convert the argument, it throws next_overload. With no other overload, the
    // call then fails with the binding library's TypeError instead of raising from inside the
    // body.
    pre.def(
        "lp",
        [](late<f32_matrix> data, double cutoff, double fs) {
            // The in_array returned by get() is a temporary that lives until the end of this full
            // expression. It therefore keeps the view from signal_matrix_f32 valid while
            // butter_lowpass runs; keeping that view past this statement would point into a
            // released array.
            return hand_back(butter_lowpass(signal_matrix_f32(data.get()), cutoff, fs));
        },
        "data"_a, "cutoff"_a, "fs"_a,
        nb::sig("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kLpDoc);
    pre.def(
        "bp",
        [](late<f32_matrix> data, double lo, double hi, double fs) {
            // lo and hi are bound by position to "cutoff_low" and "cutoff_high" in the name list
            // below, so the lambda's parameter order and that list must stay in step.
            return hand_back(butter_bandpass(signal_matrix_f32(data.get()), lo, hi, fs));
        },
        "data"_a, "cutoff_low"_a, "cutoff_high"_a, "fs"_a,
        nb::sig("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, fs: "
                "float) -> numpy.typing.NDArray[numpy.float32]"),
        kBpDoc);
    // The default "minmax" appears twice, in "mode"_a and in the nb::sig text that help() and
    // stubs show, so both must change together.
    pre.def(
        "normalize",
        [](late<f32_matrix> data, const std::string &mode) {
            return hand_back(normalize(signal_matrix_f32(data.get()), mode));
        },
        "data"_a, "mode"_a = "minmax",
        nb::sig("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kNormalizeDoc);
    // window_length and polyorder are uint64_t, so a negative Python int does not convert and the
    // call fails before the body runs. The same holds for the sizes of medfilt, gate and
    // moving_average.
    pre.def(
        "savgol",
        [](late<f32_matrix> data, uint64_t window_length, uint64_t polyorder) {
            // a is kept as a named local because x may be a view into a's buffer. a must outlive
            // both the column check and savgol.
            const f32_matrix a = data.get();
            const array2d<float> x = signal_matrix_f32(a);
            // Only the column count reaches check_nonempty_rows, and it runs before savgol sees
            // the matrix.
            check_nonempty_rows(x.cols);
            return hand_back(savgol(x, window_length, polyorder));
        },
        "data"_a, "window_length"_a = 5, "polyorder"_a = 2,
        nb::sig("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = "
                "2) -> numpy.typing.NDArray[numpy.float32]"),
        kSavgolDoc);
    pre.def(
        "medfilt",
        [](late<f32_matrix> data, uint64_t kernel_size) {
            return hand_back(medfilt(signal_matrix_f32(data.get()), kernel_size));
        },
        "data"_a, "kernel_size"_a = 3,
        nb::sig("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kMedfiltDoc);
    pre.def(
        "gate",
        [](late<f32_matrix> data, uint64_t start, uint64_t end) {
            // With the defaults start = 0 and end = 0, the whole row is kept, because kGateDoc
            // gives end 0 the meaning of the row length.
            return hand_back(gate(signal_matrix_f32(data.get()), start, end));
        },
        "data"_a, "start"_a = 0, "end"_a = 0,
        nb::sig("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kGateDoc);
    // detrend and envelope have no other argument to convert first, so the array is taken directly
    // as a const f32_matrix during overload matching. No keyword name is registered for it here.
    pre.def(
        "detrend", [](const f32_matrix &data) { return hand_back(detrend(signal_matrix_f32(data))); },
        nb::sig("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        kDetrendDoc);
    // As with detrend, an argument that cannot be made into a float32 matrix is refused while the
    // call is being matched, before envelope runs.
    pre.def(
        "envelope", [](const f32_matrix &data) { return hand_back(envelope(signal_matrix_f32(data))); },
        nb::sig("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        kEnvelopeDoc);
    pre.def(
        "moving_average",
        [](late<f32_matrix> data, uint64_t window) {
            // window defaults to 5, both here and in the signature text.
            return hand_back(moving_average(signal_matrix_f32(data.get()), window));
        },
        "data"_a, "window"_a = 5,
        nb::sig("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kMovingAverageDoc);
}

// Every result in this submodule is a std::vector<double>. to_numpy_f64 moves it to the heap and
// hands it to numpy without copying elements, so each call returns a new, independent array.
void register_utils(nb::module_ &m) {
    nb::module_ utl = m.def_submodule("utils", kUtilsDoc);
    // kurt yields one value per row, so a (n_signals, scanlen) matrix gives an array of n_signals
    // float64 values.
    utl.def(
        "kurt", [](const f32_matrix &data) { return to_numpy_f64(kurt(signal_matrix_f32(data))); }, "data"_a,
        nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        kKurtDoc);
    // No array is involved, so all three arguments are converted by the binding library itself.
    utl.def(
        "time_index",
        [](double tzero, double delta_t, uint64_t num) { return to_numpy_f64(time_index(tzero, delta_t, num)); },
        "tzero"_a, "delta_t"_a, "num"_a,
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
        kTimeIndexDoc);
    utl.def(
        "fft_spec",
        [](late<f32_vector> scan, double d) {
            // vec_f32_from_ndarray copies the scan into an owned vector. fft_spec therefore no
            // longer depends on the numpy buffer once this line has started the computation.
            auto [mag, freqs] = fft_spec(vec_f32_from_ndarray(scan.get()), d);
            // Naming the two arrays fixes the order of the conversions, which would be unspecified
            // as arguments of make_tuple. If the second conversion throws, the first object is
            // released by its destructor.
            nb::object a = to_numpy_f64(std::move(mag));
            nb::object b = to_numpy_f64(std::move(freqs));
            return nb::make_tuple(a, b);
        },
        "scan"_a, "d"_a = 1.0,
        nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
        kFftSpecDoc);
    utl.def(
        "spectral_entropy",
        [](late<f32_matrix> psd, double base) {
            // base defaults to 2.0, so entropies come out in bits unless the caller asks
            // otherwise.
            return to_numpy_f64(spectral_entropy(signal_matrix_f32(psd.get()), base));
        },
        "psd"_a, "base"_a = 2.0,
        nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        kEntropyDoc);
    // A single array argument, taken directly as for detrend.
    utl.def(
        "spectral_flatness",
        [](const f32_matrix &psd) { return to_numpy_f64(spectral_flatness(signal_matrix_f32(psd))); }, "psd"_a,
        nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        kFlatnessDoc);
    utl.def(
        "spectral_centroid",
        [](late<f32_vector> freqs, late<f32_matrix> psd) {
            // freqs is copied into an owned vector before psd is borrowed. Any caller code run
            // while converting psd can therefore no longer affect the frequencies.
            const std::vector<float> f = vec_f32_from_ndarray(freqs.get());
            // The temporary from psd.get() keeps the borrowed matrix alive for the whole
            // spectral_centroid call.
            return to_numpy_f64(spectral_centroid(f, signal_matrix_f32(psd.get())));
        },
        "freqs"_a, "psd"_a,
        nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], psd: "
                "numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        kCentroidDoc);
    utl.def(
        "spectral_energy_ratio",
        [](late<f32_vector> freqs, late<f32_matrix> psd, double critical_freq) {
            // Same order as in spectral_centroid: critical_freq has already been converted by the
            // binding library, freqs is copied next, and psd is borrowed last.
            const std::vector<float> f = vec_f32_from_ndarray(freqs.get());
            return to_numpy_f64(spectral_energy_ratio(f, signal_matrix_f32(psd.get()), critical_freq));
        },
        "freqs"_a, "psd"_a, "critical_freq"_a,
        nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], psd: "
                "numpy.typing.NDArray[numpy.float32], critical_freq: float) -> numpy.typing.NDArray[numpy.float64]"),
        kEnergyRatioDoc);
}

// --- io -------------------------------------------------------------------------


namespace {

namespace fs = std::filesystem;

const char *const kIoDoc = "Reading and writing .h5sam / .h5samd files.";

const char *const kReadH5samDoc =
    "Read a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path of the .h5sam file (the extension is compared in any letter case).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "data : numpy.ndarray\n"
    "    int8 samples, one row per A-scan, as stored.\n"
    "header : SAMHeader\n"
    "    The header attributes.\n"
    "samlabels : SAMLabels\n"
    "    The labels, or one unlabeled (-1) label per row when the file has none.\n"
    "starts : numpy.ndarray or None\n"
    "    int32 start indices, None when the file has none.\n"
    "\n"
    "Nothing compares the four items with each other.";

// DUROVIZ_WRITE_PATHS_DOC must expand to a string literal, because it is joined to the text above
// by adjacent-literal concatenation at compile time.
const char *const kWriteH5samDoc =
    "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Output path ending in .h5sam (any letter case).\n"
    "data : numpy.ndarray\n"
    "    int8 samples, one row per A-scan.\n"
    "header : SAMHeader\n"
    "    The header to store.\n"
    "samlabels : SAMLabels\n"
    "    The labels to store, as they are.\n"
    "starts : sequence of int, optional\n"
    "    int32 start indices; none are written when omitted.\n"
    "\n"
    "Nothing is compared with the header.\n"
    "\n"
    DUROVIZ_WRITE_PATHS_DOC;

const char *const kReadH5samdDoc =
    "Read a .h5samd file as a :class:`SAMDataset`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path ending in .h5samd (exactly).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The dataset as stored, as ``SAMDataset.load`` gives it.";

const char *const kConvertDoc =
    "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    The .h5sam inputs (extension exactly .h5sam), in order.\n"
    "output_path : str\n"
    "    The .h5samd output; it may not be one of the inputs (also through a link): ValueError.\n"
    "pad_value : float, default 0.0\n"
    "    Padding of the shorter rows.\n"
    "unsupervised : bool or None, default None\n"
    "    None: unsupervised exactly when some input has no label other than -1.\n"
    "\n"
    DUROVIZ_WRITE_PATHS_DOC;

// Reads the whole file into c, then moves each part into a Python object. data becomes a
// capsule-owned int8 array, and header and labels become new bound instances through
// rv_policy::move rather than copies. The tuple order matches the nb::sig text.
nb::tuple read_h5sam_parts(const std::string &path) {
    h5sam_contents c = read_h5sam(fs::path(path));
    nb::object data = to_numpy_array2d_i8(std::move(c.data));
    nb::object header = nb::cast(std::move(c.header), nb::rv_policy::move);
    nb::object labels = nb::cast(std::move(c.labels), nb::rv_policy::move);
    // An empty optional becomes None, so a file without start indices gives None in the fourth
    // slot instead of an empty array.
    nb::object starts = c.starts ? to_numpy_i32(std::move(*c.starts)) : nb::none();
    return nb::make_tuple(data, header, labels, starts);
}

// header and samlabels are references to Python-held instances. They are copied into h and l
// before data.get(), so code that runs while the array converts cannot change what gets written.
void write_h5sam_parts(const std::string &path, late<in_array<int8_t, 2>> data, const sam_header &header,
                       const sam_labels &samlabels, std::optional<std::vector<int32_t>> starts) {
    const sam_header h = header;
    const sam_labels l = samlabels;
    const fs::path p(path);
    // array2d_i8_from_ndarray copies the elements, so write_h5sam works on owned bytes and never
    // reads the numpy buffer.
    const array2d<int8_t> a = array2d_i8_from_ndarray(data.get());
    write_h5sam(p, a, h, l, starts);
}

}  // namespace

// Registers the read and write functions and the converter on the io submodule. Every path is
// accepted as str and turned into std::filesystem::path before the native call.
void register_io(nb::module_ &m) {
    nb::module_ io = m.def_submodule("io", kIoDoc);
    io.def("read_h5sam", &read_h5sam_parts, "path"_a,
           nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]"),
           kReadH5samDoc);
    // .none() lets an explicit None through for starts. None maps to an empty std::optional, and
    // then no start indices are written.
    io.def("write_h5sam", &write_h5sam_parts, "path"_a, "data"_a, "header"_a, "samlabels"_a,
           "starts"_a.none() = nb::none(),
           nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                   "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
           kWriteH5samDoc);
    // rv_policy::move moves the returned dataset into the new Python object instead of copying it.
    io.def(
        "read_h5samd", [](const std::string &path) { return read_h5samd(fs::path(path)); }, "path"_a,
        nb::sig("def read_h5samd(path: str) -> SAMDataset"), kReadH5samdDoc, nb::rv_policy::move);
    io.def(
        "convert_h5sam_to_h5samd",
        [](const std::vector<std::string> &input_paths, const std::string &output_path, float pad_value,
           std::optional<bool> unsupervised) {
            // Paths are converted one by one in the given order, so the native converter sees the
            // inputs in the order the caller listed them.
            std::vector<fs::path> inputs;
            inputs.reserve(input_paths.size());
            for (const std::string &t : input_paths) inputs.emplace_back(t);
            // The native call takes unsupervised before pad_value, the reverse of the Python
            // parameter order.
            convert_h5sam_to_h5samd(inputs, fs::path(output_path), unsupervised, pad_value);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
        kConvertDoc);
}

}  // namespace duroviz::py

// The submodule io: the two file formats as plain parts.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/dataset.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

namespace {

using namespace nb::literals;
namespace fs = std::filesystem;

// Docstring of the io submodule; register_io hands it to def_submodule, so it is the text help()
// shows for the module.
const char *const kIoDoc = "Reading and writing .h5sam / .h5samd files.";

// Docstring of read_h5sam; the order of its Returns section must stay in step with the tuple built
// by read_h5sam_parts and with the nb::sig text in register_io.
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
    "Nothing is compared with the header. The file is written beside the target and replaces it only when the "
    "write succeeded.";

// Docstring of read_h5samd; the binding only turns the path into fs::path, so the rules about the
// extension are those of read_h5samd.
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

// Docstring of convert_h5sam_to_h5samd; the binding lambda forwards all four arguments to the
// converter without checking any of them.
const char *const kConvertDoc =
    "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    The .h5sam inputs (extension exactly .h5sam), in order.\n"
    "output_path : str\n"
    "    The .h5samd output; replaced only when the conversion succeeded.\n"
    "pad_value : float, default 0.0\n"
    "    Padding of the shorter rows.\n"
    "unsupervised : bool or None, default None\n"
    "    None: unsupervised exactly when some input has no label other than -1.";

// Reads the whole file once into a local h5sam_contents and then turns each member into a Python
// object. Every member is moved out because c is not used again. The tuple order (data, header,
// labels, starts) is the one the stub signature in register_io promises.
nb::tuple read_h5sam_parts(const std::string &path) {
    h5sam_contents c = read_h5sam(fs::path(path));
    nb::object data = to_numpy_array2d_i8(std::move(c.data));
    // rv_policy::move makes the Python SAMHeader and SAMLabels own moved values, because c is
    // destroyed when the function returns and a reference into it would dangle.
    nb::object header = nb::cast(std::move(c.header), nb::rv_policy::move);
    nb::object labels = nb::cast(std::move(c.labels), nb::rv_policy::move);
    // Start indices are optional in the file: an absent vector becomes None, not an empty array.
    nb::object starts = c.starts ? to_numpy_i32(std::move(*c.starts)) : nb::none();
    return nb::make_tuple(data, header, labels, starts);
}

// The header and labels are copied into locals and the samples are converted to an array2d before
// write_h5sam runs, so the writer sees only these fixed values. starts arrives by value and stays
// std::nullopt when Python passed None.
void write_h5sam_parts(const std::string &path, const in_array<int8_t, 2> &data, const sam_header &header,
                       const sam_labels &samlabels, std::optional<std::vector<int32_t>> starts) {
    const sam_header h = header;
    const sam_labels l = samlabels;
    const fs::path p(path);
    const array2d<int8_t> a = array2d_i8_from_ndarray(data);
    write_h5sam(p, a, h, l, starts);
}

}  // namespace

// Creates the submodule io below m and binds four functions. Each def carries an nb::sig text, so
// the generated stubs show numpy, SAMHeader and SAMLabels types instead of the C++ ones.
void register_io(nb::module_ &m) {
    nb::module_ io = m.def_submodule("io", kIoDoc);
    io.def("read_h5sam", &read_h5sam_parts, "path"_a,
           nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                   "numpy.typing.NDArray[numpy.int32] | None]"),
           kReadH5samDoc);
    // .none() together with the nb::none() default makes None both the explicit and the default
    // value of starts; it reaches write_h5sam_parts as an empty optional.
    io.def("write_h5sam", &write_h5sam_parts, "path"_a, "data"_a, "header"_a, "samlabels"_a,
           "starts"_a.none() = nb::none(),
           nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                   "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
           kWriteH5samDoc);
    // The lambda only converts the string to fs::path. rv_policy::move moves the returned dataset
    // into the new Python SAMDataset instead of copying it.
    io.def(
        "read_h5samd", [](const std::string &path) { return read_h5samd(fs::path(path)); }, "path"_a,
        nb::sig("def read_h5samd(path: str) -> SAMDataset"), kReadH5samdDoc, nb::rv_policy::move);
    // The Python order is (input_paths, output_path, pad_value, unsupervised), while
    // convert_h5sam_to_h5samd takes unsupervised before pad_value. The lambda does the reordering,
    // so keep both lists apart when either changes.
    io.def(
        "convert_h5sam_to_h5samd",
        [](const std::vector<std::string> &input_paths, const std::string &output_path, float pad_value,
           std::optional<bool> unsupervised) {
            // Each string becomes an fs::path in the given order; reserve sizes the vector once.
            // An empty input list reaches the converter as an empty vector.
            std::vector<fs::path> inputs;
            inputs.reserve(input_paths.size());
            for (const std::string &t : input_paths) inputs.emplace_back(t);
            // unsupervised stays std::nullopt for None, which leaves the choice to the converter
            // as kConvertDoc describes.
            convert_h5sam_to_h5samd(inputs, fs::path(output_path), unsupervised, pad_value);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
        kConvertDoc);
}

}  // namespace duroviz::py

/*
 * Reads and writes .h5samd datasets (float matrices X, Z and V with labels and per-cube
 * bookkeeping), and builds one from several .h5sam scans. read_whole reads each member only when
 * it is present and derives train_indices and any missing scanlens. write_whole and
 * write_converted share write_matrix and write_bookkeeping, so both write the members in the same
 * layout. The conversion runs two passes: read_summary collects every input's header, shape and
 * labels first, and write_converted then reads one input at a time and streams its rows, converted
 * and padded to the widest input, into X a stage at a time. All public entry points turn errors
 * into std::runtime_error with a context prefix.
 */
#include "io/h5samd.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "io/h5chunks.hpp"
#include "io/h5common.hpp"
#include "io/h5read.hpp"
#include "io/h5sam.hpp"

namespace duroviz {

namespace fs = std::filesystem;

namespace {

// --- opening members ------------------------------------------------------------

// Every member of a file this unit reads is reached only inside that file:
// no external link, external raw storage or virtual dataset on the way.
H5::DataSet open_dataset(const H5::H5File &file, const char *name) { return h5::open_dataset_inside(file, name); }
// Groups follow the same rule as datasets.
H5::Group open_group(const H5::H5File &file, const char *name) { return h5::open_group_inside(file, name); }

// Guards the header's grid dimensions before read_summary narrows them to the int32 of
// cube_shapes.
bool fits_int32(int64_t v) noexcept {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The two dimensions of a dataset that must have two; `message` otherwise.
std::pair<std::size_t, std::size_t> dims2(const H5::DataSet &ds, const char *message) {
    const H5::DataSpace space = ds.getSpace();
    // The rank is checked first because `dims` has room for only two extents, and a rank-3 dataset
    // would write past it.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error(message);
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

// --- reading ----------------------------------------------------------------------

// A whole two-dimensional float dataset.
array2d<float> read_array2d(const H5::DataSet &ds, const std::string &what) {
    // check_size runs before any allocation, and this call refuses any dataset whose rank is not
    // 2.
    const auto [rows, cols] = dims2(ds, "expected a 2-D dataset");
    array2d<float>::check_size(rows, cols);
    // An empty matrix keeps its shape without a read, so a 5 x 0 dataset comes back as 5 x 0.
    if (rows == 0 || cols == 0) {
        array2d<float> empty;
        empty.rows = rows;
        empty.cols = cols;
        return empty;
    }
    // The byte count is overflow-checked and then compared with memory before the buffer exists.
    // For example, 1000 x 64 floats is 256000 bytes.
    h5::check_fits_memory(h5::checked_mul(rows * cols, sizeof(float), what + ": rows*cols overflows size_t"), what);
    array2d<float> m(rows, cols);
    h5::check_not_truncated(ds, what);
    // The deflate fast path fills `m` directly; when it returns false, the library reads the data
    // with conversion to native float.
    if (!h5::try_read_deflate_matrix(ds, m.data.data(), rows, cols))
        h5::read_checked(ds, H5T_NATIVE_FLOAT, m.data.data(), what);
    return m;
}

// The flag is one value: the first element in storage order decides, and
// only that element is read, whatever number of them the dataset declares
// (none: false).
bool read_flag(const H5::DataSet &ds) {
    uint8_t v = 0;
    h5::read_first_checked(ds, H5T_NATIVE_UINT8, &v, "'unsupervised' dataset");
    // Any nonzero byte counts as true, so a stored 2 reads as true.
    return v != 0;
}

sam_dataset read_whole(const fs::path &path) {
    h5::library_check();
    h5::check_regular_input(path);
    // Every member below is optional; one that is absent leaves that field of `d` as it was
    // constructed.
    H5::H5File file(path.c_str(), H5F_ACC_RDONLY);
    sam_dataset d;
    if (h5::has_member(file, "X")) {
        const H5::DataSet ds = open_dataset(file, "X");
        d.X = read_array2d(ds, "'X' dataset");
        // Without columns X stores nothing, yet its rows size the index
        // list: a row count out of proportion to the file is refused too.
        if (d.X.cols == 0 && d.X.rows > 0) {
            // train_indices is later resized to X.rows int64 values; after this bound, the byte
            // product on the next line cannot overflow.
            if (d.X.rows > max_elements<int64_t>()) throw_vector_length();
            h5::check_fits_memory(d.X.rows * sizeof(int64_t), "'X' dataset");
        }
    }
    if (h5::has_member(file, "unsupervised")) {
        const H5::DataSet ds = open_dataset(file, "unsupervised");
        d.unsupervised = read_flag(ds);
    }
    // Labels are held in locals until `unsupervised` is known. Names without values, or any labels
    // in an unsupervised file, are dropped.
    std::vector<int8_t> values;
    if (h5::has_member(file, "labels")) {
        const H5::DataSet ds = open_dataset(file, "labels");
        values = h5::read_all<int8_t>(ds, H5::PredType::NATIVE_INT8, "'labels' dataset");
    }
    std::vector<std::string> names;
    if (h5::has_member(file, "label_names")) {
        const H5::DataSet ds = open_dataset(file, "label_names");
        names = h5::read_string_dataset(ds);
    }
    if (!d.unsupervised && !values.empty()) d.labels = sam_labels(std::move(values), std::move(names));
    if (h5::has_member(file, "cube_shapes")) {
        const H5::DataSet ds = open_dataset(file, "cube_shapes");
        const auto [count, width] = dims2(ds, "'cube_shapes' dataset must be 2-D");
        if (width != 2) throw std::runtime_error("'cube_shapes' dataset must have 2 columns");
        const std::vector<int32_t> v = h5::read_all<int32_t>(ds, H5::PredType::NATIVE_INT32, "'cube_shapes' dataset");
        d.cube_shapes.reserve(count);
        // Width 2 makes `v` hold 2*count values in row order. With count 3, the pairs are (v0,v1),
        // (v2,v3) and (v4,v5).
        for (std::size_t i = 0; i < count; ++i) d.cube_shapes.emplace_back(v[2 * i], v[2 * i + 1]);
    }
    if (h5::has_member(file, "cube_resolutions")) {
        const H5::DataSet ds = open_dataset(file, "cube_resolutions");
        d.cube_resolutions = h5::read_all<double>(ds, H5::PredType::NATIVE_DOUBLE, "'cube_resolutions' dataset");
    }
    if (h5::has_member(file, "scanlens")) {
        const H5::DataSet ds = open_dataset(file, "scanlens");
        d.scanlens = h5::read_all<int32_t>(ds, H5::PredType::NATIVE_INT32, "'scanlens' dataset");
    } else {
        // This depends on cube_shapes having been read first. With 3 cubes and X of 1000 x 512,
        // scanlens becomes {512, 512, 512}.
        d.scanlens.assign(d.cube_shapes.size(), static_cast<int32_t>(d.X.cols));
    }
    if (h5::has_member(file, "Z")) {
        const H5::DataSet ds = open_dataset(file, "Z");
        d.Z = read_array2d(ds, "'Z' dataset");
    }
    if (h5::has_member(file, "V")) {
        const H5::DataSet ds = open_dataset(file, "V");
        d.V = read_array2d(ds, "'V' dataset");
    }
    // Closing explicitly makes a failed close throw here, where read_h5samd reports it like any
    // read error.
    file.close();
    // The pad value is not stored in the file, so it is always 0 after a read.
    d.pad_value = 0.0f;
    d.train_indices.resize(d.X.rows);
    // Each row indexes itself, so 4 rows give {0, 1, 2, 3}.
    for (std::size_t r = 0; r < d.X.rows; ++r) d.train_indices[r] = static_cast<int64_t>(r);
    return d;
}

// --- writing ------------------------------------------------------------------------

// The failures of a matrix that need no file: a chunk dimension of 0 is
// refused by the library only once the file exists.
void check_matrix(const std::string &context, const char *name, const array2d<float> &m) {
    if (m.cols == 0)
        throw std::runtime_error(context + ": the " + name + " matrix has no columns (a chunk dimension would be 0)");
    // A matrix with rows but no storage is refused. A 0-row matrix with columns, such as 0 x 16,
    // passes.
    if (m.rows != 0 && m.base() == nullptr)
        throw std::runtime_error(context + ": the " + name + " matrix holds no elements");
}

void write_matrix(H5::H5File &file, const char *name, const array2d<float> &m) {
    const hsize_t dims[2] = {static_cast<hsize_t>(m.rows), static_cast<hsize_t>(m.cols)};
    H5::DataSpace space(2, dims);
    // Chunking comes from matrix_plist. check_matrix has already excluded zero columns, which
    // would make a chunk dimension 0.
    H5::DSetCreatPropList plist = h5::matrix_plist(m.rows, m.cols, sizeof(float));
    H5::DataSet ds = file.createDataSet(name, H5::PredType::NATIVE_FLOAT, space, plist);
    h5::write_deflate_matrix(ds, m.base(), m.rows, m.cols);
}

// A one-dimensional contiguous dataset, written when not empty.
void write_contiguous(H5::H5File &file, const char *name, const void *values, std::size_t n, const H5::PredType &type) {
    const hsize_t dims[1] = {static_cast<hsize_t>(n)};
    H5::DataSpace space(1, dims);
    // The dataset is created even for n = 0, so a reader finds the member with zero elements; only
    // the data write is skipped.
    H5::DataSet ds = file.createDataSet(name, type, space);
    if (n > 0) ds.write(values, type);
}

void write_cube_shapes(H5::H5File &file, const std::vector<std::pair<int32_t, int32_t>> &shapes) {
    std::vector<int32_t> flat;
    // The pairs are flattened in row order, {(3,4),(5,6)} becoming {3,4,5,6}, which matches how
    // read_whole pairs v[2i] with v[2i+1].
    flat.reserve(2 * shapes.size());
    for (const auto &[a, b] : shapes) {
        flat.push_back(a);
        flat.push_back(b);
    }
    const hsize_t dims[2] = {static_cast<hsize_t>(shapes.size()), 2};
    H5::DataSpace space(2, dims);
    H5::DataSet ds = file.createDataSet("cube_shapes", H5::PredType::NATIVE_INT32, space);
    if (!shapes.empty()) ds.write(flat.data(), H5::PredType::NATIVE_INT32);
}

void write_unsupervised_flag(H5::H5File &file, bool flag) {
    const uint8_t v = flag ? 1 : 0;
    H5::DataSpace scalar(H5S_SCALAR);
    // A scalar dataset holds the one byte that read_flag reads as the first element.
    H5::DataSet ds = file.createDataSet("unsupervised", H5::PredType::NATIVE_UINT8, scalar);
    ds.write(&v, H5::PredType::NATIVE_UINT8);
}

// Everything after X, in the order of the layout.
void write_bookkeeping(H5::H5File &file, const sam_labels *labels, std::size_t rows,
                       const std::vector<std::pair<int32_t, int32_t>> &shapes, const std::vector<double> &resolutions,
                       const std::vector<int32_t> &scanlens, bool unsupervised) {
    if (labels) {
        h5::write_vector(file, "labels", labels->labels.data(), labels->labels.size(), H5::PredType::NATIVE_INT8);
        h5::write_string_dataset(file, "label_names", labels->label_names);
    } else {
        // Without labels, one -1 is stored per row of X, so 3 rows give {-1, -1, -1}, and
        // label_names is written empty.
        const std::vector<int8_t> none(rows, int8_t(-1));
        h5::write_vector(file, "labels", none.data(), none.size(), H5::PredType::NATIVE_INT8);
        h5::write_string_dataset(file, "label_names", {});
    }
    write_cube_shapes(file, shapes);
    write_contiguous(file, "cube_resolutions", resolutions.data(), resolutions.size(), H5::PredType::NATIVE_DOUBLE);
    write_contiguous(file, "scanlens", scanlens.data(), scanlens.size(), H5::PredType::NATIVE_INT32);
    write_unsupervised_flag(file, unsupervised);
}

void write_whole(const h5::new_file &out, const sam_dataset &d) {
    // X goes first, then the bookkeeping, then Z and V only when the dataset has them.
    h5::write_created_file(out, [&](H5::H5File &file, const h5::created_file &) {
        write_matrix(file, "X", d.X);
        write_bookkeeping(file, d.labels ? &*d.labels : nullptr, d.X.rows, d.cube_shapes, d.cube_resolutions,
                          d.scanlens, d.unsupervised);
        if (d.Z) write_matrix(file, "Z", *d.Z);
        if (d.V) write_matrix(file, "V", *d.V);
    });
}

// --- converting ------------------------------------------------------------------------

// What the first pass keeps of one input.
struct input_summary {
    // Filled in the first pass and compared against each input again in the second.
    std::size_t rows = 0;
    std::size_t cols = 0;
    // Narrowed from the header by read_summary only after fits_int32 passes.
    int32_t nlines = 0;
    int32_t scanspline = 0;
    double resolution = 0.0;
};

// The header, the dimensions of `data` and the labels of a scan file,
// without its samples; errors as read_h5sam reports them.
input_summary read_summary(const fs::path &path, sam_labels &labels) {
    input_summary s;
    sam_header header;
    // Errors raised inside carry the same "read_h5sam(<path>)" prefix that read_h5sam gives.
    try {
        h5::library_check();
        h5::check_regular_input(path);
        H5::H5File file(path.c_str(), H5F_ACC_RDONLY);
        {
            const H5::Group group = open_group(file, "header");
            header = read_header_attributes(group);
        }
        {
            const H5::DataSet ds = open_dataset(file, "data");
            std::tie(s.rows, s.cols) = dims2(ds, "'data' dataset must be 2-D");
            array2d<int8_t>::check_size(s.rows, s.cols);
            // The unlabeled set that a file without labels gets (one byte per
            // row), and the samples the second pass reads, must fit in memory.
            h5::check_fits_memory(std::max(s.rows * s.cols, s.rows), "'data' dataset");
        }
        // Labels are sized to the rows of `data`, so a file without labels gets an unlabeled set
        // of that length.
        labels = read_labels(file, s.rows);
    } catch (...) {
        h5::rethrow_as_runtime_error("read_h5sam(" + h5::display(path) + ")");
    }
    const std::string where = "Input " + h5::display(path) + ": ";
    // The column count becomes this cube's scanlens entry, which is int32.
    if (s.cols > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error(where + std::to_string(s.cols) + " samples per A-scan do not fit in int32");
    if (!fits_int32(header.nlines) || !fits_int32(header.scanspline))
        throw std::overflow_error(where + "grid shape (" + std::to_string(header.nlines) + ", " +
                                  std::to_string(header.scanspline) + ") does not fit in int32");
    s.nlines = static_cast<int32_t>(header.nlines);
    s.scanspline = static_cast<int32_t>(header.scanspline);
    s.resolution = header.resolution;
    return s;
}

// Rows of X converted before they are handed to the writer: about this many
// bytes.
constexpr std::size_t stage_bytes = std::size_t(64) << 20;

void write_converted(const h5::new_file &out, const std::string &context, const std::vector<fs::path> &inputs,
                     const std::vector<input_summary> &sums, const sam_labels &labels, bool unsupervised, float pad,
                     std::size_t rows, std::size_t len) {
    h5::write_created_file(out, [&](H5::H5File &file, const h5::created_file &id) {
        const hsize_t dims[2] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(len)};
        H5::DataSpace space(2, dims);
        H5::DSetCreatPropList plist = h5::matrix_plist(rows, len, sizeof(float));
        H5::DataSet x = file.createDataSet("X", H5::PredType::NATIVE_FLOAT, space, plist);

        // The rows of X are converted a stage at a time and handed to the
        // writer, which compresses and writes every chunk they complete. A
        // chunk too large for the writer (one row of more than 64 MiB) is
        // left to the library, a stage at a time by hyperslab.
        std::optional<h5::deflate_matrix_writer<float>> writer;
        // The writer is used only when X's layout suits it; otherwise each flush writes a
        // hyperslab.
        if (h5::is_deflate_matrix<float>(x, rows, len)) writer.emplace(x, rows, len);
        // The caller refuses len 0, which keeps this division defined. With len 1024, a row is
        // 4096 bytes and a stage holds 16384 rows, capped by rows and never fewer than 1.
        const std::size_t stage_rows = std::max<std::size_t>(1, std::min(rows, stage_bytes / (len * sizeof(float))));
        buffer<float> stage(stage_rows * len);
        std::size_t staged = 0, written = 0;
        auto flush = [&] {
            if (staged == 0) return;
            if (writer) {
                writer->append(stage.data(), staged);
            } else {
                // The hyperslab covers rows [written, written + staged) across all len columns.
                const hsize_t start[2] = {static_cast<hsize_t>(written), 0};
                const hsize_t count[2] = {static_cast<hsize_t>(staged), static_cast<hsize_t>(len)};
                H5::DataSpace file_space = x.getSpace();
                file_space.selectHyperslab(H5S_SELECT_SET, count, start);
                H5::DataSpace mem_space(2, count);
                x.write(stage.data(), H5::PredType::NATIVE_FLOAT, mem_space, file_space);
                id.check();
            }
            written += staged;
            staged = 0;
            // Interrupts are checked once per stage, so cancelling takes effect between stages.
            check_interrupt();
        };

        for (std::size_t i = 0; i < inputs.size(); ++i) {
            check_interrupt();
            // The second pass holds one input's samples at a time.
            const h5sam_contents c = read_h5sam(inputs[i]);
            const array2d<int8_t> &data = c.data;
            // A file whose shape changed since the first pass would overrun or underfill the rows
            // X was sized for, so it is refused.
            if (data.rows != sums[i].rows || data.cols != sums[i].cols)
                throw std::runtime_error(context + ": input " + h5::display(inputs[i]) +
                                         " changed while it was converted (" + std::to_string(sums[i].rows) + " x " +
                                         std::to_string(sums[i].cols) + " samples at first, " +
                                         std::to_string(data.rows) + " x " + std::to_string(data.cols) + " now)");
            const std::size_t cols = data.cols;
            std::size_t r0 = 0;
            while (r0 < data.rows) {
                // Rows are taken up to the stage's free space. If 16000 of 16384 rows are staged
                // and 1000 remain, 384 are taken, the stage is flushed, and the other 616 go into
                // the next stage.
                const std::size_t take = std::min(data.rows - r0, stage_rows - staged);
                float *dst = stage.data() + staged * len;
                const int8_t *src = data.row(r0);
                for_rows(take, serial_rows,
                         [&](std::size_t j) { pooled_row(src + j * cols, cols, dst + j * len, len, pad); });
                staged += take;
                r0 += take;
                if (staged == stage_rows) flush();
            }
        }
        // The last, partial stage is flushed before the writer finishes its final chunks.
        flush();
        if (writer) writer->finish();

        std::vector<std::pair<int32_t, int32_t>> shapes;
        std::vector<double> resolutions;
        std::vector<int32_t> scanlens;
        for (const input_summary &s : sums) {
            shapes.emplace_back(s.nlines, s.scanspline);
            resolutions.push_back(s.resolution);
            // Each cube keeps its own sample count, not the padded width. Inputs of 500 and 512
            // columns give X a width of 512 and scanlens {500, 512}.
            scanlens.push_back(static_cast<int32_t>(s.cols));
        }
        write_bookkeeping(file, &labels, rows, shapes, resolutions, scanlens, unsupervised);
    });
}

}  // namespace

// --- public readers and writers -------------------------------------------------------------

sam_dataset read_h5samd(const fs::path &path) {
    // The extension is checked before anything touches the file.
    if (h5::extension(path) != ".h5samd") throw std::invalid_argument("Path must end with .h5samd");
    h5::check_no_nul(path);
    // Every failure while reading, whatever its type, becomes a runtime_error prefixed
    // "read_h5samd(<path>)".
    try {
        return read_whole(path);
    } catch (...) {
        h5::rethrow_as_runtime_error("read_h5samd(" + h5::display(path) + ")");
    }
}

void write_h5samd(const fs::path &path, const sam_dataset &d) {
    if (h5::extension(path) != ".h5samd") throw std::invalid_argument("Path must end with .h5samd");
    h5::check_no_nul(path);
    const std::string context = "write_h5samd(" + h5::display(path) + ")";
    // Python code can run while the file is written (signal handlers, between
    // batches) and may replace the dataset's members: the write works on a
    // snapshot of what it writes, taken first, whose matrices share the
    // buffers they came from.
    std::vector<std::shared_ptr<float>> keep;
    // Each view stays valid because `keep` shares ownership of its buffer until the write ends.
    const auto held = [&keep](const array2d<float> &m) {
        keep.push_back(m.data.share());
        return array2d<float>::view(m.rows, m.cols, m.base());
    };
    sam_dataset snap;
    snap.X = held(d.X);
    if (d.Z) snap.Z = held(*d.Z);
    if (d.V) snap.V = held(*d.V);
    snap.labels = d.labels;
    snap.cube_shapes = d.cube_shapes;
    snap.cube_resolutions = d.cube_resolutions;
    snap.scanlens = d.scanlens;
    snap.unsupervised = d.unsupervised;
    // Matrix problems are refused before any output file exists.
    check_matrix(context, "X", snap.X);
    if (snap.Z) check_matrix(context, "Z", *snap.Z);
    if (snap.V) check_matrix(context, "V", *snap.V);
    h5::write_keeping_target(path, context, [&](const h5::new_file &file) {
        try {
            write_whole(file, snap);
        } catch (...) {
            h5::rethrow_as_runtime_error(context);
        }
    });
}

void convert_h5sam_to_h5samd(const std::vector<fs::path> &inputs, const fs::path &output,
                             std::optional<bool> unsupervised, float pad_value) {
    // Argument checks run in order: output extension, a non-empty input list, input extensions,
    // NULs, then same-file checks.
    if (h5::extension(output) != ".h5samd") throw std::invalid_argument("Output path must end with .h5samd");
    if (inputs.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path &p : inputs)
        if (h5::extension(p) != ".h5sam")
            throw_quoting<std::invalid_argument>("Input path must be a .h5sam file: ", h5::display(p));
    h5::check_no_nul(output);
    for (const fs::path &p : inputs) h5::check_no_nul(p);
    const std::string context = "convert_h5sam_to_h5samd(" + h5::display(output) + ")";
    // Replacing the output would destroy an input that it names through a
    // link (or is): refused before anything is read or written.
    for (const fs::path &p : inputs)
        if (h5::same_file(output, p))
            throw std::invalid_argument("Output path resolves to the same file as input path: " + h5::display(p));

    // First pass: shapes and labels; only one input's labels are read at a time.
    std::vector<input_summary> sums;
    std::vector<sam_labels> labels;
    sums.reserve(inputs.size());
    labels.reserve(inputs.size());
    std::size_t rows = 0, len = 0;
    for (const fs::path &p : inputs) {
        check_interrupt();
        sam_labels l;
        sums.push_back(read_summary(p, l));
        labels.push_back(std::move(l));
        const std::size_t r = sums.back().rows;
        // The check comes before adding, so the running total cannot wrap.
        if (r > std::numeric_limits<std::size_t>::max() - rows)
            throw std::overflow_error(context + ": the inputs hold more rows than a size can count");
        rows += r;
        // X is as wide as the widest input; narrower inputs are converted to this width in the
        // second pass.
        len = std::max(len, sums.back().cols);
    }
    // A single input's labels are copied as they are; several inputs go through merge_labels.
    sam_labels merged = labels.size() == 1 ? labels[0].copy() : merge_labels(labels);
    bool flag = false;
    if (unsupervised) {
        flag = *unsupervised;
    } else {
        // Without an explicit choice, the dataset is unsupervised as soon as any input is
        // unlabeled.
        flag = std::any_of(labels.begin(), labels.end(), [](const sam_labels &l) { return !l.is_labeled(); });
    }
    if (!flag) {
        // In the message, `i` is the input's position in `inputs`.
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (!labels[i].is_labeled())
                throw std::invalid_argument("Cube " + std::to_string(i) +
                                            " is unlabeled but dataset is supervised. Either set unsupervised=true "
                                            "or ensure all cubes have labels.");
    }
    // Only `merged` is needed from here on, so the per-input labels are freed before the samples
    // are read.
    labels.clear();
    labels.shrink_to_fit();
    // The failures that need no file come before the output is created.
    if (len == 0) throw std::runtime_error(context + ": the X matrix has no columns (a chunk dimension would be 0)");
    // Only the overflow check matters here. Both products, rows*len and then times 4, must fit in
    // size_t.
    h5::checked_mul(h5::checked_mul(rows, len, context + ": X of rows*cols floats overflows size_t"), sizeof(float),
                    context + ": X of rows*cols floats overflows size_t");

    h5::write_keeping_target(output, context, [&](const h5::new_file &file) {
        try {
            write_converted(file, context, inputs, sums, merged, flag, pad_value, rows, len);
        } catch (...) {
            h5::rethrow_as_runtime_error(context);
        }
    });
}

}  // namespace duroviz

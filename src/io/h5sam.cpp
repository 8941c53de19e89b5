/*
 * Reads and writes the .h5sam scan format: a "header" group of scalar attributes, a 2-D int8
 * "data" dataset, and optional "labels", "label_names" and "starts" datasets. read_h5sam loads
 * everything at once, while read_h5sam_lazy reads the header, labels and starts and keeps the file
 * and its "data" dataset open in an h5_lazy_source, whose read_all loads the samples later. Each
 * header attribute is decoded into an attr_value by its type class, and store routes known names
 * to typed sam_header fields and the rest into extra. Writing refuses bad input before any file
 * exists, then builds the file inside write_keeping_target and write_created_file. Failures are
 * rethrown as runtime errors naming the operation and the path.
 */
#include "io/h5sam.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "io/h5chunks.hpp"
#include "io/h5common.hpp"

namespace duroviz {

namespace fs = std::filesystem;

namespace {

// The thirteen names that write_header always writes as fixed attributes; check_writable refuses
// an extra key equal to any of them, because the extra would then be written under a name already
// taken.
const char *const header_fields[] = {
    "scanspline",       "nlines",     "interpolated", "scanlen",       "samplerate",         "tzero",
    "quality",          "resolution", "mode",         "transducer_in", "transducer_through", "cellid",
    "downsample_factor"};

// --- header attributes -------------------------------------------------------

struct attr_value {
    // Says which of i, d or s holds the value; the other two keep their defaults.
    enum { integer, real, text } kind = integer;
    int64_t i = 0;
    double d = 0.0;
    std::string s;
};

// One value of an attribute. An attribute of several elements is read whole
// (a library read cannot select part of one) and gives its first element;
// one without elements gives nothing.
bool read_attribute_value(hid_t attr, const std::string &name, attr_value &out) {
    // The element count comes from the dataspace; an attribute with zero elements returns false,
    // so store is not called and the header field keeps its default.
    h5::id_handle space(H5Aget_space(attr), H5Sclose);
    if (space.get() < 0) h5::fail("H5Aget_space", "H5Aget_space failed");
    const hssize_t np = H5Sget_simple_extent_npoints(space.get());
    if (np < 0) h5::fail("H5Sget_simple_extent_npoints", "H5Sget_simple_extent_npoints failed");
    const std::size_t n = static_cast<std::size_t>(np);
    if (n == 0) return false;
    h5::id_handle type(H5Aget_type(attr), H5Tclose);
    if (type.get() < 0) h5::fail("H5Aget_type", "H5Aget_type failed");
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls == H5T_NO_CLASS) h5::fail("H5Tget_class", "H5Tget_class failed");
    // The bytes the file says the attribute occupies, compared by check_declared_size with the
    // bytes each read below needs.
    const std::size_t stored = static_cast<std::size_t>(H5Aget_storage_size(attr));
    const std::string what = "header attribute '" + name + "'";
    // A damaged size or precision of a number crashes the conversion.
    if (cls == H5T_INTEGER || cls == H5T_FLOAT) h5::check_number_type(type.get(), what);

    // A text attribute is either variable-length (read as char pointers) or fixed-length (read as
    // raw bytes); in both cases only the first element is kept.
    if (cls == H5T_STRING) {
        out.kind = attr_value::text;
        const htri_t vl = H5Tis_variable_str(type.get());
        if (vl < 0) h5::fail("H5Tis_variable_str", "H5Tis_variable_str failed");
        if (vl > 0) {
            // n is bounded before n * sizeof(char *) is formed, so that product cannot overflow.
            if (n > max_elements<char *>()) throw_vector_length();
            h5::check_fits_memory(n * sizeof(char *), what);
            h5::check_declared_size(n * sizeof(char *), stored, what);
            h5::vl_texts texts(n);
            if (H5Aread(attr, type.get(), texts.p.data()) < 0) h5::fail("H5Aread", "H5Aread failed");
            // A null first pointer leaves out.s empty while still reporting a value.
            if (texts.p[0]) out.s = texts.p[0];
            return true;
        }
        // Fixed-length strings: n elements of s bytes each, n * s checked for overflow; only the
        // first s bytes are used, with trailing NULs trimmed, so with s = 4, "a\0b\0" gives the
        // three bytes "a\0b" and an inner NUL stays.
        const std::size_t s = H5Tget_size(type.get());
        if (s == 0) h5::fail("H5Tget_size", "H5Tget_size failed");
        const std::size_t bytes = h5::checked_mul(n, s, what + ": n*size overflows size_t");
        if (bytes > max_elements<char>()) throw_vector_length();
        h5::check_fits_memory(bytes, what);
        h5::check_declared_size(bytes, stored, what);
        buffer<char> raw(bytes);
        if (H5Aread(attr, type.get(), raw.data()) < 0) h5::fail("H5Aread", "H5Aread failed");
        std::size_t len = s;
        while (len > 0 && raw[len - 1] == '\0') --len;
        out.s.assign(raw.data(), len);
        return true;
    }
    // Bounds n once for both numeric branches below, before the n * sizeof multiplications.
    if (n > max_elements<int64_t>()) throw_vector_length();
    // The library converts any floating type to native double; the first element is kept.
    if (cls == H5T_FLOAT) {
        out.kind = attr_value::real;
        h5::check_fits_memory(n * sizeof(double), what);
        h5::check_declared_size(n * sizeof(double), stored, what);
        buffer<double> v(n);
        if (H5Aread(attr, H5T_NATIVE_DOUBLE, v.data()) < 0) h5::fail("H5Aread", "H5Aread failed");
        out.d = v[0];
        return true;
    }
    // Every class other than string and float lands here, not only integers; the value is first
    // converted to int64.
    out.kind = attr_value::integer;
    h5::check_fits_memory(n * sizeof(int64_t), what);
    h5::check_declared_size(n * sizeof(int64_t), stored, what);
    {
        buffer<int64_t> v(n);
        if (H5Aread(attr, H5T_NATIVE_INT64, v.data()) >= 0) {
            out.i = v[0];
            return true;
        }
    }
    // Second attempt when the conversion to int64 fails: the same elements read as uint8.
    buffer<uint8_t> v(n);
    if (H5Aread(attr, H5T_NATIVE_UINT8, v.data()) < 0) h5::fail("H5Aread", "H5Aread failed");
    out.i = v[0];
    return true;
}

// Integer as is, real clamped into the int64 range by saturate_int64, and text replaced by 0
// rather than left at the default.
void store_int(int64_t &field, const attr_value &v) {
    if (v.kind == attr_value::integer)
        field = v.i;
    else if (v.kind == attr_value::real)
        field = saturate_int64(v.d);
    else
        field = 0;
}

// An integer above 2^53 may not come out exactly as a double.
void store_double(double &field, const attr_value &v) {
    if (v.kind == attr_value::integer)
        field = static_cast<double>(v.i);
    else if (v.kind == attr_value::real)
        field = v.d;
    else
        field = 0.0;
}

// A real counts as true when its saturated int64 value is nonzero; text gives false.
void store_bool(bool &field, const attr_value &v) {
    if (v.kind == attr_value::integer)
        field = v.i != 0;
    else if (v.kind == attr_value::real)
        field = saturate_int64(v.d) != 0;
    else
        field = false;
}

// Unlike the numeric stores, a non-text value leaves the field unchanged.
void store_string(std::string &field, const attr_value &v) {
    if (v.kind == attr_value::text) field = v.s;
}

// Known names go to their typed fields; any other name goes to extra with its decoded kind, so an
// extra bool written by write_flag (a uint8 attribute) comes back as an int64.
void store(sam_header &h, const std::string &name, const attr_value &v) {
    if (name == "scanspline") return store_int(h.scanspline, v);
    if (name == "nlines") return store_int(h.nlines, v);
    if (name == "scanlen") return store_int(h.scanlen, v);
    if (name == "tzero") return store_int(h.tzero, v);
    if (name == "downsample_factor") return store_int(h.downsample_factor, v);
    if (name == "samplerate") return store_double(h.samplerate, v);
    if (name == "resolution") return store_double(h.resolution, v);
    if (name == "interpolated") return store_bool(h.interpolated, v);
    if (name == "quality") return store_bool(h.quality, v);
    if (name == "mode") return store_string(h.mode, v);
    if (name == "transducer_in") return store_string(h.transducer_in, v);
    if (name == "transducer_through") return store_string(h.transducer_through, v);
    if (name == "cellid") return store_string(h.cellid, v);
    if (v.kind == attr_value::integer)
        h.extra[name] = v.i;
    else if (v.kind == attr_value::real)
        h.extra[name] = v.d;
    else
        h.extra[name] = v.s;
}

// --- datasets ----------------------------------------------------------------

// The two dimensions of `data`; "'data' dataset must be 2-D" for any other
// rank.
std::pair<std::size_t, std::size_t> matrix_dims(const H5::DataSet &ds) {
    const H5::DataSpace space = ds.getSpace();
    // The rank is checked first so getSimpleExtentDims cannot write past dims[2].
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("'data' dataset must be 2-D");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

// The whole `data` dataset as int8, read in one call straight into the
// buffer that the scan keeps.
array2d<int8_t> read_samples(const H5::DataSet &ds) {
    const auto [rows, cols] = matrix_dims(ds);
    // A matrix with a zero dimension, say 0 x 512, keeps its shape but allocates and reads
    // nothing.
    if (rows == 0 || cols == 0) {
        array2d<int8_t> empty;
        empty.rows = rows;
        empty.cols = cols;
        return empty;
    }
    // Size and memory checks run before allocation, and the truncation check before any read;
    // try_read_deflate_matrix is tried first, and read_checked reads only when it returns false.
    array2d<int8_t>::check_size(rows, cols);
    h5::check_fits_memory(rows * cols, "'data' dataset");
    array2d<int8_t> m(rows, cols);
    h5::check_not_truncated(ds, "'data' dataset");
    if (!h5::try_read_deflate_matrix(ds, m.data.data(), rows, cols))
        h5::read_checked(ds, H5T_NATIVE_INT8, m.data.data(), "'data' dataset");
    return m;
}

std::optional<std::vector<int32_t>> read_starts(const H5::H5File &file) {
    // An absent member gives nullopt, which stays distinct from a present but empty "starts".
    if (!h5::has_member(file, "starts")) return std::nullopt;
    const H5::DataSet ds = h5::open_dataset_inside(file, "starts");
    return h5::read_all<int32_t>(ds, H5::PredType::NATIVE_INT32, "'starts' dataset");
}

h5sam_contents read_whole(const fs::path &path) {
    // The path is checked before the file is opened; each scope closes its group or dataset before
    // the next member is read, and the row count of "data" sizes the default labels.
    h5::library_check();
    h5::check_regular_input(path);
    H5::H5File file(path.c_str(), H5F_ACC_RDONLY);
    h5sam_contents c;
    {
        const H5::Group group = h5::open_group_inside(file, "header");
        c.header = read_header_attributes(group);
    }
    {
        const H5::DataSet ds = h5::open_dataset_inside(file, "data");
        c.data = read_samples(ds);
    }
    c.labels = read_labels(file, c.data.rows);
    c.starts = read_starts(file);
    return c;
}

// --- writing -----------------------------------------------------------------

void write_scalar(H5::Group &group, const char *name, const H5::DataType &type, const void *value) {
    // Each header value becomes a scalar attribute of `type`, written from the bytes at `value`.
    H5::DataSpace scalar(H5S_SCALAR);
    H5::Attribute a = group.createAttribute(name, type, scalar);
    a.write(type, value);
}

H5::StrType utf8_vl_string() {
    // One UTF-8 variable-length string type, built once in write_header and shared by every text
    // attribute.
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    if (H5Tset_cset(t.getId(), H5T_CSET_UTF8) < 0) h5::fail("H5Tset_cset", "H5Tset_cset failed");
    return t;
}

void write_int(H5::Group &g, const char *name, int64_t v) { write_scalar(g, name, H5::PredType::NATIVE_INT64, &v); }
void write_double(H5::Group &g, const char *name, double v) { write_scalar(g, name, H5::PredType::NATIVE_DOUBLE, &v); }
void write_flag(H5::Group &g, const char *name, bool v) {
    // Flags are stored as uint8 0 or 1 and read back as integers.
    const uint8_t b = v ? 1 : 0;
    write_scalar(g, name, H5::PredType::NATIVE_UINT8, &b);
}
void write_text(H5::Group &g, const H5::StrType &t, const char *name, const std::string &v) {
    const char *p = v.c_str();  // the text up to its first NUL byte
    // A variable-length string is written from a char pointer, so the address of `p` is passed
    // rather than the text itself.
    write_scalar(g, name, t, &p);
}

void write_header(H5::Group &g, const sam_header &h) {
    const H5::StrType text = utf8_vl_string();
    write_int(g, "scanspline", h.scanspline);
    write_int(g, "nlines", h.nlines);
    write_flag(g, "interpolated", h.interpolated);
    write_int(g, "scanlen", h.scanlen);
    write_double(g, "samplerate", h.samplerate);
    write_int(g, "tzero", h.tzero);
    write_flag(g, "quality", h.quality);
    write_double(g, "resolution", h.resolution);
    write_text(g, text, "mode", h.mode);
    write_text(g, text, "transducer_in", h.transducer_in);
    write_text(g, text, "transducer_through", h.transducer_through);
    write_text(g, text, "cellid", h.cellid);
    write_int(g, "downsample_factor", h.downsample_factor);
    // Extras are written after the fixed fields; check_writable has already refused names that
    // would collide with them or with each other.
    for (const auto &[key, value] : h.extra) {
        const char *name = key.c_str();
        if (const auto *i = std::get_if<int64_t>(&value))
            write_int(g, name, *i);
        else if (const auto *d = std::get_if<double>(&value))
            write_double(g, name, *d);
        else if (const auto *b = std::get_if<bool>(&value))
            write_flag(g, name, *b);
        else
            write_text(g, text, name, std::get<std::string>(value));
    }
}

void write_whole(const h5::new_file &out, const array2d<int8_t> &data, const sam_header &header,
                 const sam_labels &labels, const std::optional<std::vector<int32_t>> &starts) {
    h5::write_created_file(out, [&](H5::H5File &file, const h5::created_file &) {
        H5::Group group = file.createGroup("header");
        write_header(group, header);
        {
            const hsize_t dims[2] = {static_cast<hsize_t>(data.rows), static_cast<hsize_t>(data.cols)};
            H5::DataSpace space(2, dims);
            // The chunk layout comes from matrix_plist for these dimensions; check_writable has
            // refused a column count of 0, which would give a zero chunk dimension.
            H5::DSetCreatPropList plist = h5::matrix_plist(data.rows, data.cols, 1);
            H5::DataSet ds = file.createDataSet("data", H5::PredType::NATIVE_INT8, space, plist);
            h5::write_deflate_matrix(ds, data.base(), data.rows, data.cols);
        }
        h5::write_vector(file, "labels", labels.labels.data(), labels.labels.size(), H5::PredType::NATIVE_INT8);
        h5::write_string_dataset(file, "label_names", labels.label_names);
        // "starts" is written only when present, so read_starts gives nullopt back for a scan that
        // had none.
        if (starts) h5::write_vector(file, "starts", starts->data(), starts->size(), H5::PredType::NATIVE_INT32);
    });
}

// The failures that need no file, found before anything is created.
void check_writable(const std::string &context, const array2d<int8_t> &data, const sam_header &header) {
    // A 0 x 512 matrix passes; a 512 x 0 or 0 x 0 matrix is refused.
    if (data.cols == 0)
        throw std::runtime_error(context + ": the sample matrix has no columns (a chunk dimension would be 0)");
    if (data.rows != 0 && data.base() == nullptr)
        throw std::runtime_error(context + ": the sample matrix holds no elements");
    std::vector<std::string> seen;
    for (const auto &entry : header.extra) {
        // The library takes a name up to its first NUL byte.
        const std::string name(entry.first.c_str());
        if (name.empty())
            throw full_text_error<std::runtime_error>(context + ": extra key '" + entry.first +
                                                      "' gives an empty attribute name");
        // A name is compared after truncation at its first NUL, the form the library will use.
        for (const char *f : header_fields)
            if (name == f)
                throw std::runtime_error(context + ": extra key '" + name + "' equals the header field of that name");
        // Duplicates are caught after truncation too: the keys "gain" and "gain\0x" both give the
        // attribute name "gain".
        for (const std::string &s : seen)
            if (s == name)
                throw std::runtime_error(context + ": two extra keys give the attribute name '" + name + "'");
        seen.push_back(name);
    }
}

}  // namespace

// --- the lazy source ----------------------------------------------------------

// Fills a lazy source while it is opened.
struct h5sam_lazy_opener {
    static h5sam_lazy_contents open(const fs::path &path) {
        // src is built first so its file and dataset objects exist to be filled in place; if any
        // later step throws, its destructor closes what was opened.
        h5::library_check();
        h5sam_lazy_contents c;
        auto src = std::make_unique<h5_lazy_source>();
        H5::H5File &file = *src->file_;
        h5::check_regular_input(path);
        file.openFile(path.c_str(), H5F_ACC_RDONLY);
        {
            const H5::Group group = h5::open_group_inside(file, "header");
            c.header = read_header_attributes(group);
        }
        *src->data_ = h5::open_dataset_inside(file, "data");
        // matrix_dims refuses a "data" that is not 2-D when the file is opened, not when the
        // samples are loaded; rows_ then sizes the default labels.
        std::tie(src->rows_, src->cols_) = matrix_dims(*src->data_);
        c.labels = read_labels(file, src->rows_);
        c.starts = read_starts(file);
        c.source = std::move(src);
        return c;
    }
};

// Both members start as unopened library objects, which the opener fills in place.
h5_lazy_source::h5_lazy_source() : file_(std::make_unique<H5::H5File>()), data_(std::make_unique<H5::DataSet>()) {}

h5_lazy_source::~h5_lazy_source() {
    // The dataset is closed before the file, and each failure is swallowed; if closing the file
    // throws, release() keeps the H5File object from being destroyed, leaving it allocated.
    try {
        data_->close();
    } catch (...) {
    }
    try {
        file_->close();
    } catch (...) {
        (void)file_.release();
    }
}

array2d<int8_t> h5_lazy_source::read_all(const std::string &path) {
    // The load may come long after the open, on another thread.
    h5::capture_library_errors();
    try {
        // The samples are read with the same checks as a whole read, and failures are rewrapped in
        // the load_h5sam(path) context.
        return read_samples(*data_);
    } catch (...) {
        h5::rethrow_as_runtime_error("load_h5sam(" + path + ")");
    }
}

// --- public readers and writer ------------------------------------------------

sam_header read_header_attributes(const H5::Group &group) {
    sam_header h;
    // Looking up a name that no attribute has decodes every attribute
    // message, and fails cleanly on a damaged one; the by-index access
    // below builds a table of them first, and on a damaged message this
    // library release crashes while discarding that half-built table.
    if (H5Aexists_by_name(group.getId(), ".", "\x7f(no attribute has this name)", H5P_DEFAULT) < 0)
        h5::fail("H5Aexists_by_name", "H5Aexists_by_name failed");
    // Attributes are visited by index in name order, opened one at a time and closed by id_handle
    // on every iteration.
    const int count = group.getNumAttrs();
    for (int i = 0; i < count; ++i) {
        // By name order: it is available whether or not the file tracks the
        // order of creation, in compact and in dense attribute storage.
        h5::id_handle attr(H5Aopen_by_idx(group.getId(), ".", H5_INDEX_NAME, H5_ITER_INC, static_cast<hsize_t>(i),
                                     H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
        if (attr.get() < 0) h5::fail("H5Aopen_by_idx", "H5Aopen_by_idx failed");
        // The first call gives only the name's length; the buffer gets one more byte for the
        // terminator, which resize then drops.
        const ssize_t len = H5Aget_name(attr.get(), 0, nullptr);
        if (len < 0) h5::fail("H5Aget_name", "H5Aget_name failed");
        std::string name(static_cast<std::size_t>(len) + 1, '\0');
        if (H5Aget_name(attr.get(), name.size(), name.data()) < 0) h5::fail("H5Aget_name", "H5Aget_name failed");
        name.resize(static_cast<std::size_t>(len));
        // These three names are skipped and appear neither in the typed fields nor in extra.
        if (name == "headerlen" || name == "bytes_p_sample" || name == "version") continue;
        attr_value v;
        // An attribute with no elements stores nothing.
        if (read_attribute_value(attr.get(), name, v)) store(h, name, v);
    }
    return h;
}

sam_labels read_labels(const H5::H5File &file, std::size_t n) {
    // Without "labels" every one of the n rows gets default labels.
    if (!h5::has_member(file, "labels")) return sam_labels::create_unlabeled(n);
    buffer<int8_t> values;
    {
        const H5::DataSet ds = h5::open_dataset_inside(file, "labels");
        const std::size_t count = h5::element_count(ds);
        h5::check_fits_memory(count, "'labels' dataset");
        values = buffer<int8_t>(count);
        // A dataset with zero elements is not read at all.
        if (count) h5::read_checked(ds, H5T_NATIVE_INT8, values.data(), "'labels' dataset");
    }
    std::vector<std::string> names;
    if (h5::has_member(file, "label_names")) {
        const H5::DataSet ds = h5::open_dataset_inside(file, "label_names");
        names = h5::read_string_dataset(ds);
    }
    // Empty label values give default labels even when "label_names" was read; its names are then
    // discarded.
    if (values.empty()) return sam_labels::create_unlabeled(n);
    return sam_labels(std::move(values), std::move(names));
}

h5sam_contents read_h5sam(const fs::path &path) {
    // The extension and NUL checks run before the try, so their errors are not rewrapped in the
    // read_h5sam context.
    h5::check_extension(path, {".h5sam"});
    h5::check_no_nul(path);
    try {
        return read_whole(path);
    } catch (...) {
        h5::rethrow_as_runtime_error("read_h5sam(" + h5::display(path) + ")");
    }
}

h5sam_lazy_contents read_h5sam_lazy(const fs::path &path) {
    // No extension check here; open_h5sam_scan checks it before calling.
    h5::check_no_nul(path);
    try {
        return h5sam_lazy_opener::open(path);
    } catch (...) {
        h5::rethrow_as_runtime_error("read_h5sam_lazy(" + h5::display(path) + ")");
    }
}

void write_h5sam(const fs::path &path, const array2d<int8_t> &data, const sam_header &header, const sam_labels &labels,
                 const std::optional<std::vector<int32_t>> &starts) {
    h5::check_extension(path, {".h5sam"});
    h5::check_no_nul(path);
    const std::string context = "write_h5sam(" + h5::display(path) + ")";
    // Input errors are raised before write_keeping_target is called, so refused input creates no
    // file.
    check_writable(context, data, header);
    h5::write_keeping_target(path, context, [&](const h5::new_file &file) {
        try {
            write_whole(file, data, header, labels, starts);
        } catch (...) {
            h5::rethrow_as_runtime_error(context);
        }
    });
}

// --- opening a scan -------------------------------------------------------------

void save_h5sam_scan(const sam_scan &scan, const fs::path &path) {
    // The scan is loaded before the copies below are taken, and the extension is compared
    // case-insensitively.
    scan.load();
    if (h5::lower_extension(path) != ".h5sam") throw std::invalid_argument("Output path must end with .h5sam");
    // Python code can run while the file is written (signal handlers, between
    // batches) and may replace the scan's members: the write works on copies
    // taken first, the samples shared with the buffer they came from.
    const std::shared_ptr<int8_t> keep = scan.data.data.share();
    // A view over the same sample bytes; `keep` holds a share of their buffer so the view stays
    // valid for the whole write.
    const array2d<int8_t> data = array2d<int8_t>::view(scan.data.rows, scan.data.cols, scan.data.base());
    const sam_header header = scan.header;
    const sam_labels labels = scan.labels;
    const std::optional<std::vector<int32_t>> starts = scan.starts;
    write_h5sam(path, data, header, labels, starts);
}

sam_scan open_h5sam_scan(const fs::path &file_path, bool mmap) {
    if (h5::lower_extension(file_path) != ".h5sam")
        throw_quoting<std::invalid_argument>("File format not supported: ", h5::display(file_path));
    h5::check_no_nul(file_path);
    sam_scan s;
    // Without mmap the samples are read now; with it, only the header, labels and starts are read,
    // s.data stays default and s.lazy holds the open source.
    if (!mmap) {
        h5sam_contents c = read_h5sam(file_path);
        s = sam_scan(std::move(c.data), std::move(c.header), std::move(c.starts),
                     std::optional<sam_labels>(std::move(c.labels)));
    } else {
        h5sam_lazy_contents c = read_h5sam_lazy(file_path);
        s.header = std::move(c.header);
        s.labels = std::move(c.labels);
        s.starts = std::move(c.starts);
        s.lazy = std::move(c.source);
    }
    // The path is stored in its display form.
    s.path = h5::display(file_path);
    return s;
}

}  // namespace duroviz

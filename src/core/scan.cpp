/*
 * Holds one scan's sample matrix together with its header, labels, optional start indices and
 * path, and loads the samples lazily from a sample_source. Each access or reduction calls load()
 * before it touches `data`, and reductions that rely on the header's grid then call
 * require_consistent with the conditions they need. Indexing comes in two phases: it is checked
 * first against num_ascans(), which is the source's recorded row count while the scan is lazy, and
 * checked again against data.rows after the load. Image reductions write one value per A-scan
 * straight into an nlines x scanspline matrix, which works because the rows are stored in
 * line-major order.
 */
#include "core/scan.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace duroviz {

namespace {

// Exact product of two header extents, or -1 when either is negative: such
// a header describes no grid at all.
__int128 grid_count(const sam_header &h) noexcept {
    // Both extents are tested separately, so a negative one can never multiply into a positive
    // count.
    if (h.nlines < 0 || h.scanspline < 0) return -1;
    // The product is taken in 128 bits, so two int64 extents cannot overflow here.
    return static_cast<__int128>(h.nlines) * h.scanspline;
}

bool rows_match_grid(std::size_t rows, const sam_header &h) noexcept {
    // A negative header gives -1, which no size_t row count equals, so the match fails; nlines 3
    // and scanspline 4 match only 12 rows.
    return grid_count(h) == static_cast<__int128>(rows);
}

bool cols_match_scanlen(std::size_t cols, const sam_header &h) noexcept {
    return h.scanlen >= 0 && static_cast<uint64_t>(h.scanlen) == cols;
}

[[noreturn]] void throw_scan_index() { throw std::out_of_range("scan index out of range"); }

// Blocks of at most this many int8 squares fit an int32 sum (128^2 * 2^16 = 2^30).
constexpr std::size_t square_block = std::size_t(1) << 16;

}  // namespace

// --- construction, copying --------------------------------------------------

sam_scan::sam_scan(array2d<int8_t> &&d, sam_header &&h, std::optional<std::vector<int32_t>> &&s,
                   std::optional<sam_labels> &&l) {
    // These checks run before any argument is moved from, so a refused construction leaves the
    // caller's parts intact.
    if (!rows_match_grid(d.rows, h) || !cols_match_scanlen(d.cols, h))
        throw std::invalid_argument("Data mismatch with header.");
    // The scan must own its buffer, even when it was built from a borrowed one.
    d.make_owning();
    data = std::move(d);
    header = std::move(h);
    starts = std::move(s);
    if (l)
        labels = std::move(*l);
    else
        labels = sam_labels::create_unlabeled(data.rows);
}

// The source is loaded first because `lazy` is not copied, so every copy comes out already loaded.
sam_scan::sam_scan(const sam_scan &o) {
    o.load();
    data = o.data;
    header = o.header;
    labels = o.labels;
    starts = o.starts;
    path = o.path;
}

// The self-check keeps a scan from loading and copying itself for nothing.
sam_scan &sam_scan::operator=(const sam_scan &o) {
    if (this == &o) return *this;
    // Everything is copied before anything of this scan is replaced, so a
    // failure (reading `o`, exhausted memory) leaves this scan as it was.
    sam_scan tmp(o);
    *this = std::move(tmp);
    return *this;
}

void sam_scan::load() const {
    // Checked first: while the load runs, the source is held below, not here.
    if (loading) throw std::runtime_error("the scan is being loaded; it can be used once the load has ended");
    // If `lazy` is empty the samples are already in `data` and there is nothing to read.
    if (!lazy) return;
    // The source is held here while it reads, so that code run meanwhile
    // (assigning another scan to this one) cannot destroy it under the read.
    std::unique_ptr<sample_source> source = std::move(lazy);
    // The check is true only if nobody gave this scan a source or samples while the read ran.
    const auto untouched = [this] { return !lazy && data.rows == 0 && data.cols == 0 && data.base() == nullptr; };
    loading = true;
    array2d<int8_t> samples;
    try {
        // The read may take a long time, and other code can run during it, which is why `loading`
        // is set.
        samples = source->read_all(path);
    } catch (...) {
        loading = false;
        // The source goes back only into an unchanged scan, so a later load can try again;
        // otherwise it is released.
        if (untouched()) lazy = std::move(source);
        throw;
    }
    loading = false;
    // Installed only into the scan as the read left it: one assigned
    // meanwhile keeps what it was given.
    if (untouched()) data = std::move(samples);
}

std::size_t sam_scan::num_ascans() const noexcept {
    // While the scan is lazy, the count comes from the source without reading it.
    if (lazy) return lazy->rows();
    return data.rows;
}

// --- consistency ------------------------------------------------------------

bool sam_scan::grid_matches() const noexcept { return rows_match_grid(data.rows, header); }

void sam_scan::require_consistent(const char *op, unsigned what) const {
    auto fail = [op](const std::string &detail) {
        throw std::invalid_argument(std::string(op) + ": inconsistent scan: " + detail);
    };
    const std::string rows = std::to_string(data.rows);
    // Each bit of `what` selects one independent check, and the first one that fails throws.
    if ((what & need_grid) && !grid_matches())
        fail("data has " + rows + " rows but the header's grid is " + std::to_string(header.nlines) + " x " +
             std::to_string(header.scanspline) + " A-scans");
    if ((what & need_scanlen) && !cols_match_scanlen(data.cols, header))
        fail("data has " + std::to_string(data.cols) + " samples per A-scan but the header's scanlen is " +
             std::to_string(header.scanlen));
    if ((what & need_labels) && labels.labels.size() != data.rows)
        fail("the scan has " + std::to_string(labels.labels.size()) + " labels for " + rows + " A-scans");
    // Absent start indices pass this check, because only a vector that exists must have one entry
    // per row.
    if ((what & need_starts) && starts && starts->size() != data.rows)
        fail("the scan has " + std::to_string(starts->size()) + " start indices for " + rows + " A-scans");
}

// --- access -----------------------------------------------------------------

std::size_t sam_scan::row_at(int64_t i) const {
    const __int128 n = static_cast<__int128>(num_ascans());
    __int128 k = i;
    // Negative indices count from the end: i = -1 with 10 A-scans gives k = 9.
    if (k < 0) k += n;
    if (k < 0 || k >= n) throw_scan_index();
    load();
    // The file may have changed between opening and loading.
    if (k >= static_cast<__int128>(data.rows)) throw_scan_index();
    return static_cast<std::size_t>(k);
}

std::size_t sam_scan::row_at(int64_t line, int64_t col) const {
    // Grid positions are checked against the header, and the grid must then match the rows of
    // data.
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline) throw_scan_index();
    load();
    require_consistent("scan", need_grid);
    // Rows are line-major, so with scanspline 4 the position (2, 1) is row 9.
    return static_cast<std::size_t>(line) * static_cast<std::size_t>(header.scanspline) + static_cast<std::size_t>(col);
}

std::size_t sam_scan::row_at_unsigned(uint64_t index) const {
    if (index >= num_ascans()) throw_scan_index();
    load();
    // The second check repeats the one in row_at for the row count that exists after loading.
    if (index >= data.rows) throw_scan_index();
    return static_cast<std::size_t>(index);
}

void sam_scan::check_rows(std::size_t start, int64_t step, std::size_t count) const {
    load();
    if (count == 0) return;
    const __int128 first = start;
    // The rows form an arithmetic run, so its ends bound all of them: start 9, step -3, count 4
    // gives last 0.
    const __int128 last = first + static_cast<__int128>(count - 1) * step;
    const __int128 rows = data.rows;
    // For a negative step `first` is the upper end, so both ends are tested against the range.
    if (first >= rows || last < 0 || last >= rows) throw_scan_index();
}

array2d<int8_t> sam_scan::copy_rows(std::size_t start, int64_t step, std::size_t count) const {
    check_rows(start, step, count);
    array2d<int8_t> out(count, data.cols);
    // With no columns there is nothing to copy, and row pointers into an empty buffer are never
    // formed.
    if (data.cols == 0) return out;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = static_cast<std::size_t>(static_cast<int64_t>(start) + static_cast<int64_t>(k) * step);
        std::copy_n(data.row(r), data.cols, out.row(k));
    }
    return out;
}

// --- reductions -------------------------------------------------------------

std::vector<double> sam_scan::time(std::optional<uint64_t> index) const {
    if (index && starts) {
        if (*index >= starts->size()) throw_scan_index();
        const int64_t s = (*starts)[*index];
        // A start of zero or less uses the header's axis from sample 0, the same as having no
        // index.
        if (s > 0) {
            int64_t end;
            // A start near the int64 limit plus scanlen would wrap, so that case throws instead.
            if (__builtin_add_overflow(s, header.scanlen, &end))
                throw std::overflow_error("time: start index plus scanlen overflows");
            return header.time(s, end);
        }
    }
    return header.time(0, -1);
}

array2d<float> sam_scan::normalized_data() const {
    load();
    array2d<float> out(data.rows, data.cols);
    const std::size_t rows = data.rows, cols = data.cols;
    if (rows == 0 || cols == 0) return out;
    const int8_t *src = data.base();
    float *dst = out.base();
    for_rows(rows, serial_rows, [&](std::size_t r) {
        const int8_t *in = src + r * cols;
        float *o = dst + r * cols;
        // Multiplying by 2^-7 maps -128 to -1.0 exactly and 127 to 0.9921875.
        for (std::size_t j = 0; j < cols; ++j) o[j] = static_cast<float>(in[j]) * 0.0078125f;
    });
    return out;
}

image_mode sam_scan::parse_image_mode(const std::string &mode) {
    if (mode == "max") return image_mode::max;
    if (mode == "absmax") return image_mode::absmax;
    if (mode == "power") return image_mode::power;
    // throw_quoting is expected not to return, since no value follows it.
    throw_quoting<std::invalid_argument>("Unsupported image type: ", mode);
}

namespace {

// Flipping the sign bit maps the signed byte order onto the unsigned one,
// whose max and min every x86-64 processor has as one vector instruction.
inline uint8_t flip(int8_t v) noexcept { return static_cast<uint8_t>(static_cast<uint8_t>(v) ^ 0x80u); }
// The inverse of flip: flip(-128) is 0, flip(127) is 255, and unflip gives the original values
// back.
inline int8_t unflip(uint8_t v) noexcept { return static_cast<int8_t>(static_cast<uint8_t>(v ^ 0x80u)); }

int8_t row_max(const int8_t *p, std::size_t n) noexcept {
    uint8_t m = flip(p[0]);
    for (std::size_t j = 1; j < n; ++j) m = std::max(m, flip(p[j]));
    return unflip(m);
}

int8_t row_absmax(const int8_t *p, std::size_t n) noexcept {
    // Both the maximum and the minimum are needed, because the largest magnitude may be negative.
    uint8_t hi = flip(p[0]), lo = flip(p[0]);
    for (std::size_t j = 1; j < n; ++j) {
        hi = std::max(hi, flip(p[j]));
        lo = std::min(lo, flip(p[j]));
    }
    const int mag = std::max(std::abs(static_cast<int>(unflip(hi))), std::abs(static_cast<int>(unflip(lo))));
    // A sample of -128 has magnitude 128, which int8 cannot hold, so it is clamped to 127.
    return static_cast<int8_t>(std::min(mag, 127));
}

// The sum of squares is an exact integer far below 2^53, so summing in
// integers and converting once gives the same double as a running double sum.
float row_power(const int8_t *p, std::size_t n) noexcept {
    int64_t total = 0;
    for (std::size_t b = 0; b < n; b += square_block) {
        const std::size_t e = std::min(n, b + square_block);
        // Each block holds at most 2^16 squares of at most 16384 each, so the int32 sum stays
        // under 2^30.
        int32_t acc = 0;
        for (std::size_t j = b; j < e; ++j) {
            const int32_t v = p[j];
            acc += v * v;
        }
        total += acc;
    }
    return static_cast<float>(static_cast<double>(total));
}

}  // namespace

std::variant<array2d<int8_t>, array2d<float>> sam_scan::image(image_mode mode) const {
    load();
    // The output uses the header's shape, so data rows must equal nlines x scanspline before
    // writing to dst[r].
    require_consistent("image", need_grid);
    const std::size_t nl = static_cast<std::size_t>(header.nlines);
    const std::size_t nc = static_cast<std::size_t>(header.scanspline);
    const std::size_t rows = data.rows, cols = data.cols;
    const int8_t *src = data.base();
    if (mode == image_mode::power) {
        array2d<float> out(nl, nc);
        // With no rows or no samples per row the image stays all zero, for float output as for
        // int8.
        if (rows == 0 || cols == 0) return out;
        float *dst = out.base();
        for_rows(rows, serial_rows, [&](std::size_t r) { dst[r] = row_power(src + r * cols, cols); });
        return out;
    }
    array2d<int8_t> out(nl, nc);
    // A-scans without samples leave their pixels at 0.
    if (rows == 0 || cols == 0) return out;
    int8_t *dst = out.base();
    if (mode == image_mode::max) {
        for_rows(rows, serial_rows, [&](std::size_t r) { dst[r] = row_max(src + r * cols, cols); });
    } else {
        for_rows(rows, serial_rows, [&](std::size_t r) { dst[r] = row_absmax(src + r * cols, cols); });
    }
    return out;
}

void sam_scan::set_labels(std::vector<int8_t> &&values, std::vector<std::string> &&names) {
    // The label set is built before loading, so a refused set never loads the scan.
    sam_labels fresh(std::move(values), std::move(names));
    load();
    if (fresh.labels.size() != data.rows)
        throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
    if (!fresh.label_names.empty()) {
        const int64_t m = fresh.max_label();
        // The names must cover every label index: a maximum label of 2 needs at least 3 names.
        if (static_cast<uint64_t>(fresh.label_names.size()) < static_cast<uint64_t>(m + 1))
            throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    }
    fresh.verify_integrity();
    // Assignment happens only after every check has passed, so a failure leaves the old labels in
    // place.
    labels = std::move(fresh);
}

}  // namespace duroviz

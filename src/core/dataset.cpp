/*
 * Pools the int8 A-scans of one or more scans into the float matrix X, cube after cube, and
 * records each cube's grid shape, resolution and scan length so that later calls can map rows of X
 * back to cubes. The constructor validates every scan, decides supervision, merges the label
 * copies, then fills X in parallel blocks of rows and lists every row in train_indices. The
 * per-cube views go through cube_range, and spatial_records calls check_bookkeeping directly,
 * because those fields need not match X. Label accessors throw when the dataset holds no labels.
 */
#include "core/dataset.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"

namespace duroviz {

namespace {

// Inclusive at both ends: 2147483647 passes, 2147483648 fails.
bool fits_int32(int64_t v) noexcept {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

[[noreturn]] void throw_unsupervised() {
    throw std::runtime_error("This dataset is unsupervised. Labels are not available.");
}

// The pointers are valid only while `scans` lives, which the delegating constructor guarantees by
// using them before it returns.
std::vector<const sam_scan *> pointers(const std::vector<sam_scan> &scans) {
    std::vector<const sam_scan *> out;
    out.reserve(scans.size());
    for (const sam_scan &s : scans) out.push_back(&s);
    return out;
}

}  // namespace

// --- pooling -------------------------------------------------------------------

sam_dataset::sam_dataset(const std::vector<sam_scan> &scans, float pad, std::optional<bool> unsup)
    : sam_dataset(pointers(scans), pad, unsup) {}

sam_dataset::sam_dataset(const std::vector<const sam_scan *> &scans, float pad, std::optional<bool> unsup) {
    if (scans.empty()) throw std::invalid_argument("SAMDataset must be initialized with at least one SAMHandler.");
    // Every source ends loaded, whatever happens next.
    for (const sam_scan *s : scans) s->load();

    const std::size_t n = scans.size();
    std::vector<sam_labels> copies;
    copies.reserve(n);
    // offsets[i]: first row of cube i in X; offsets[n]: all rows.
    std::vector<std::size_t> offsets(n + 1, 0);
    std::size_t maxlen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const sam_scan &s = *scans[i];
        // Rows and samples are read by the header's grid and scan length:
        // a scan whose matrix does not have them is refused, not over-read.
        s.require_consistent("SAMDataset", sam_scan::need_grid | sam_scan::need_scanlen);
        // The matrix's own shape, not the header's, sizes X; check_size refuses a product that
        // overflows before any rows are summed.
        const std::size_t rows = s.data.rows, cols = s.data.cols;
        array2d<float>::check_size(rows, cols);
        // The bookkeeping is int32: a value it cannot hold would be stored
        // as another one.
        if (!fits_int32(s.header.nlines) || !fits_int32(s.header.scanspline))
            throw std::overflow_error("Cube " + std::to_string(i) + ": grid shape (" + std::to_string(s.header.nlines) +
                                      ", " + std::to_string(s.header.scanspline) + ") does not fit in int32");
        if (!fits_int32(s.header.scanlen))
            throw std::overflow_error("Cube " + std::to_string(i) + ": scan length " +
                                      std::to_string(s.header.scanlen) + " does not fit in int32");
        // maxlen is the widest matrix, so every scan fits in its row of X and narrower ones are
        // padded.
        maxlen = std::max(maxlen, cols);
        cube_shapes.emplace_back(static_cast<int32_t>(s.header.nlines), static_cast<int32_t>(s.header.scanspline));
        cube_resolutions.push_back(s.header.resolution);
        scanlens.push_back(static_cast<int32_t>(s.header.scanlen));
        copies.push_back(s.labels.copy());
        // Example: scans of 6, 0 and 4 rows give offsets {0, 6, 6, 10}.
        offsets[i + 1] = offsets[i] + rows;  // rows of scans held in memory: no wrap
    }
    const std::size_t total = offsets[n];
    // Checks the full X shape before anything is allocated, so the X allocation below cannot
    // overflow.
    array2d<float>::check_size(total, maxlen);
    pad_value = pad;

    // An explicit flag wins: with true, even fully labeled scans leave `labels` empty.
    if (unsup) {
        unsupervised = *unsup;
    } else {
        unsupervised = std::any_of(copies.begin(), copies.end(), [](const sam_labels &l) { return !l.is_labeled(); });
    }
    // When unsupervised, `labels` stays empty and every label accessor throws.
    if (!unsupervised) {
        for (std::size_t i = 0; i < n; ++i)
            if (!copies[i].is_labeled())
                throw std::invalid_argument("Cube " + std::to_string(i) +
                                            " is unlabeled but dataset is supervised. Either set unsupervised=true "
                                            "or ensure all cubes have labels.");
        // A single cube keeps its own copy and skips merging.
        if (n == 1)
            labels = std::move(copies[0]);
        else
            labels = merge_labels(copies);
    }
    // Drops the per-scan copies, moved-from or merged, before X is allocated, so they never
    // coexist with it.
    copies.clear();

    // Each scan is converted straight into its rows of X; no per-scan float
    // matrix is needed. The zero pages of X are first touched by the
    // workers, each in its own block of rows.
    X = array2d<float>(total, maxlen);
    // With zero rows or columns X has no elements and there is nothing to fill.
    if (total != 0 && maxlen != 0) {
        for_blocks(total, loop_threads(total, serial_rows), [&](std::size_t, std::size_t lo, std::size_t hi) {
            // The cube holding the block's first row is the last offset not above lo. With offsets
            // {0, 6, 6, 10} and lo = 6, upper_bound points at 10 (index 3), so c = 2 and the empty
            // cube 1 is skipped.
            std::size_t c =
                static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), lo) - offsets.begin()) - 1;
            for (std::size_t r = lo; r < hi; ++r) {
                while (r >= offsets[c + 1]) ++c;
                const array2d<int8_t> &src = scans[c]->data;
                // r - offsets[c] is the row inside scan c; its src.cols samples are written, then
                // pad up to maxlen.
                pooled_row(src.row(r - offsets[c]), src.cols, X.row(r), maxlen, pad);
            }
        });
    }

    // Every row of X, in order, starts as training data; test_indices is left as it is.
    train_indices.resize(total);
    for (std::size_t r = 0; r < total; ++r) train_indices[r] = static_cast<int64_t>(r);
}

sam_dataset sam_dataset::deep_copy() const {
    // A member-wise copy first; only the labels are then replaced by a rebuilt copy.
    sam_dataset out(*this);
    if (labels) out.labels = labels->copy();
    return out;
}

// --- per-cube views --------------------------------------------------------------

void sam_dataset::check_bookkeeping() const {
    // The cube count comes from cube_shapes; the other vectors may be longer but not shorter.
    const std::size_t n = cube_shapes.size();
    if (cube_resolutions.size() < n)
        throw std::invalid_argument("Dataset has " + std::to_string(cube_resolutions.size()) +
                                    " cube resolutions for " + std::to_string(n) + " cubes");
    if (scanlens.size() < n)
        throw std::invalid_argument("Dataset has " + std::to_string(scanlens.size()) + " scan lengths for " +
                                    std::to_string(n) + " cubes");
    // Summed in 128 bits: each product of two non-negative int32 values fits in 64 bits, but the
    // sum over many cubes might not.
    unsigned __int128 rows = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [a, b] = cube_shapes[i];
        if (a < 0 || b < 0)
            throw std::invalid_argument("Cube " + std::to_string(i) + " has a negative shape (" + std::to_string(a) +
                                        ", " + std::to_string(b) + ")");
        rows += static_cast<unsigned __int128>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    }
    // Fewer described rows than X holds is accepted; only an excess is refused.
    if (rows > X.rows)
        throw std::invalid_argument("Cubes describe " + std::to_string(static_cast<uint64_t>(rows)) +
                                    " rows but X has " + std::to_string(X.rows));
}

std::pair<uint64_t, uint64_t> sam_dataset::cube_range(int32_t idx) const {
    if (idx < 0 || static_cast<std::size_t>(idx) >= cube_shapes.size())
        throw std::out_of_range("cube index out of range");
    // Runs after the index check, so the walk below reads only existing, non-negative shapes.
    check_bookkeeping();
    uint64_t first = 0;
    // first is the row count of all earlier cubes. Example: shapes (2, 3) and (1, 4) give {6, 10}
    // for idx 1.
    for (int32_t k = 0; k < idx; ++k)
        first += static_cast<uint64_t>(cube_shapes[k].first) * static_cast<uint64_t>(cube_shapes[k].second);
    const auto [a, b] = cube_shapes[static_cast<std::size_t>(idx)];
    return {first, first + static_cast<uint64_t>(a) * static_cast<uint64_t>(b)};
}

namespace {

// Rows [first, last) of `src` as a (lines, cols, columns of src) block;
// `what` names the source when it is shorter than the cube.
array3d<float> cube_block(const array2d<float> &src, const sam_dataset &d, int32_t idx, const char *what) {
    const auto [first, last] = d.cube_range(idx);
    // Z or V is built apart from X, so it may be shorter than the cube needs.
    if (last > src.rows)
        throw std::invalid_argument("Cube " + std::to_string(idx) + " needs rows up to " + std::to_string(last) +
                                    " but " + what + " has " + std::to_string(src.rows));
    const auto [a, b] = d.cube_shapes[static_cast<std::size_t>(idx)];
    // A cube's rows are consecutive in src, so a single memcpy fills the whole block.
    array3d<float> out(static_cast<std::size_t>(a), static_cast<std::size_t>(b), src.cols);
    const std::size_t count = static_cast<std::size_t>(last - first) * src.cols;
    // An empty cube or a zero-column source gives count 0 and no copy.
    if (count) std::memcpy(out.data.data(), src.row(static_cast<std::size_t>(first)), count * sizeof(float));
    return out;
}

}  // namespace

array3d<float> sam_dataset::cube_X(int32_t idx) const { return cube_block(X, *this, idx, "X"); }

array3d<float> sam_dataset::cube_Z(int32_t idx) const {
    if (!Z) throw std::runtime_error("Z has not been built yet.");
    return cube_block(*Z, *this, idx, "Z");
}

array3d<float> sam_dataset::cube_V(int32_t idx) const {
    if (!V) throw std::runtime_error("V has not been set.");
    return cube_block(*V, *this, idx, "V");
}

array2d<int8_t> sam_dataset::cube_labels(int32_t idx) const {
    const sam_labels &l = require_labels();
    const auto [first, last] = cube_range(idx);
    // Labels may be shorter than X, so they are checked against the cube's last row on their own.
    if (last > l.size())
        throw std::invalid_argument("Cube " + std::to_string(idx) + " needs labels up to " + std::to_string(last) +
                                    " but the dataset has " + std::to_string(l.size()));
    const auto [a, b] = cube_shapes[static_cast<std::size_t>(idx)];
    array2d<int8_t> out(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    // int8 elements are one byte each, so the element count is the byte count.
    if (out.size()) std::memcpy(out.data.data(), l.labels.data() + first, out.size());
    return out;
}

// --- labels --------------------------------------------------------------------------

const sam_labels &sam_dataset::require_labels() const {
    if (!labels) throw_unsupervised();
    return *labels;
}

void sam_dataset::relabel(const relabel_map &map) {
    if (!labels) throw_unsupervised();
    labels->relabel(map);
}

// --- counts and positions --------------------------------------------------------------

std::vector<int64_t> sam_dataset::cube_counts() const {
    std::vector<int64_t> out;
    out.reserve(cube_shapes.size());
    // No bookkeeping check here: a negative shape yields a negative count.
    for (const auto &[a, b] : cube_shapes) out.push_back(static_cast<int64_t>(a) * static_cast<int64_t>(b));
    return out;
}

std::vector<spatial_record> sam_dataset::spatial_records() const {
    // Ensures a resolution per cube and non-negative shapes before the loop indexes and multiplies
    // them.
    check_bookkeeping();
    std::size_t total = 0;
    for (const auto &[a, b] : cube_shapes) total += static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
    std::vector<spatial_record> out;
    out.reserve(total);
    for (std::size_t i = 0; i < cube_shapes.size(); ++i) {
        const auto cols = static_cast<uint64_t>(cube_shapes[i].second);
        const uint64_t count = static_cast<uint64_t>(cube_shapes[i].first) * cols;
        // um per pixel times 0.001 gives mm per pixel: 50 um becomes 0.05 mm.
        const double c = cube_resolutions[i] * 0.001;
        // x comes from the column j % cols and y from the line j / cols: with cols = 4 and j = 9,
        // x = c and y = 2c. A zero cols gives count 0, so nothing is divided by zero.
        for (uint64_t j = 0; j < count; ++j)
            out.push_back({static_cast<int32_t>(i), static_cast<float>(static_cast<double>(j % cols) * c),
                           static_cast<float>(static_cast<double>(j / cols) * c)});
    }
    return out;
}

}  // namespace duroviz

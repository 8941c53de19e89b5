// One SAM acquisition: a grid of nlines x scanspline A-scans of scanlen int8
// samples, with its header, labels, optional start indices and source path.
// A scan opened lazily from a file keeps its samples on disk (`lazy`) until
// the first operation that needs them calls load().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/header.hpp"
#include "core/labels.hpp"

namespace duroviz {

// Where the samples of a lazily opened scan wait until it is loaded. A file
// format's reader implements it (the .h5sam reader keeps its open file and
// `data` dataset in one); the scan owns it alone, and releasing it closes
// whatever it holds open.
class sample_source {
public:
    virtual ~sample_source() = default;
    // The dimensions the samples had when the source was opened: the scan's
    // length while it is lazy. Loading does not rely on them.
    virtual std::size_t rows() const noexcept = 0;
    virtual std::size_t cols() const noexcept = 0;
    // Every sample as the source holds it now, as an owning matrix; `path`
    // names the scan in the error texts. A failure leaves the source as it
    // was, so that a later load can try again.
    virtual array2d<int8_t> read_all(const std::string &path) = 0;
};

enum class image_mode { max, absmax, power };

struct sam_scan {
    // One row per A-scan in line-major order; always owns its buffer. Mutable
    // so that a scan held by const reference can still be loaded.
    mutable array2d<int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    std::string path;
    // Set only while the samples are still in the file; never shared.
    mutable std::unique_ptr<sample_source> lazy;
    // True while load() reads: Python code can run then (signal handlers,
    // between batches), and must not load the scan a second time.
    mutable bool loading = false;

    sam_scan() = default;

    // Checked construction from parts: "Data mismatch with header." unless
    // data has scanspline * nlines rows of scanlen samples (nothing is moved
    // then). Absent labels become one unlabeled label per row.
    sam_scan(array2d<int8_t> &&data, sam_header &&header, std::optional<std::vector<int32_t>> &&starts,
             std::optional<sam_labels> &&labels);

    // Loads the source first, then copies every member deeply.
    sam_scan(const sam_scan &other);
    sam_scan(sam_scan &&) noexcept = default;
    // Takes the source's lazy source, then releases the one held before.
    sam_scan &operator=(sam_scan &&) noexcept = default;
    // Copy assignment (`_assign`): loads `other`, copies it into a temporary
    // and moves that in, so a failure leaves this scan unchanged. Assigning
    // a scan to itself does nothing.
    sam_scan &operator=(const sam_scan &other);
    ~sam_scan() = default;

    // Reads the samples of a lazily opened scan and releases its source
    // (closing the file); a no-op when loaded. A failure leaves it lazy.
    void load() const;

    sam_scan copy() const { return sam_scan(*this); }
    void assign(const sam_scan &other) { *this = other; }

    bool loaded() const noexcept { return !lazy; }
    // The row count recorded in the lazy source while lazy, else of `data`.
    std::size_t num_ascans() const noexcept;

    // --- consistency -------------------------------------------------------
    // What an operation relies on, beyond the sample matrix itself.
    enum consistency : unsigned {
        need_grid = 1u,     // data rows == header nlines * scanspline
        need_scanlen = 2u,  // data cols == header scanlen
        need_labels = 4u,   // one label per row of data
        need_starts = 8u,   // starts absent or one per row of data
        need_all = 15u,
    };
    // Throws std::invalid_argument "<op>: inconsistent scan: ..." when one of
    // the conditions in `what` fails. Call it after load(), before touching
    // samples, labels or start indices by the header's grid.
    void require_consistent(const char *op, unsigned what) const;
    // data rows == nlines * scanspline, in checked 64-bit arithmetic.
    bool grid_matches() const noexcept;

    // --- access (all load after their index checks) -------------------------
    // Row of the A-scan at index i (negative counts from the end).
    std::size_t row_at(int64_t i) const;
    // Row of the A-scan at grid position (line, col); negatives refused.
    std::size_t row_at(int64_t line, int64_t col) const;
    // Row of the A-scan at an unsigned index.
    std::size_t row_at_unsigned(uint64_t index) const;
    // Loads the scan and checks that `count` rows from `start` by `step`
    // (a slice resolved against num_ascans()) lie inside the sample matrix.
    void check_rows(std::size_t start, int64_t step, std::size_t count) const;
    // Fresh copies of `count` rows from `start` by `step` (after check_rows).
    array2d<int8_t> copy_rows(std::size_t start, int64_t step, std::size_t count) const;

    // --- reductions ---------------------------------------------------------
    // Time axis in ns; with an index, offset by that A-scan's start.
    std::vector<double> time(std::optional<uint64_t> index) const;
    // Samples / 128 as float32.
    array2d<float> normalized_data() const;
    // "max", "absmax" or "power" exactly, else std::invalid_argument
    // "Unsupported image type: <mode>".
    static image_mode parse_image_mode(const std::string &mode);
    // C-scan image of shape (nlines, scanspline): int8 for max and absmax,
    // float32 for power.
    std::variant<array2d<int8_t>, array2d<float>> image(image_mode mode) const;
    std::variant<array2d<int8_t>, array2d<float>> image(const std::string &mode) const {
        return image(parse_image_mode(mode));
    }

    // Replaces the labels after building and checking the new label set; a
    // failure leaves the labels as they were.
    void set_labels(std::vector<int8_t> &&labels, std::vector<std::string> &&label_names);
};

}  // namespace duroviz

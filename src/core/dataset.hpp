// A dataset: the A-scans of one or more scans ("cubes") pooled into one
// float matrix X, right-padded to the longest scan length, with the merged
// labels and the per-cube bookkeeping that traces every row of X back to its
// cube and grid position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/labels.hpp"
#include "core/scan.hpp"

namespace duroviz {

// One row of X from `n` int8 samples: converted without scaling, then
// `pad` up to `len` columns. The row never overlaps the samples.
inline void pooled_row(const int8_t *__restrict in, std::size_t n, float *__restrict out, std::size_t len,
                       float pad) noexcept {
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(in[k]);
    for (std::size_t k = n; k < len; ++k) out[k] = pad;
}

// Where one row of a dataset lies: its cube and its position in mm.
struct spatial_record {
    int32_t idx;
    float x;
    float y;
};

struct sam_dataset {
    // One row per A-scan, cube after cube, each cube line-major. Views of
    // X, Z and V share their buffers, so replacing a matrix never frees
    // memory that a view still shows.
    array2d<float> X;
    std::optional<sam_labels> labels;
    std::vector<std::pair<int32_t, int32_t>> cube_shapes;  // (nlines, columns)
    std::vector<double> cube_resolutions;                  // um per pixel
    std::vector<int32_t> scanlens;
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
    std::vector<int64_t> train_indices;
    std::vector<int64_t> test_indices;
    bool shuffled = false;

    sam_dataset() = default;

    // Pools the scans in order. Every lazily opened scan is loaded first
    // (and stays loaded, also when pooling then fails). The scans are only
    // read: at its peak pooling holds X and the label copies beyond them.
    // With `unsupervised` absent, the dataset is unsupervised exactly when
    // some scan has no label other than -1.
    sam_dataset(const std::vector<const sam_scan *> &scans, float pad_value, std::optional<bool> unsupervised);
    sam_dataset(const std::vector<sam_scan> &scans, float pad_value, std::optional<bool> unsupervised);

    // Member-wise; the labels are copied as they are.
    sam_dataset(const sam_dataset &) = default;
    sam_dataset(sam_dataset &&) noexcept = default;
    sam_dataset &operator=(const sam_dataset &) = default;
    sam_dataset &operator=(sam_dataset &&) noexcept = default;

    // A copy whose labels are rebuilt through the label-set constructor.
    sam_dataset deep_copy() const;

    std::size_t num_cubes() const noexcept { return cube_shapes.size(); }

    // --- per-cube views --------------------------------------------------
    // Rows [first, last) of cube idx: std::out_of_range "cube index out of
    // range" for a bad index, then the bookkeeping check below.
    std::pair<uint64_t, uint64_t> cube_range(int32_t idx) const;
    array3d<float> cube_X(int32_t idx) const;
    array3d<float> cube_Z(int32_t idx) const;
    array3d<float> cube_V(int32_t idx) const;
    array2d<int8_t> cube_labels(int32_t idx) const;

    // The bookkeeping that the views and spatial records walk must describe
    // rows that X has: std::invalid_argument unless there is a resolution
    // and a scan length per cube, no shape is negative and the cubes total
    // no more rows than X. A dataset read from a file carries what the file
    // holds, so nothing else guarantees this.
    void check_bookkeeping() const;

    // --- label views (std::runtime_error when unsupervised) ---------------
    const sam_labels &require_labels() const;
    std::map<std::string, std::size_t> class_distribution() const { return require_labels().class_distribution(); }
    std::vector<int8_t> to_binary(const label_ref &positive) const { return require_labels().to_binary(positive); }
    array2d<float> to_one_hot() const { return require_labels().to_one_hot(); }
    std::size_t num_classes() const { return require_labels().num_classes(); }
    std::vector<std::string> label_names() const { return require_labels().label_names; }
    // Relabels in place; a failure leaves the labels unchanged.
    void relabel(const relabel_map &map);

    // A-scans per cube (nlines * columns, in 64 bits), in cube order.
    std::vector<int64_t> cube_counts() const;
    // One record per row of X that the cubes describe.
    std::vector<spatial_record> spatial_records() const;
};

// The arguments of the preprocessing strategies; each strategy reads its own.
struct preprocess_params {
    double cutoff = 0.0;
    double cutoff_low = 0.0;
    double cutoff_high = 0.0;
    double fs = 0.0;
    std::string mode = "minmax";
    uint64_t window_length = 5;
    uint64_t polyorder = 2;
    uint64_t kernel_size = 3;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t window = 5;
};

// Applies the strategy named exactly by `strategy` to X and replaces X by the
// result; std::invalid_argument "Unknown preprocess strategy: <strategy>"
// for any other name. A failure leaves the dataset as it was.
void preprocess_dataset(sam_dataset &dataset, const std::string &strategy, const preprocess_params &params = {});

}  // namespace duroviz

// Operations that rearrange a scan's grid (rotation, mirroring, rectangle
// selection) or work along the time axis of every A-scan (downsampling,
// z-gating, time range selection). Labels and start indices follow the
// A-scans they belong to.
//
// Every operation loads a lazily opened scan, checks its arguments, and then
// refuses a scan whose parts do not fit together where it would otherwise
// index past them (std::invalid_argument "<op>: inconsistent scan: ...").
// A refused call leaves the scan as it was, apart from the loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/scan.hpp"

namespace duroviz {

// --- geometry -----------------------------------------------------------------

// Replaces the matrix's buffer by one whose row i is old row perm[i]; the
// permutation must have one entry per row, each naming an existing row.
void permute_rows(array2d<int8_t> &a, const std::vector<uint64_t> &perm);
// starts[perm[i]] for every i (each entry below the count of start indices);
// empty when the scan has no start indices.
std::vector<int32_t> permuted_starts(const sam_scan &s, const std::vector<uint64_t> &perm);

// Clockwise by 90, 180 or 270 degrees (any multiple of 360 added); other
// angles: std::invalid_argument "degrees must be 90, 180, or 270.".
void rotate(sam_scan &s, int32_t degrees);
// A rotated copy; the copy (and so the loading) comes before the angle check.
sam_scan rotated(const sam_scan &s, int32_t degrees);

// flag 0 reverses the columns of every line, any other value the lines.
void mirror(sam_scan &s, int32_t flag);
// "x" -> 0, "y" -> 1 in any letter case; otherwise std::invalid_argument
// "orientation must be 'x' or 'y'".
int32_t parse_orientation(const std::string &orientation);
// By orientation; a refused orientation neither loads nor copies the scan.
void mirror(sam_scan &s, const std::string &orientation);
sam_scan mirrored(const sam_scan &s, const std::string &orientation);

// Half-open line and column ranges, as a new scan with an empty path.
sam_scan rectangle_select(const sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end);
void rectangle_select_ip(sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end);

// --- temporal -----------------------------------------------------------------

enum downsample_mode : int32_t { ds_decimate = 0, ds_mean = 1, ds_median = 2, ds_sample = 3 };
// "decimate", "mean", "median" or "sample" exactly; otherwise
// std::invalid_argument "Invalid mode. Choose from 'decimate', 'mean',
// 'median', or 'sample'.".
int32_t parse_downsample_mode(const std::string &mode);

// In place by an integer factor; any mode value other than 0, 1 and 2 samples.
void downsample(sam_scan &s, uint64_t factor, int32_t mode);
// By mode string (parse_downsample_mode); an unknown mode is refused before
// the scan is loaded or copied.
void downsample(sam_scan &s, uint64_t factor, const std::string &mode);
sam_scan downsampled(const sam_scan &s, uint64_t factor, const std::string &mode);

// Cuts from every A-scan the `length` samples from the first one whose
// magnitude reaches threshold * 127 (shifted back to fit); rows that never
// reach it become zeros with start -1.
void zgate(sam_scan &s, int64_t length, double threshold);
// A gated copy.
sam_scan zgate_copy(const sam_scan &s, int64_t length, double threshold);

// Every A-scan cut to [start_time, end_time] ns, as a new scan without start
// indices and with an empty path.
sam_scan time_range_select(const sam_scan &s, double start_time, double end_time);
void time_range_select_ip(sam_scan &s, double start_time, double end_time);

}  // namespace duroviz

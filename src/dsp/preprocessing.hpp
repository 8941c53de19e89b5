// Row-wise filters of signal matrices (one signal per row, one sample per
// column): Butterworth low-pass and band-pass (from dsp/filters),
// Savitzky-Golay smoothing, median filter, linear detrending, moving
// average, normalisation, gating and the Hilbert envelope.
//
// Every function reads its input only (which may be a borrowed view of a
// caller's buffer) and returns a new matrix that never shares memory with
// it. Rows are processed independently, in double precision, and stored as
// float: a row gives the same bits alone as inside any batch, on any number
// of threads. All argument checks come before any work; failures are
// std::invalid_argument unless stated otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "core/array.hpp"
#include "dsp/filters.hpp"  // butter_lowpass, butter_bandpass, check_nonempty_rows

namespace duroviz {

// Savitzky-Golay smoothing with window w and polynomial order p; the first
// and last w / 2 samples of a row come from one polynomial fitted to the
// first and last window. w > cols: "If mode is 'interp', window_length must
// be less than or equal to the size of x."; p >= w: "polyorder must be less
// than window_length." (no empty-signal check of its own).
array2d<float> savgol(const array2d<float> &x, uint64_t window_length, uint64_t polyorder);

// Median of kernel_size samples around each sample, the row mirrored about
// its first and last sample (which are not repeated). Even kernel_size:
// "kernel_size must be odd"; then the empty-signal check.
array2d<float> medfilt(const array2d<float> &x, uint64_t kernel_size);

// Removes the least-squares line from every row. Rows of fewer than two
// samples come back unchanged.
array2d<float> detrend(const array2d<float> &x);

// Box filter of `window` samples, looking (window - 1) / 2 samples back;
// samples beyond the row count as absent (edges come out smaller). Rows
// shorter than the window come back unchanged; window 0 gives zeros.
array2d<float> moving_average(const array2d<float> &x, uint64_t window);

// "max" (divide by the largest magnitude), "zscore" (population standard
// score) or "minmax" (map to 0..1), each row on its own. Any other mode:
// "Unknown normalization mode: " followed by the mode.
array2d<float> normalize(const array2d<float> &x, const std::string &mode);

// Columns start .. end - 1 of every row (end 0 means the row length),
// copied exactly. Refused unless start < end <= cols:
// "Invalid gate range [start:end] for signal length cols."
array2d<float> gate(const array2d<float> &x, uint64_t start, uint64_t end);

// Magnitude of the analytic signal of every row. 0 columns: the empty-signal
// check.
array2d<float> envelope(const array2d<float> &x);

}  // namespace duroviz

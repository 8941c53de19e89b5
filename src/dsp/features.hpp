// Statistical and spectral features of the rows of a float matrix (one
// double per row), an evenly spaced time axis and the magnitude spectrum of
// one signal. Matrices are only read (they may be borrowed views); sums run
// over the columns in index order, in double.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/array.hpp"

namespace duroviz {

// Pearson kurtosis m4 / m2^2 of every row; NaN for a row without samples or
// without spread.
std::vector<double> kurt(const array2d<float> &data);

// Geometric over arithmetic mean of every row (each value offset by 1e-10
// inside the logarithm); 0 where the arithmetic mean is 0.
std::vector<double> spectral_flatness(const array2d<float> &psd);

// Shannon entropy of every row taken as a distribution, in units of `base`;
// 0 for a silent row, NaN for a row with a NaN or infinite bin.
std::vector<double> spectral_entropy(const array2d<float> &psd, double base);

// Power-weighted mean of `freqs` per row; 0 for a silent row. freqs must
// have one value per column: "spectral_centroid: freqs/psd length mismatch".
std::vector<double> spectral_centroid(const std::vector<float> &freqs, const array2d<float> &psd);

// Per row: power in the bins with critical_freq <= f divided by the power in
// the other bins; 0 when the latter is 0, NaN for a row with a NaN or
// infinite bin. Length mismatch:
// "spectral_energy_ratio: freqs/psd length mismatch".
std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const array2d<float> &psd,
                                          double critical_freq);

// num points from tzero to tzero + delta_t, both included.
std::vector<double> time_index(double tzero, double delta_t, uint64_t num);

// Magnitude of the n/2 + 1 bins of the unnormalised real FFT of one signal,
// and their frequencies k / (n d).
std::pair<std::vector<double>, std::vector<double>> fft_spec(const std::vector<float> &scan, double d);

}  // namespace duroviz

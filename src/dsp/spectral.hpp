// Spectra of a matrix of int8 signals (one row per A-scan): one-sided
// short-time Fourier transform, Welch power spectral density and power
// spectrogram of every row, plus the window, frequency axis and real FFT
// routines they share with the other DSP code.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.hpp"

namespace duroviz {

struct stft_result {
    std::vector<float> freqs;          // G bins, Hz
    std::vector<float> times;          // F frame centres, s, from tzero on
    array3d<std::complex<float>> zxx;  // (A-scan, bin, frame)
};

struct spectrogram_result {
    std::vector<float> freqs;  // G bins, Hz
    std::vector<float> times;  // F frame centres, s, from sample 0 on
    array3d<float> sxx;        // (A-scan, bin, frame)
};

struct welch_result {
    std::vector<float> freqs;  // G bins, Hz
    array2d<float> psd;        // (A-scan, bin)
};

// The three spectral kernels over the rows of `samples`, taken at
// `samplerate` MHz. The size of the float signal matrix is refused first,
// then nperseg/noverlap (messages prefixed with the kernel's name). The STFT
// adds `time_offset` (s) to every frame time when one is given.
stft_result stft(const array2d<int8_t> &samples, double samplerate, std::optional<float> time_offset, uint64_t nperseg,
                 uint64_t noverlap);
welch_result welch_psd(const array2d<int8_t> &samples, double samplerate, uint64_t nperseg, uint64_t noverlap);
spectrogram_result spectrogram_psd(const array2d<int8_t> &samples, double samplerate, uint64_t nperseg,
                                   uint64_t noverlap);

// Periodic Hann window of n points in double; a single point is [1].
std::vector<double> hann_window(uint64_t n);

// n/2 + 1 frequencies k / (n * d).
std::vector<float> rfftfreq(uint64_t n, double d);

// Unnormalised forward real FFT of B x F frames of N floats laid out
// (A-scan, frame, sample); `spectra` is resized to B x F x (N/2 + 1) bins laid
// out (A-scan, frame, bin). One thread.
void rfft_last_axis(const std::vector<float> &frames, std::size_t B, std::size_t F, std::size_t N,
                    std::vector<std::complex<float>> &spectra);

// Unnormalised forward real FFT of one signal of n doubles: `out` gets
// n/2 + 1 bins (one zero bin for n = 0). One thread.
void rfft(const double *x, std::size_t n, std::vector<std::complex<double>> &out);

}  // namespace duroviz

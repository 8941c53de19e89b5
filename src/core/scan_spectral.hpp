// Spectra of a scan: loads the samples, then hands the sample matrix and the
// header's sampling to the spectral kernels of dsp/spectral.
#pragma once

#include <cstdint>

#include "core/scan.hpp"
#include "dsp/spectral.hpp"

namespace duroviz {

// They work on the dimensions of the sample matrix (never the header's grid)
// and change nothing of the scan but its loaded state: a lazily opened scan
// is loaded first, even when the arguments are then refused.
stft_result stft(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);
welch_result welch_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);
spectrogram_result spectrogram_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);

}  // namespace duroviz

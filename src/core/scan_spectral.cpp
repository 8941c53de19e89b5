#include "core/scan_spectral.hpp"

#include <cmath>
#include <optional>

namespace duroviz {

namespace {

// First value of the header's time axis over the whole scan (samples 0 to
// scanlen), in ns, computed as that axis computes it but without building
// the rest of it: an unchecked header may claim any scanlen.
bool header_first_time(const sam_header &h, double &first) {
    const int64_t n = h.scanlen;
    if (n <= 0) return false;
    const double e = 0.0 / h.samplerate * 1000.0;
    const double t0 = static_cast<double>(h.tzero) + e;
    if (n == 1) {
        first = t0;
        return true;
    }
    const double step = std::fma(static_cast<double>(n) / h.samplerate, 1000.0, -e) / static_cast<double>(n - 1);
    first = std::fma(0.0, step, t0);
    return true;
}

}  // namespace

stft_result stft(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    scan.load();
    // The STFT's times start at the header's first time, in seconds.
    std::optional<float> offset;
    double first = 0.0;
    if (header_first_time(scan.header, first)) offset = static_cast<float>(first * 1e-9);
    return stft(scan.data, scan.header.samplerate, offset, nperseg, noverlap);
}

welch_result welch_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    scan.load();
    return welch_psd(scan.data, scan.header.samplerate, nperseg, noverlap);
}

spectrogram_result spectrogram_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    scan.load();
    return spectrogram_psd(scan.data, scan.header.samplerate, nperseg, noverlap);
}

}  // namespace duroviz

#include "dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include <omp.h>

// pocketfft asks aligned_alloc for sizes that are not multiples of the
// alignment, which glibc serves but C11 leaves undefined and AddressSanitizer
// refuses; this switch selects its portable aligned allocation over malloc.
#ifndef _LIBCPP_HAS_NO_ALIGNED_ALLOCATION
#define _LIBCPP_HAS_NO_ALIGNED_ALLOCATION 1
#define DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#endif
#include <gemmi/third_party/pocketfft_hdronly.h>
#ifdef DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#undef _LIBCPP_HAS_NO_ALIGNED_ALLOCATION
#undef DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#endif

#include "core/scan.hpp"

namespace duroviz {

namespace {

// A-scans transformed together: bounds the frames and spectra buffers
// whatever the size of the scan.
constexpr std::size_t batch_rows = 256;

// a * b * c elements of T, refused as std::vector refuses an oversized
// length (the product is taken in 128 bits so that it cannot wrap).
template <class T>
void check_elements(std::size_t a, std::size_t b, std::size_t c) {
    unsigned __int128 n = static_cast<unsigned __int128>(a) * b;
    if (n > max_elements<T>()) {
        if (c != 0) throw_vector_length();
        return;
    }
    n *= c;
    if (n > max_elements<T>()) throw_vector_length();
}

// pocketfft over b A-scans of F frames of N floats, written to b x F x G bins.
void rfft_frames(const float *in, std::size_t b, std::size_t F, std::size_t N, std::complex<float> *out) {
    if (b == 0 || F == 0 || N == 0) return;
    const std::size_t G = N / 2 + 1;
    const pocketfft::shape_t shape{b, F, N};
    const auto fs = static_cast<std::ptrdiff_t>(sizeof(float));
    const auto cs = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
    const pocketfft::stride_t stride_in{fs * static_cast<std::ptrdiff_t>(F * N), fs * static_cast<std::ptrdiff_t>(N), fs};
    const pocketfft::stride_t stride_out{cs * static_cast<std::ptrdiff_t>(F * G), cs * static_cast<std::ptrdiff_t>(G),
                                         cs};
    pocketfft::r2c(shape, stride_in, stride_out, pocketfft::shape_t{2}, pocketfft::FORWARD, in, out, 1.0f, 1);
}

// Everything a method needs once the arguments have passed.
struct frame_plan {
    std::size_t rows = 0, cols = 0;
    std::size_t N = 0, step = 0, F = 0, G = 0;
    double samplerate = 0.0;
    std::vector<float> w;

    // The one-sided power doubles every bin but bin 0 and, for even N, the
    // Nyquist bin.
    bool doubled(std::size_t k) const noexcept { return k != 0 && !(N % 2 == 0 && k == G - 1); }
    double dt() const noexcept { return 1e-6 / samplerate; }
    double fs() const noexcept { return samplerate * 1e6; }
};

// Steps shared by the three methods up to the argument checks. The samples
// are converted to float while the frames are cut (batch by batch, exactly
// the values a whole float matrix would hold); the size of that matrix is
// still refused here, before the checks, like the matrix itself would be.
frame_plan prepare(const sam_scan &scan, const char *prefix, uint64_t nperseg, uint64_t noverlap) {
    scan.load();
    frame_plan p;
    p.rows = scan.data.rows;
    p.cols = scan.data.cols;
    if (p.rows != 0 && static_cast<unsigned __int128>(p.rows) * p.cols > UINT64_MAX)
        throw std::overflow_error("array2d: rows*cols overflows size_t");
    if (p.rows * p.cols > max_elements<float>()) throw_vector_length();
    p.samplerate = scan.header.samplerate;

    if (nperseg <= noverlap) throw std::invalid_argument(std::string(prefix) + "invalid nperseg/noverlap");
    if (nperseg > p.cols)
        throw std::invalid_argument(std::string(prefix) + "nperseg cannot be greater than the length of the signals.");

    p.N = nperseg;
    p.step = nperseg - noverlap;
    p.F = (p.cols - p.N) / p.step + 1;
    p.G = p.N / 2 + 1;
    const std::vector<double> wd = hann_window(p.N);
    p.w.assign(wd.begin(), wd.end());
    return p;
}

// Frame centres in seconds from sample 0 on.
std::vector<float> frame_times(const frame_plan &p) {
    std::vector<float> t(p.F);
    const double dt = p.dt();
    const double half = static_cast<double>(p.N) / 2.0;
    for (std::size_t j = 0; j < p.F; ++j) t[j] = static_cast<float>((static_cast<double>(j * p.step) + half) * dt);
    return t;
}

// 1 / (sum of w^2 * fs), the density scale of both power methods.
double power_scale(const frame_plan &p) {
    float q = 0.0f;
    for (float v : p.w) q = std::fma(v, v, q);
    return 1.0 / (static_cast<double>(q) * p.fs());
}

// First value of the header's time axis over the whole scan (samples 0 to
// scanlen), in ns, computed as that axis computes it but without building
// the rest of it: an unchecked header may claim any scanlen.
bool header_first_time(const sam_scan &scan, double &first) {
    const sam_header &h = scan.header;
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

// Cuts, windows, transforms and stores every A-scan, 256 at a time. Each
// worker takes a contiguous block of the batch (the static split) and runs
// the whole chain on it, pocketfft included on its own block with one
// thread: every transform is computed alone, so the split changes no bit.
// store(row, spectra of that row (F x G), per-thread scratch of G floats).
template <class Store>
void run_batches(const frame_plan &p, const array2d<int8_t> &data, Store store) {
    const std::size_t rows = p.rows, F = p.F, N = p.N, G = p.G, step = p.step;
    if (rows == 0) return;
    const std::size_t first_batch = std::min(rows, batch_rows);
    check_elements<float>(first_batch, F, N);
    check_elements<std::complex<float>>(first_batch, F, G);

    std::vector<float> frames;
    std::vector<std::complex<float>> spectra;
    const float *w = p.w.data();
    std::exception_ptr failure;

    for (std::size_t off = 0; off < rows; off += batch_rows) {
        const std::size_t B = std::min(rows - off, batch_rows);
        frames.resize(B * F * N);
        spectra.resize(B * F * G);
        float *fr = frames.data();
        std::complex<float> *sp = spectra.data();

#pragma omp parallel if (B > 4)
        {
            const auto T = static_cast<std::size_t>(omp_get_num_threads());
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            const std::size_t q = B / T, extra = B % T;
            const std::size_t lo = t * q + std::min(t, extra);
            const std::size_t cnt = q + (t < extra ? 1 : 0);
            try {
                std::vector<float> scratch(G);
                for (std::size_t i = lo; i < lo + cnt; ++i) {
                    const int8_t *src = data.row(off + i);
                    float *dst = fr + i * F * N;
                    for (std::size_t j = 0; j < F; ++j, dst += N) {
                        const int8_t *s = src + j * step;
                        for (std::size_t k = 0; k < N; ++k) dst[k] = static_cast<float>(s[k]) * w[k];
                    }
                }
                rfft_frames(fr + lo * F * N, cnt, F, N, sp + lo * F * G);
                for (std::size_t i = lo; i < lo + cnt; ++i) store(off + i, sp + i * F * G, scratch.data());
            } catch (...) {
#pragma omp critical(duroviz_spectral_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

std::vector<double> hann_window(uint64_t n) {
    std::vector<double> w(n);
    if (n == 0) return w;
    // The periodic formula would give [0] for one point, which silences
    // every frame and turns the scales into 1/0; one point is the unit
    // window, as for any window family.
    if (n == 1) {
        w[0] = 1.0;
        return w;
    }
    const double c = 6.283185307179586 / static_cast<double>(n);
    w[0] = 0.0;
    for (uint64_t k = 1; k < n; ++k) w[k] = (1.0 - std::cos(c * static_cast<double>(k))) * 0.5;
    return w;
}

std::vector<float> rfftfreq(uint64_t n, double d) {
    std::vector<float> f(n / 2 + 1);
    const double inv = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<float>(static_cast<double>(k) * inv);
    return f;
}

void rfft_last_axis(const std::vector<float> &frames, std::size_t B, std::size_t F, std::size_t N,
                    std::vector<std::complex<float>> &spectra) {
    const std::size_t G = N / 2 + 1;
    check_elements<std::complex<float>>(B, F, G);
    spectra.resize(B * F * G);
    check_elements<float>(B, F, N);
    if (B * F * N == 0) return;
    if (frames.size() < B * F * N) throw std::invalid_argument("rfft_last_axis: frames buffer too small");
    rfft_frames(frames.data(), B, F, N, spectra.data());
}

void rfft(const double *x, std::size_t n, std::vector<std::complex<double>> &out) {
    out.assign(n / 2 + 1, std::complex<double>(0.0, 0.0));
    if (n == 0) return;
    const pocketfft::shape_t shape{n};
    const pocketfft::stride_t stride_in{static_cast<std::ptrdiff_t>(sizeof(double))};
    const pocketfft::stride_t stride_out{static_cast<std::ptrdiff_t>(sizeof(std::complex<double>))};
    pocketfft::r2c(shape, stride_in, stride_out, std::size_t{0}, pocketfft::FORWARD, x, out.data(), 1.0, 1);
}

stft_result stft(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    const frame_plan p = prepare(scan, "stft: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;

    float wsum = 0.0f;
    for (float v : p.w) wsum += v;
    const float s = 1.0f / wsum;

    stft_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.times = frame_times(p);
    res.zxx = array3d<std::complex<float>>(p.rows, G, F);
    std::complex<float> *zxx = res.zxx.data.data();

    run_batches(p, scan.data, [&](std::size_t r, const std::complex<float> *z, float *) {
        std::complex<float> *out = zxx + r * G * F;
        for (std::size_t j = 0; j < F; ++j, z += G)
            for (std::size_t k = 0; k < G; ++k) out[k * F + j] = std::complex<float>(z[k].real() * s, z[k].imag() * s);
    });

    double first = 0.0;
    if (header_first_time(scan, first)) {
        const float t0 = static_cast<float>(first * 1e-9);
        for (float &t : res.times) t = t + t0;
    }
    return res;
}

welch_result welch_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    const frame_plan p = prepare(scan, "welch_psd: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;
    const double S = power_scale(p);
    const float a = static_cast<float>(S) / static_cast<float>(F);

    welch_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.psd = array2d<float>(p.rows, G);
    float *psd = res.psd.data.data();

    run_batches(p, scan.data, [&](std::size_t r, const std::complex<float> *z, float *acc) {
        std::fill(acc, acc + G, 0.0f);
        for (std::size_t j = 0; j < F; ++j, z += G)
            for (std::size_t k = 0; k < G; ++k) {
                const float re = z[k].real(), im = z[k].imag();
                acc[k] = std::fma(re, re, acc[k]);
                acc[k] = std::fma(im, im, acc[k]);
            }
        float *out = psd + r * G;
        for (std::size_t k = 0; k < G; ++k) {
            float v = a * acc[k];
            if (p.doubled(k)) v = v + v;
            out[k] = v;
        }
    });
    return res;
}

spectrogram_result spectrogram_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    const frame_plan p = prepare(scan, "spectrogram_psd: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;
    const float S = static_cast<float>(power_scale(p));

    spectrogram_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.times = frame_times(p);
    res.sxx = array3d<float>(p.rows, G, F);
    float *sxx = res.sxx.data.data();

    run_batches(p, scan.data, [&](std::size_t r, const std::complex<float> *z, float *) {
        float *out = sxx + r * G * F;
        for (std::size_t j = 0; j < F; ++j, z += G)
            for (std::size_t k = 0; k < G; ++k) {
                const float re = z[k].real(), im = z[k].imag();
                float v = S * std::fma(re, re, im * im);
                if (p.doubled(k)) v = v + v;
                out[k * F + j] = v;
            }
    });
    return res;
}

}  // namespace duroviz

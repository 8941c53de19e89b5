#include "dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "dsp/pocketfft.hpp"

namespace duroviz {

namespace {

// A-scans whose frames and spectra are held at once by all workers
// together: bounds the working buffers whatever the size of the input.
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
    const pocketfft::stride_t stride_in{fs * static_cast<std::ptrdiff_t>(F * N), fs * static_cast<std::ptrdiff_t>(N),
                                        fs};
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

    // The one-sided power doubles bins 1 .. doubled_end() - 1: every bin but
    // bin 0 and, for even N, the Nyquist bin.
    std::size_t doubled_end() const noexcept { return N % 2 == 0 ? G - 1 : G; }
    double dt() const noexcept { return 1e-6 / samplerate; }
    double fs() const noexcept { return samplerate * 1e6; }
};

// Steps shared by the three methods up to the argument checks. The samples
// are converted to float while the frames are cut (batch by batch, exactly
// the values a whole float matrix would hold); the size of that matrix is
// still refused here, before the checks, like the matrix itself would be.
frame_plan prepare(const array2d<int8_t> &samples, double samplerate, const char *prefix, uint64_t nperseg,
                   uint64_t noverlap) {
    frame_plan p;
    p.rows = samples.rows;
    p.cols = samples.cols;
    array2d<float>::check_size(p.rows, p.cols);
    p.samplerate = samplerate;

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

// The per-bin power kernels. std::fma is correctly rounded whichever
// instruction computes it, so the clone built for processors with fused
// multiply-add gives the same bits as the portable one, only without a
// library call per square.
#define DUROVIZ_FMA_CLONES __attribute__((target_clones("fma", "default")))

// acc[k] += the sum over the F frames, in order, of re^2 + im^2, each square
// added with one rounding.
DUROVIZ_FMA_CLONES void accumulate_power(const std::complex<float> *z, std::size_t F, std::size_t G, float *acc) {
    const float *zf = reinterpret_cast<const float *>(z);
    for (std::size_t j = 0; j < F; ++j, zf += 2 * G)
        for (std::size_t k = 0; k < G; ++k) {
            const float re = zf[2 * k], im = zf[2 * k + 1];
            acc[k] = std::fma(re, re, acc[k]);
            acc[k] = std::fma(im, im, acc[k]);
        }
}

// out[k] = S * (re^2 + im^2) of one frame, im^2 rounded and re^2 added with
// one rounding; bins 1 .. dbl_end - 1 doubled.
DUROVIZ_FMA_CLONES void frame_power(const std::complex<float> *z, std::size_t G, std::size_t dbl_end, float S,
                                    float *out) {
    const float *zf = reinterpret_cast<const float *>(z);
    for (std::size_t k = 0; k < G; ++k) {
        const float re = zf[2 * k], im = zf[2 * k + 1];
        out[k] = S * std::fma(re, re, im * im);
    }
    for (std::size_t k = 1; k < dbl_end; ++k) out[k] = out[k] + out[k];
}

#undef DUROVIZ_FMA_CLONES

// Working memory of one worker for its frames and their spectra. Normal
// requests use far less; it bounds requests with many long frames (a step
// of one sample over long A-scans), whose frames would otherwise take many
// times the samples' own size.
constexpr std::size_t worker_budget = std::size_t{16} << 20;

// Cuts, windows, transforms and stores every A-scan. The rows are split
// statically over the workers (each a contiguous block, the first rows mod
// threads blocks one row longer) in a single parallel region, so that a
// call pays for one start and one join of the team however many rows it
// has: on a busy machine every join waits for the slowest descheduled
// worker. Each worker runs the whole chain on its own block, a few A-scans
// at a time (together at most about 256 in flight), or, when one A-scan's
// frames exceed its budget, one A-scan at a time in runs of consecutive
// frames. pocketfft runs in the worker with one thread. Every transform is
// computed alone, so neither the split nor the grouping changes a bit.
//
// store(row, first frame j0, frame count, their spectra (count x G), scratch)
// is called for the frames of a row in order; finish(row, scratch) follows
// the last of them. scratch: G floats per worker.
template <class Store, class Finish>
void run_batches(const frame_plan &p, const array2d<int8_t> &data, Store store, Finish finish) {
    const std::size_t rows = p.rows, F = p.F, N = p.N, G = p.G, step = p.step;
    if (rows == 0) return;
    const std::size_t workers = loop_threads(rows, serial_batches);

    check_elements<float>(1, 1, N);
    check_elements<std::complex<float>>(1, 1, G);
    const std::size_t per_frame = N * sizeof(float) + G * sizeof(std::complex<float>);
    const std::size_t run = std::min(F, std::max<std::size_t>(1, worker_budget / per_frame));
    std::size_t group = 1;
    if (run == F) {
        group = std::max<std::size_t>(1, (batch_rows + workers - 1) / workers);
        group = std::min({group, rows, std::max<std::size_t>(1, worker_budget / (F * per_frame))});
    }

    const float *w = p.w.data();
    for_blocks(rows, workers, [&](std::size_t, std::size_t lo, std::size_t hi) {
        const std::size_t cap = std::min(group, hi - lo);
        std::vector<float> frames(cap * run * N);
        std::vector<std::complex<float>> spectra(cap * run * G);
        std::vector<float> scratch(G);
        for (std::size_t off = lo; off < hi; off += cap) {
            const std::size_t b = std::min(cap, hi - off);
            for (std::size_t j0 = 0; j0 < F; j0 += run) {
                const std::size_t nf = std::min(run, F - j0);
                for (std::size_t i = 0; i < b; ++i) {
                    const int8_t *src = data.row(off + i) + j0 * step;
                    float *dst = frames.data() + i * nf * N;
                    for (std::size_t j = 0; j < nf; ++j, dst += N) {
                        const int8_t *s = src + j * step;
                        for (std::size_t k = 0; k < N; ++k) dst[k] = static_cast<float>(s[k]) * w[k];
                    }
                }
                rfft_frames(frames.data(), b, nf, N, spectra.data());
                for (std::size_t i = 0; i < b; ++i) {
                    store(off + i, j0, nf, spectra.data() + i * nf * G, scratch.data());
                    // Several rows share a pass only when each has a single run.
                    if (j0 + nf == F) finish(off + i, scratch.data());
                }
            }
        }
    });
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

stft_result stft(const array2d<int8_t> &samples, double samplerate, std::optional<float> time_offset, uint64_t nperseg,
                 uint64_t noverlap) {
    const frame_plan p = prepare(samples, samplerate, "stft: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;

    float wsum = 0.0f;
    for (float v : p.w) wsum += v;
    const float s = 1.0f / wsum;

    stft_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.times = frame_times(p);
    res.zxx = array3d<std::complex<float>>(p.rows, G, F);
    std::complex<float> *zxx = res.zxx.data.data();

    run_batches(
        p, samples,
        [&](std::size_t r, std::size_t j0, std::size_t nf, const std::complex<float> *z, float *) {
            std::complex<float> *out = zxx + r * G * F;
            for (std::size_t j = j0; j < j0 + nf; ++j, z += G)
                for (std::size_t k = 0; k < G; ++k)
                    out[k * F + j] = std::complex<float>(z[k].real() * s, z[k].imag() * s);
        },
        [](std::size_t, float *) {});

    if (time_offset) {
        const float t0 = *time_offset;
        for (float &t : res.times) t = t + t0;
    }
    return res;
}

welch_result welch_psd(const array2d<int8_t> &samples, double samplerate, uint64_t nperseg, uint64_t noverlap) {
    const frame_plan p = prepare(samples, samplerate, "welch_psd: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;
    const double S = power_scale(p);
    const float a = static_cast<float>(S) / static_cast<float>(F);

    welch_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.psd = array2d<float>(p.rows, G);
    float *psd = res.psd.data.data();

    run_batches(
        p, samples,
        [&](std::size_t, std::size_t j0, std::size_t nf, const std::complex<float> *z, float *acc) {
            if (j0 == 0) std::fill(acc, acc + G, 0.0f);
            accumulate_power(z, nf, G, acc);
        },
        [&](std::size_t r, float *acc) {
            float *out = psd + r * G;
            for (std::size_t k = 0; k < G; ++k) out[k] = a * acc[k];
            for (std::size_t k = 1; k < p.doubled_end(); ++k) out[k] = out[k] + out[k];
        });
    return res;
}

spectrogram_result spectrogram_psd(const array2d<int8_t> &samples, double samplerate, uint64_t nperseg,
                                   uint64_t noverlap) {
    const frame_plan p = prepare(samples, samplerate, "spectrogram_psd: ", nperseg, noverlap);
    const std::size_t F = p.F, G = p.G;
    const float S = static_cast<float>(power_scale(p));

    spectrogram_result res;
    res.freqs = rfftfreq(p.N, p.dt());
    res.times = frame_times(p);
    res.sxx = array3d<float>(p.rows, G, F);
    float *sxx = res.sxx.data.data();

    const std::size_t dbl_end = p.doubled_end();
    run_batches(
        p, samples,
        [&](std::size_t r, std::size_t j0, std::size_t nf, const std::complex<float> *z, float *row) {
            float *out = sxx + r * G * F;
            for (std::size_t j = j0; j < j0 + nf; ++j, z += G) {
                frame_power(z, G, dbl_end, S, row);
                for (std::size_t k = 0; k < G; ++k) out[k * F + j] = row[k];
            }
        },
        [](std::size_t, float *) {});
    return res;
}

}  // namespace duroviz

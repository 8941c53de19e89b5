#include "dsp/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"

namespace duroviz {

std::vector<double> poly_from_roots(const std::vector<std::complex<double>> &roots) {
    std::vector<std::complex<double>> c{std::complex<double>(1.0, 0.0)};
    c.reserve(roots.size() + 1);
    for (const auto &r : roots) {
        // c(z) * (z - r): the leading coefficient stays, every other one
        // takes away r times its higher neighbour.
        c.push_back(std::complex<double>(0.0, 0.0));
        for (std::size_t k = c.size() - 1; k > 0; --k) c[k] = c[k] - r * c[k - 1];
    }
    std::vector<double> out(c.size());
    for (std::size_t k = 0; k < c.size(); ++k) out[k] = c[k].real();
    return out;
}

std::vector<sos_section> cheby1_sos(int order, double ripple_db, double wn) {
    if (order <= 0 || order % 2 != 0 || !(wn > 0.0 && wn < 1.0))
        throw std::invalid_argument("cheby1_sos: invalid order or wn");
    using cd = std::complex<double>;
    const bool standard = order == 8 && ripple_db == 0.05;

    // Bilinear transform at fs = 2, so the analog edge is pre-warped by 4 tan.
    const double warped = 4.0 * std::tan(wn * 1.5707963267948966);

    double sh, ch, step, gain_at_dc;
    if (standard) {
        sh = 0.3738646853549862;          // sinh(asinh(1/eps) / 8), eps^2 = 10^0.005 - 1
        ch = 1.0676023618162256;          // cosh of the same
        step = 0.19634954084936207;       // pi / 16
        gain_at_dc = 0.9942600739529567;  // 10^(-0.05 / 20)
    } else {
        const double eps = std::sqrt(std::pow(10.0, 0.1 * ripple_db) - 1.0);
        const double mu = std::asinh(1.0 / eps) / order;
        sh = std::sinh(mu);
        ch = std::cosh(mu);
        step = 3.141592653589793 / (2.0 * order);
        gain_at_dc = std::pow(10.0, -ripple_db / 20.0);
    }

    const std::size_t np = static_cast<std::size_t>(order);
    std::vector<cd> z(np);
    for (std::size_t k = 0; k < np; ++k) {
        double c, s;
        if (k == 0 && standard) {
            c = 0.9807852804032304;
            s = 0.19509032201612825;
        } else {
            const double theta = static_cast<double>(2 * k + 1) * step;
            c = std::cos(theta);
            s = std::sin(theta);
        }
        cd p(-sh * s, ch * c);
        p = cd(warped * p.real(), warped * p.imag());
        z[k] = (cd(4.0, 0.0) + p) / (cd(4.0, 0.0) - p);
    }

    // Gain that puts the response at z = 1 on the bottom of the ripple band;
    // every zero lies at -1, so each contributes 1 - (-1) = 2.
    cd P(1.0, 0.0), Z(1.0, 0.0);
    for (std::size_t k = 0; k < np; ++k) P = P * (cd(1.0, 0.0) - z[k]);
    for (std::size_t k = 0; k < np; ++k) Z = Z * (cd(1.0, 0.0) - cd(-1.0, 0.0));
    const cd ratio = P / Z;
    const double g = gain_at_dc * std::sqrt(ratio.real() * ratio.real() + ratio.imag() * ratio.imag());

    // Pair the poles by ascending distance from the real axis (stable).
    std::vector<std::size_t> idx(np);
    for (std::size_t k = 0; k < np; ++k) idx[k] = k;
    for (std::size_t k = 1; k < np; ++k) {
        const std::size_t v = idx[k];
        std::size_t j = k;
        while (j > 0 && std::fabs(z[idx[j - 1]].imag()) > std::fabs(z[v].imag())) {
            idx[j] = idx[j - 1];
            --j;
        }
        idx[j] = v;
    }

    const std::vector<double> num = poly_from_roots({cd(-1.0, 0.0), cd(-1.0, 0.0)});
    std::vector<sos_section> sos(np / 2);
    for (std::size_t s = 0; s < np / 2; ++s) {
        const std::vector<double> den = poly_from_roots({z[idx[2 * s]], z[idx[2 * s + 1]]});
        const double m = s == 0 ? g : 1.0;
        sos[s] = sos_section{num[0] * m, num[1] * m, num[2] * m, den[0], den[1], den[2]};
    }
    return sos;
}

namespace {

struct norm_section {
    double B0, B1, B2, A1, A2;
};

norm_section normalised(const sos_section &s) {
    const double r = 1.0 / s.a0;
    return {r * s.b0, r * s.b1, r * s.b2, r * s.a1, r * s.a2};
}

// Steady-state initial conditions of the cascade for a unit step, two values
// per section.
std::vector<double> steady_state(const std::vector<sos_section> &sections) {
    std::vector<double> zi(2 * sections.size());
    double scale = 1.0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const norm_section c = normalised(sections[s]);
        const double zi0 = (c.B1 + c.B2 - (c.A1 + c.A2) * c.B0) / (1.0 + c.A1 + c.A2);
        const double zi1 = c.B2 - c.A2 * c.B0 - c.A2 * zi0;
        zi[2 * s] = scale * zi0;
        zi[2 * s + 1] = scale * zi1;
        scale = scale * (c.B0 + c.B1 + c.B2) / (1.0 + c.A1 + c.A2);
    }
    return zi;
}

}  // namespace

std::vector<double> sosfilt(const std::vector<sos_section> &sections, const std::vector<double> &x,
                            std::vector<double> &state) {
    std::vector<double> y = x;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const norm_section c = normalised(sections[s]);
        double z0 = state[2 * s], z1 = state[2 * s + 1];
        for (double &v : y) {
            const double xt = v;
            const double yt = c.B0 * xt + z0;
            z0 = c.B1 * xt + z1 - c.A1 * yt;
            z1 = c.B2 * xt - c.A2 * yt;
            v = yt;
        }
        state[2 * s] = z0;
        state[2 * s + 1] = z1;
    }
    return y;
}

std::vector<sos_section> decimation_filter(uint64_t q) { return cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q)); }

std::vector<double> decimate(const std::vector<double> &x, uint64_t q) {
    const std::vector<sos_section> S = decimation_filter(q);
    const std::size_t pad = 3 * (2 * S.size() + 1);
    const std::size_t n = x.size();
    if (n <= pad) throw std::invalid_argument("decimate: input too short");

    std::vector<double> e(n + 2 * pad);
    for (std::size_t k = 0; k < pad; ++k) e[k] = 2.0 * x[0] - x[pad - k];
    for (std::size_t j = 0; j < n; ++j) e[pad + j] = x[j];
    for (std::size_t k = 0; k < pad; ++k) e[pad + n + k] = 2.0 * x[n - 1] - x[n - 2 - k];

    const std::vector<double> zi = steady_state(S);
    std::vector<double> state(zi.size());
    for (std::size_t k = 0; k < zi.size(); ++k) state[k] = zi[k] * e[0];
    std::vector<double> y = sosfilt(S, e, state);

    for (std::size_t k = 0; k < zi.size(); ++k) state[k] = zi[k] * y.back();
    std::reverse(y.begin(), y.end());
    std::vector<double> y2 = sosfilt(S, y, state);
    std::reverse(y2.begin(), y2.end());

    const std::size_t m = (n + q - 1) / q;
    std::vector<double> out(m);
    for (std::size_t k = 0; k < m; ++k) out[k] = y2[pad + k * q];
    return out;
}

void decimate_row(const decimation_job &job, std::size_t i) {
    const int8_t *src = job.data->row(i);
    int8_t *dst = job.out->row(i);
    if (job.q < 2) {
        for (uint64_t j = 0; j < job.new_len; ++j) dst[j] = decimated_to_int8(static_cast<double>(src[j]));
        return;
    }
    std::vector<double> x(job.n);
    for (uint64_t j = 0; j < job.n; ++j) x[j] = static_cast<double>(src[j]);
    const std::vector<double> y = decimate(x, job.q);
    for (uint64_t j = 0; j < job.new_len; ++j) dst[j] = decimated_to_int8(y[j]);
}

// ---------------------------------------------------------------------------
// Blocked filtering: the rows of a block are interleaved sample by sample
// (buf[t * kLanes + lane]) and run through the cascade together, one SIMD
// lane per row. The sections are applied sample-major (all four sections for
// sample t before sample t + 1), which performs per lane exactly the
// operations of the section-major reference, in the same order.
//
// The decimation sections have numerators [g, 2g, g] and [1, 2, 1] (checked
// below before this path is taken). Multiplying by 1 and by 2 is exact and
// g * x is the same product for b0 and b2, so the kernel skips those
// multiplications without changing a single bit of the result.
namespace {

constexpr std::size_t kWidth = 8;
typedef double vd __attribute__((vector_size(kWidth * sizeof(double))));
constexpr std::size_t kVecs = 2;
constexpr std::size_t kLanes = kWidth * kVecs;
constexpr std::size_t kSections = 4;

bool blocked_form(const std::vector<sos_section> &S) {
    if (S.size() != kSections) return false;
    const norm_section c0 = normalised(S[0]);
    if (!(c0.B2 == c0.B0) || std::signbit(c0.B0) != std::signbit(c0.B2)) return false;
    for (std::size_t s = 1; s < kSections; ++s) {
        const norm_section c = normalised(S[s]);
        if (c.B0 != 1.0 || c.B1 != 2.0 || c.B2 != 1.0) return false;
    }
    return true;
}

struct kernel_coefs {
    double B0, B1;  // section 0
    double A1[kSections], A2[kSections];
    double zi0[kSections], zi1[kSections];
};

// One pass over T samples, in place: forward (t ascending) or backward.
// The initial state is zi times the first sample met by the pass.
__attribute__((target_clones("avx512f", "avx2", "default"))) void cascade_pass(double *buf, std::size_t T,
                                                                               const kernel_coefs &c, bool backward) {
    vd z0[kSections][kVecs], z1[kSections][kVecs];
    const double *first = buf + (backward ? (T - 1) * kLanes : 0);
    for (std::size_t v = 0; v < kVecs; ++v) {
        vd x0;
        std::memcpy(&x0, first + v * kWidth, sizeof x0);
        for (std::size_t s = 0; s < kSections; ++s) {
            z0[s][v] = c.zi0[s] * x0;
            z1[s][v] = c.zi1[s] * x0;
        }
    }
    const double B0 = c.B0, B1 = c.B1;
    for (std::size_t k = 0; k < T; ++k) {
        double *p = buf + (backward ? T - 1 - k : k) * kLanes;
        for (std::size_t v = 0; v < kVecs; ++v) {
            vd x;
            std::memcpy(&x, p + v * kWidth, sizeof x);
            {
                const vd bx = B0 * x;
                const vd y = bx + z0[0][v];
                z0[0][v] = B1 * x + z1[0][v] - c.A1[0] * y;
                z1[0][v] = bx - c.A2[0] * y;
                x = y;
            }
            for (std::size_t s = 1; s < kSections; ++s) {
                const vd y = x + z0[s][v];
                z0[s][v] = (x + x) + z1[s][v] - c.A1[s] * y;
                z1[s][v] = x - c.A2[s] * y;
                x = y;
            }
            std::memcpy(p + v * kWidth, &x, sizeof x);
        }
    }
}

void decimate_block(const decimation_job &job, const kernel_coefs &c, std::size_t r0, double *buf) {
    const std::size_t n = job.n, pad = decimate_padlen, T = n + 2 * pad;
    for (std::size_t l = 0; l < kLanes; ++l) {
        const int8_t *x = job.data->row(r0 + l);
        double *b = buf + l;
        const double first2 = 2.0 * static_cast<double>(x[0]);
        const double last2 = 2.0 * static_cast<double>(x[n - 1]);
        for (std::size_t k = 0; k < pad; ++k) b[k * kLanes] = first2 - static_cast<double>(x[pad - k]);
        for (std::size_t j = 0; j < n; ++j) b[(pad + j) * kLanes] = static_cast<double>(x[j]);
        for (std::size_t k = 0; k < pad; ++k) b[(pad + n + k) * kLanes] = last2 - static_cast<double>(x[n - 2 - k]);
    }
    cascade_pass(buf, T, c, false);
    cascade_pass(buf, T, c, true);
    for (std::size_t l = 0; l < kLanes; ++l) {
        int8_t *dst = job.out->row(r0 + l);
        const double *b = buf + l;
        for (std::size_t k = 0; k < job.new_len; ++k) dst[k] = decimated_to_int8(b[(pad + k * job.q) * kLanes]);
    }
}

}  // namespace

void decimate_rows(const decimation_job &job) {
    const std::size_t rows = job.rows;
    if (rows == 0) return;
    if (job.q < 2) {
        for_rows(rows, serial_rows, [&](std::size_t i) { decimate_row(job, i); });
        return;
    }
    const std::vector<sos_section> S = decimation_filter(job.q);
    std::size_t blocked_rows = 0;
    if (blocked_form(S) && rows >= kLanes) {
        kernel_coefs c{};
        const std::vector<double> zi = steady_state(S);
        const norm_section c0 = normalised(S[0]);
        c.B0 = c0.B0;
        c.B1 = c0.B1;
        for (std::size_t s = 0; s < kSections; ++s) {
            const norm_section cs = normalised(S[s]);
            c.A1[s] = cs.A1;
            c.A2[s] = cs.A2;
            c.zi0[s] = zi[2 * s];
            c.zi1[s] = zi[2 * s + 1];
        }
        const std::size_t blocks = rows / kLanes;
        blocked_rows = blocks * kLanes;
        const std::size_t T = job.n + 2 * decimate_padlen;
        // Scratch for every thread that may run, allocated up front so that
        // nothing inside the parallel loop can throw.
        std::size_t threads = loop_threads(rows, serial_rows);
        if (T > max_elements<double>() / kLanes) throw std::bad_alloc();
        // Very long A-scans: fewer threads rather than scratch far beyond
        // the size of the samples themselves.
        constexpr std::size_t scratch_limit = std::size_t(512) << 20;
        const std::size_t per_thread = T * kLanes * sizeof(double);
        threads = std::max<std::size_t>(1, std::min(threads, scratch_limit / per_thread));
        std::unique_ptr<double[]> scratch(new double[threads * T * kLanes]);
        for_blocks(blocks, threads, [&](std::size_t t, std::size_t lo, std::size_t hi) {
            double *mine = scratch.get() + t * T * kLanes;
            for (std::size_t b = lo; b < hi; ++b) decimate_block(job, c, b * kLanes, mine);
        });
    }
    // The rows that do not fill a block take the scalar path on this thread.
    for (std::size_t i = blocked_rows; i < rows; ++i) decimate_row(job, i);
}

// ---------------------------------------------------------------------------
// Butterworth filters.

void check_nonempty_rows(uint64_t cols) {
    if (cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

ba_coeffs bilinear_zpk_to_ba(std::vector<std::complex<double>> poles, bool unit_zeros, double scale, double fs2,
                             std::complex<double> z0) {
    using cd = std::complex<double>;
    std::vector<cd> zp(poles.size());
    for (std::size_t k = 0; k < poles.size(); ++k) {
        poles[k] = cd(scale * poles[k].real(), scale * poles[k].imag());
        zp[k] = (cd(fs2, 0.0) + poles[k]) / (cd(fs2, 0.0) - poles[k]);
    }
    std::vector<cd> zeros;
    if (unit_zeros) zeros.assign(3, cd(1.0, 0.0));
    zeros.insert(zeros.end(), 3, cd(-1.0, 0.0));

    cd gz(1.0, 0.0), gp(1.0, 0.0);
    for (const cd &z : zeros) gz = gz * (z0 - z);
    for (const cd &p : zp) gp = gp * (z0 - p);
    const cd ratio = gp / gz;
    const double k = std::sqrt(ratio.real() * ratio.real() + ratio.imag() * ratio.imag());

    ba_coeffs c{poly_from_roots(zeros), poly_from_roots(zp)};
    for (double &v : c.b) v *= k;
    const double inv = 1.0 / c.a[0];
    for (double &v : c.a) v *= inv;
    for (double &v : c.b) v *= inv;
    return c;
}

namespace {

// Poles of the third-order analog prototype, in their fixed order.
std::vector<std::complex<double>> butter3_prototype() {
    std::vector<std::complex<double>> p(3);
    p[0] = std::complex<double>(-0.4999999999999998, 0.8660254037844387);
    for (int k = 1; k < 3; ++k) {
        const double theta = static_cast<double>(2 * k + 1) * 0.5235987755982988 + 1.5707963267948966;
        p[k] = std::complex<double>(std::cos(theta), std::sin(theta));
    }
    return p;
}

constexpr double kPi = 3.141592653589793;

}  // namespace

namespace {

bool finite_design(const ba_coeffs &c) {
    for (double v : c.b)
        if (!std::isfinite(v)) return false;
    for (double v : c.a)
        if (!std::isfinite(v)) return false;
    return true;
}

// `sound` tells whether a design came out of arithmetic that stayed in the
// normal range: only then is it the design of the frequency ratios alone,
// whatever the unit. 2 fs overflows near the top of the double range, and
// the squared centre frequency overflows from rates of about 1e154 up, or
// sinks into the subnormals, where its digits go, from about 1e-154 down.
ba_coeffs lowpass_in_units(double cutoff, double fs, bool &sound) {
    const double W = 2.0 * fs * std::tan(kPi * cutoff / fs);
    sound = std::isnormal(2.0 * fs) && std::isnormal(W);
    return bilinear_zpk_to_ba(butter3_prototype(), false, W, 2.0 * fs, std::complex<double>(1.0, 0.0));
}

ba_coeffs bandpass_in_units(double lo, double hi, double fs, bool &sound) {
    using cd = std::complex<double>;
    const double wl = 2.0 * fs * std::tan(kPi * lo / fs);
    const double wh = 2.0 * fs * std::tan(kPi * hi / fs);
    const double bw = wh - wl;
    const double w02 = wl * wh;
    sound = std::isnormal(2.0 * fs) && std::isnormal(wl) && std::isnormal(wh) && std::isnormal(w02) &&
            std::isnormal(4.0 * w02) && (bw == 0.0 || (std::isnormal(bw) && std::isnormal(bw * bw)));
    std::vector<cd> poles;
    poles.reserve(6);
    for (const cd &p : butter3_prototype()) {
        const cd bp(bw * p.real(), bw * p.imag());
        const cd s = std::sqrt(bp * bp - cd(4.0 * w02, 0.0));
        poles.push_back((bp + s) / 2.0);
        poles.push_back((bp - s) / 2.0);
    }
    const double phi = std::atan2(std::sqrt(w02), 2.0 * fs);
    const cd z0(std::cos(2.0 * phi), std::sin(2.0 * phi));
    return bilinear_zpk_to_ba(std::move(poles), true, 1.0, 2.0 * fs, z0);
}

}  // namespace

// Designs are made in the caller's unit whenever that arithmetic stays in
// the normal range, so that results in ordinary units do not change by a
// bit; otherwise again with fs brought into [1, 2) by a power of two and
// every other frequency by the same one. That division is exact (short of a
// cutoff that leaves the double range, whose ratio to fs had no double
// either), so the ratios, all the design depends on, are kept. A design
// whose ratios lie beyond what double arithmetic resolves (its coefficients
// are still not finite) is refused like a cutoff out of range.
ba_coeffs butter_lowpass_design(double cutoff, double fs) {
    static const char *const msg = "butter_lowpass: cutoff must be in (0, fs/2)";
    // A NaN or infinite rate would pass the range test (or make it pass) and
    // design a filter of NaN coefficients.
    if (!(cutoff > 0.0 && cutoff < 0.5 * fs) || !std::isfinite(fs)) throw std::invalid_argument(msg);
    bool sound = false;
    ba_coeffs c = lowpass_in_units(cutoff, fs, sound);
    if (sound && finite_design(c)) return c;
    const int e = std::ilogb(fs);
    c = lowpass_in_units(std::ldexp(cutoff, -e), std::ldexp(fs, -e), sound);
    if (!finite_design(c)) throw std::invalid_argument(msg);
    return c;
}

ba_coeffs butter_bandpass_design(double lo, double hi, double fs) {
    static const char *const msg = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";
    if (!(lo > 0.0 && lo < hi && hi < 0.5 * fs) || !std::isfinite(fs)) throw std::invalid_argument(msg);
    bool sound = false;
    ba_coeffs c = bandpass_in_units(lo, hi, fs, sound);
    if (sound && finite_design(c)) return c;
    const int e = std::ilogb(fs);
    c = bandpass_in_units(std::ldexp(lo, -e), std::ldexp(hi, -e), std::ldexp(fs, -e), sound);
    if (!finite_design(c)) throw std::invalid_argument(msg);
    return c;
}

std::vector<double> lfilter(const std::vector<double> &b, const std::vector<double> &a, const std::vector<double> &x) {
    const std::size_t K = std::max(b.size(), a.size()) - 1;
    std::vector<double> z(K, 0.0), y(x.size());
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double xt = x[t];
        const double yt = b[0] * xt + z[0];
        for (std::size_t j = 1; j < K; ++j) z[j - 1] = b[j] * xt + z[j] - a[j] * yt;
        z[K - 1] = b[K] * xt - a[K] * yt;
        y[t] = yt;
    }
    return y;
}

// Row filtering. Rows are taken eight at a time, interleaved sample by sample
// into a small buffer (one SIMD lane per row), in chunks of columns that carry
// the state over. Every lane performs exactly the operations of lfilter in
// the same order, and the rows that do not fill a group take the scalar path,
// so a row's result does not depend on its neighbours or the thread count.
namespace {

constexpr std::size_t iir_lanes = 8;
constexpr std::size_t iir_chunk = 256;
typedef double iir_vec __attribute__((vector_size(iir_lanes * sizeof(double))));

// A filtered sample stored as float. The lanes may propagate another NaN
// (sign or payload) than the scalar path, so NaN is stored in one form.
inline float iir_stored(double v) { return v != v ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v); }

template <std::size_t K>
struct iir_coefs {
    double b[K + 1];
    double a[K + 1];
};

template <std::size_t K>
iir_coefs<K> coefs_of(const ba_coeffs &c) {
    iir_coefs<K> r{};
    for (std::size_t j = 0; j <= K; ++j) {
        r.b[j] = c.b[j];
        r.a[j] = c.a[j];
    }
    return r;
}

template <std::size_t K>
void iir_row(const iir_coefs<K> &c, const float *x, float *y, std::size_t n) {
    double z[K] = {};
    for (std::size_t t = 0; t < n; ++t) {
        const double xt = static_cast<double>(x[t]);
        const double yt = c.b[0] * xt + z[0];
        for (std::size_t j = 1; j < K; ++j) z[j - 1] = c.b[j] * xt + z[j] - c.a[j] * yt;
        z[K - 1] = c.b[K] * xt - c.a[K] * yt;
        y[t] = iir_stored(yt);
    }
}

template <std::size_t K>
__attribute__((always_inline)) inline void iir_group_body(const iir_coefs<K> &c, const float *const *in,
                                                          float *const *out, std::size_t n, double *buf) {
    iir_vec z[K];
    for (std::size_t j = 0; j < K; ++j) z[j] = iir_vec{};
    for (std::size_t c0 = 0; c0 < n; c0 += iir_chunk) {
        const std::size_t len = std::min(iir_chunk, n - c0);
        for (std::size_t l = 0; l < iir_lanes; ++l) {
            const float *x = in[l] + c0;
            for (std::size_t t = 0; t < len; ++t) buf[t * iir_lanes + l] = static_cast<double>(x[t]);
        }
        for (std::size_t t = 0; t < len; ++t) {
            iir_vec xt;
            std::memcpy(&xt, buf + t * iir_lanes, sizeof xt);
            const iir_vec yt = c.b[0] * xt + z[0];
            for (std::size_t j = 1; j < K; ++j) z[j - 1] = c.b[j] * xt + z[j] - c.a[j] * yt;
            z[K - 1] = c.b[K] * xt - c.a[K] * yt;
            std::memcpy(buf + t * iir_lanes, &yt, sizeof yt);
        }
        for (std::size_t l = 0; l < iir_lanes; ++l) {
            float *y = out[l] + c0;
            for (std::size_t t = 0; t < len; ++t) y[t] = iir_stored(buf[t * iir_lanes + l]);
        }
    }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void iir_group3(const iir_coefs<3> &c,
                                                                             const float *const *in, float *const *out,
                                                                             std::size_t n, double *buf) {
    iir_group_body<3>(c, in, out, n, buf);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void iir_group6(const iir_coefs<6> &c,
                                                                             const float *const *in, float *const *out,
                                                                             std::size_t n, double *buf) {
    iir_group_body<6>(c, in, out, n, buf);
}

template <std::size_t K>
void iir_group(const iir_coefs<K> &c, const float *const *in, float *const *out, std::size_t n, double *buf) {
    if constexpr (K == 3)
        iir_group3(c, in, out, n, buf);
    else
        iir_group6(c, in, out, n, buf);
}

template <std::size_t K>
array2d<float> filter_rows(const array2d<float> &x, const ba_coeffs &design) {
    const iir_coefs<K> c = coefs_of<K>(design);
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    const std::size_t n = x.cols;
    for_blocks(x.rows, loop_threads(x.rows, serial_rows), [&](std::size_t, std::size_t lo, std::size_t hi) {
        std::size_t i = lo;
        if (hi - lo >= iir_lanes) {
            std::vector<double> buf(iir_chunk * iir_lanes);
            const float *in[iir_lanes];
            float *dst[iir_lanes];
            for (; i + iir_lanes <= hi; i += iir_lanes) {
                for (std::size_t l = 0; l < iir_lanes; ++l) {
                    in[l] = x.row(i + l);
                    dst[l] = out.row(i + l);
                }
                iir_group<K>(c, in, dst, n, buf.data());
            }
        }
        for (; i < hi; ++i) iir_row<K>(c, x.row(i), out.row(i), n);
    });
    return out;
}

}  // namespace

array2d<float> butter_lowpass(const array2d<float> &x, double cutoff, double fs) {
    check_nonempty_rows(x.cols);
    const ba_coeffs design = butter_lowpass_design(cutoff, fs);
    return filter_rows<3>(x, design);
}

array2d<float> butter_bandpass(const array2d<float> &x, double lo, double hi, double fs) {
    check_nonempty_rows(x.cols);
    const ba_coeffs design = butter_bandpass_design(lo, hi, fs);
    return filter_rows<6>(x, design);
}

}  // namespace duroviz

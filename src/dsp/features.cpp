/*
 * Computes one double per matrix row for kurtosis and four spectral features, plus an evenly
 * spaced time axis and the magnitude spectrum of one signal. Each row feature sizes its output to
 * the row count and deals with a zero-column matrix first. It then hands the rows to
 * for_row_groups, whose callback receives G row pointers starting at row i and fills out[i] up to
 * out[i + G - 1]. Inside a callback the loops keep G accumulators and walk the columns in the
 * outer loop, so each row still adds its samples in index order. The kernels that take logarithms
 * fill a scratch vector made by the factory, then run ln_array over it.
 */
#include "dsp/features.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "core/parallel.hpp"
#include "dsp/row_groups.hpp"
#include "dsp/spectral.hpp"

namespace duroviz {

namespace {

// y[i] = ln(x[i]).
void ln_array(const double *x, double *y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::log(x[i]);
}

// Empty scratch for the kernels that need no buffer; their factory returns one.
struct no_scratch {};

}  // namespace

std::vector<double> kurt(const array2d<float> &data) {
    const std::size_t n = data.cols;
    std::vector<double> out(data.rows, 0.0);
    if (n == 0) {
        // With no samples there is neither a mean nor a spread, so every row gets NaN.
        for (double &v : out) v = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    const double inv = 1.0 / static_cast<double>(n);
    for_row_groups(
        data, serial_rows, [] { return no_scratch{}; },
        [&]<std::size_t G>(const float *const *x, std::size_t i, no_scratch &) {
            double sum[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) sum[r] += static_cast<double>(x[r][k]);
            // Divided, not multiplied by 1/n: a constant row must give back
            // its constant, and so no spread at all.
            double mean[G], s2[G] = {}, s4[G] = {};
            for (std::size_t r = 0; r < G; ++r) mean[r] = sum[r] / static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) {
                    const double d = static_cast<double>(x[r][k]) - mean[r];
                    const double q = d * d;
                    s2[r] += q;
                    // The fourth-power sum accumulates through fma, so q * q is not rounded before
                    // it is added.
                    s4[r] = std::fma(q, q, s4[r]);
                }
            for (std::size_t r = 0; r < G; ++r) {
                const double m2 = s2[r] * inv;
                // This is m4 / m2^2 with m4 = s4 / n folded into one division. For example, row
                // [0, 2] has mean 1 and s2 = s4 = 2, so m2 = 1 and the result is 2 / (1 * 2) = 1.
                out[i + r] =
                    m2 == 0.0 ? std::numeric_limits<double>::quiet_NaN() : s4[r] / ((m2 * m2) * static_cast<double>(n));
            }
        });
    return out;
}

std::vector<double> spectral_flatness(const array2d<float> &psd) {
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    // With no bins, every row stays 0.
    if (n == 0) return out;
    const double inv = 1.0 / static_cast<double>(n);
    for_row_groups(
        psd, serial_rows, [&] { return std::vector<double>(2 * row_group * n); },
        [&]<std::size_t G>(const float *const *P, std::size_t i, std::vector<double> &s) {
            // The scratch holds the offset values for G rows followed by their logarithms; it is
            // sized for row_group rows, which bounds G.
            double *v = s.data(), *lv = s.data() + G * n;
            for (std::size_t r = 0; r < G; ++r)
                for (std::size_t k = 0; k < n; ++k) v[r * n + k] = static_cast<double>(P[r][k]) + 1e-10;
            // One log pass covers all G * n offset values; the offset keeps a zero bin from giving
            // ln 0 = -inf.
            ln_array(v, lv, G * n);
            double L[G] = {}, S[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) {
                    L[r] += lv[r * n + k];
                    S[r] += static_cast<double>(P[r][k]);
                }
            for (std::size_t r = 0; r < G; ++r) {
                // The arithmetic mean uses the raw values. For example, row [1, 4] gives exp(ln 4
                // / 2) ≈ 2 over 2.5, about 0.8; a zero mean leaves 0.
                const double mean = S[r] * inv;
                if (mean != 0.0) out[i + r] = std::exp(L[r] * inv) / mean;
            }
        });
    return out;
}

std::vector<double> spectral_entropy(const array2d<float> &psd, double base) {
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    // Turns natural-log entropy into units of base; base 2 gives bits.
    const double factor = 1.0 / std::log(base);
    for_row_groups(
        psd, serial_rows, [&] { return std::vector<double>(2 * row_group * n); },
        [&]<std::size_t G>(const float *const *P, std::size_t i, std::vector<double> &s) {
            double S[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) S[r] += static_cast<double>(P[r][k]);
            double *p = s.data(), *lp = s.data() + G * n;
            for (std::size_t r = 0; r < G; ++r) {
                // A silent row gets all-zero shares, so no term passes pk > 0 and the row keeps
                // its 0.
                const double inv = S[r] == 0.0 ? 0.0 : 1.0 / S[r];
                for (std::size_t k = 0; k < n; ++k) p[r * n + k] = static_cast<double>(P[r][k]) * inv;
            }
            ln_array(p, lp, G * n);
            // H sums p ln p. For example, row [1, 1] with base 2 has shares 0.5 and H = -ln 2, so
            // the result is -H / ln 2 = 1.
            double H[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) {
                    const double pk = p[r * n + k];
                    // Zero shares are skipped because their ln is -inf, while p ln p tends to 0.
                    if (pk > 0.0) H[r] = std::fma(pk, lp[r * n + k], H[r]);
                }
            // A NaN or infinite bin makes every share NaN or 0, which the
            // rule p > 0 would then drop: the damaged row would pass for a
            // pure tone.
            for (std::size_t r = 0; r < G; ++r) {
                if (!std::isfinite(S[r]))
                    out[i + r] = std::numeric_limits<double>::quiet_NaN();
                else if (S[r] != 0.0)
                    out[i + r] = -(factor * H[r]);
            }
        });
    return out;
}

std::vector<double> spectral_centroid(const std::vector<float> &freqs, const array2d<float> &psd) {
    // The length check runs before the empty test, so a mismatch is refused even when there are
    // zero columns.
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_centroid: freqs/psd length mismatch");
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    const float *f = freqs.data();
    for_row_groups(
        psd, serial_rows, [] { return no_scratch{}; },
        [&]<std::size_t G>(const float *const *P, std::size_t i, no_scratch &) {
            double num[G] = {}, den[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) {
                    // The frequency-power product is formed in float and then widened. For
                    // example, freqs [0, 10] and row [1, 3] give 30 / 4 = 7.5.
                    num[r] += static_cast<double>(f[k] * P[r][k]);
                    den[r] += static_cast<double>(P[r][k]);
                }
            for (std::size_t r = 0; r < G; ++r)
                if (den[r] != 0.0) out[i + r] = num[r] / den[r];
        });
    return out;
}

std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const array2d<float> &psd,
                                          double critical_freq) {
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_energy_ratio: freqs/psd length mismatch");
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    // Returns before building the bin mask when there are no rows or no bins.
    if (n == 0 || psd.rows == 0) return out;
    // Which bins count as "at or above": NaN frequencies (or a NaN critical
    // frequency) fall below.
    std::vector<unsigned char> above(n);
    // The mask is built once and shared by every row group. For example, freqs [1, 2, 3] with
    // critical_freq 2 mark [0, 1, 1], so row [1, 1, 2] gives 3 / 1 = 3.
    for (std::size_t k = 0; k < n; ++k) above[k] = critical_freq <= static_cast<double>(freqs[k]);
    for_row_groups(
        psd, serial_rows, [] { return no_scratch{}; },
        [&]<std::size_t G>(const float *const *P, std::size_t i, no_scratch &) {
            double hi[G] = {}, lo[G] = {};
            for (std::size_t k = 0; k < n; ++k) {
                if (above[k])
                    for (std::size_t r = 0; r < G; ++r) hi[r] += static_cast<double>(P[r][k]);
                else
                    for (std::size_t r = 0; r < G; ++r) lo[r] += static_cast<double>(P[r][k]);
            }
            // A NaN or infinite bin gives NaN, also where no energy lies
            // below the critical frequency (which otherwise gives 0).
            for (std::size_t r = 0; r < G; ++r) {
                if (!std::isfinite(hi[r]) || !std::isfinite(lo[r]))
                    out[i + r] = std::numeric_limits<double>::quiet_NaN();
                else if (lo[r] != 0.0)
                    out[i + r] = hi[r] / lo[r];
            }
        });
    return out;
}

std::vector<double> time_index(double tzero, double delta_t, uint64_t num) {
    // A count the vector could not hold is refused before anything is allocated.
    if (num > max_elements<double>()) throw_vector_length();
    std::vector<double> t(num);
    // One point gives just tzero and zero points an empty axis, so the division by num - 1 = 0 is
    // never reached.
    if (num == 1) t[0] = tzero;
    if (num < 2) return t;
    // For example, tzero 0, delta_t 10 and num 5 give step 2.5 and points 0, 2.5, 5, 7.5, 10; fma
    // adds tzero without first rounding i * step.
    const double step = delta_t / static_cast<double>(num - 1);
    for (uint64_t i = 0; i < num; ++i) t[i] = std::fma(static_cast<double>(i), step, tzero);
    return t;
}

std::pair<std::vector<double>, std::vector<double>> fft_spec(const std::vector<float> &scan, double d) {
    const std::size_t n = scan.size();
    // rfft takes double input, so the float samples are widened into a copy.
    std::vector<double> x(scan.begin(), scan.end());
    std::vector<std::complex<double>> X;
    rfft(x.data(), n, X);
    std::vector<double> mag(X.size()), freqs(X.size());
    // The bin spacing is 1 / (n d); for example, n = 8 and d = 0.5 give 0.25 per bin.
    const double r = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < X.size(); ++k) {
        const double re = X[k].real(), im = X[k].imag();
        // The magnitude is sqrt(re^2 + im^2), with re^2 added through fma.
        mag[k] = std::sqrt(std::fma(re, re, im * im));
        freqs[k] = static_cast<double>(k) * r;
    }
    return {std::move(mag), std::move(freqs)};
}

}  // namespace duroviz

#include "dsp/features.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "core/parallel.hpp"
#include "dsp/spectral.hpp"

namespace duroviz {

std::vector<double> kurt(const array2d<float> &data) {
    const std::size_t n = data.cols;
    std::vector<double> out(data.rows, 0.0);
    for_rows(data.rows, serial_rows, [&](std::size_t i) {
        if (n == 0) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        const float *x = data.row(i);
        const double inv = 1.0 / static_cast<double>(n);
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(x[k]);
        // Divided, not multiplied by 1/n: a constant row must give back its
        // constant, and so no spread at all.
        const double mean = sum / static_cast<double>(n);
        double s2 = 0.0, s4 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double d = static_cast<double>(x[k]) - mean;
            const double q = d * d;
            s2 += q;
            s4 = std::fma(q, q, s4);
        }
        const double m2 = s2 * inv;
        out[i] = m2 == 0.0 ? std::numeric_limits<double>::quiet_NaN() : s4 / ((m2 * m2) * static_cast<double>(n));
    });
    return out;
}

std::vector<double> spectral_flatness(const array2d<float> &psd) {
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    const double inv = 1.0 / static_cast<double>(n);
    for_rows(psd.rows, serial_rows, [&](std::size_t i) {
        const float *P = psd.row(i);
        double L = 0.0, S = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double p = static_cast<double>(P[k]);
            L += std::log(p + 1e-10);
            S += p;
        }
        const double mean = S * inv;
        if (mean != 0.0) out[i] = std::exp(L * inv) / mean;
    });
    return out;
}

std::vector<double> spectral_entropy(const array2d<float> &psd, double base) {
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    const double factor = 1.0 / std::log(base);
    for_rows(psd.rows, serial_rows, [&](std::size_t i) {
        const float *P = psd.row(i);
        double S = 0.0;
        for (std::size_t k = 0; k < n; ++k) S += static_cast<double>(P[k]);
        if (S == 0.0) return;
        const double inv = 1.0 / S;
        double H = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double p = static_cast<double>(P[k]) * inv;
            if (p > 0.0) H = std::fma(p, std::log(p), H);
        }
        out[i] = -(factor * H);
    });
    return out;
}

std::vector<double> spectral_centroid(const std::vector<float> &freqs, const array2d<float> &psd) {
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_centroid: freqs/psd length mismatch");
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    for_rows(psd.rows, serial_rows, [&](std::size_t i) {
        const float *P = psd.row(i);
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            num += static_cast<double>(freqs[k] * P[k]);
            den += static_cast<double>(P[k]);
        }
        if (den != 0.0) out[i] = num / den;
    });
    return out;
}

std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const array2d<float> &psd,
                                          double critical_freq) {
    if (freqs.size() != psd.cols) throw std::invalid_argument("spectral_energy_ratio: freqs/psd length mismatch");
    const std::size_t n = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (n == 0) return out;
    for_rows(psd.rows, serial_rows, [&](std::size_t i) {
        const float *P = psd.row(i);
        double hi = 0.0, lo = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double p = static_cast<double>(P[k]);
            if (critical_freq <= static_cast<double>(freqs[k]))
                hi += p;
            else
                lo += p;
        }
        if (lo != 0.0) out[i] = hi / lo;
    });
    return out;
}

std::vector<double> time_index(double tzero, double delta_t, uint64_t num) {
    if (num > max_elements<double>()) throw_vector_length();
    std::vector<double> t(num);
    if (num == 1) t[0] = tzero;
    if (num < 2) return t;
    const double step = delta_t / static_cast<double>(num - 1);
    for (uint64_t i = 0; i < num; ++i) t[i] = std::fma(static_cast<double>(i), step, tzero);
    return t;
}

std::pair<std::vector<double>, std::vector<double>> fft_spec(const std::vector<float> &scan, double d) {
    const std::size_t n = scan.size();
    std::vector<double> x(scan.begin(), scan.end());
    std::vector<std::complex<double>> X;
    rfft(x.data(), n, X);
    std::vector<double> mag(X.size()), freqs(X.size());
    const double r = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < X.size(); ++k) {
        const double re = X[k].real(), im = X[k].imag();
        mag[k] = std::sqrt(std::fma(re, re, im * im));
        freqs[k] = static_cast<double>(k) * r;
    }
    return {std::move(mag), std::move(freqs)};
}

}  // namespace duroviz

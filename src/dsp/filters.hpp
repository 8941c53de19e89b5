// Filter design and filtering: polynomial expansion of roots, third-order
// Butterworth low-pass and band-pass filtering of signal matrices, the
// Chebyshev type I anti-aliasing decimation of int8 sample rows, and its
// building blocks (second-order sections, cascade filtering, zero-phase
// decimation).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.hpp"

namespace duroviz {

// Real parts of the coefficients of prod (z - r), highest power first; the
// product is formed in complex double arithmetic in the order of the roots.
// No roots give [1].
std::vector<double> poly_from_roots(const std::vector<std::complex<double>> &roots);

// --- Butterworth filters ---------------------------------------------------

// The empty-signal check of the filters: cols == 0 throws
// std::invalid_argument "preprocessing: empty signal rows". A matrix with no
// rows but some columns passes.
void check_nonempty_rows(uint64_t cols);

// A transfer function: coefficients of polynomials in z, highest power
// first (b[k] and a[k] multiply the input and output delayed by k samples),
// a[0] = 1.
struct ba_coeffs {
    std::vector<double> b;
    std::vector<double> a;
};

// Bilinear transform of analog poles (each scaled by `scale` first) at the
// rate fs2 = 2 fs, with three zeros at -1, or, with unit_zeros, three at +1
// followed by three at -1; the gain makes |H(z0)| = 1.
ba_coeffs bilinear_zpk_to_ba(std::vector<std::complex<double>> poles, bool unit_zeros, double scale, double fs2,
                             std::complex<double> z0);

// Third-order Butterworth designs, unit gain at zero frequency (low-pass) or
// at the centre frequency (band-pass). Frequencies in any one unit, from the
// subnormals to the top of the double range: the coefficients are always
// finite. Refused with std::invalid_argument: "butter_lowpass: cutoff must
// be in (0, fs/2)" and "butter_bandpass: cutoffs must satisfy 0 < lo < hi <
// fs/2" (also for NaN frequencies, a non-finite fs, and ratios to fs too
// small for the bilinear transform in double to tell the poles from z = 1).
ba_coeffs butter_lowpass_design(double cutoff, double fs);
ba_coeffs butter_bandpass_design(double lo, double hi, double fs);

// One causal pass of (b, a) over x from a zero state (transposed direct form
// II); b and a of equal length >= 2, a[0] taken as 1.
std::vector<double> lfilter(const std::vector<double> &b, const std::vector<double> &a, const std::vector<double> &x);

// Every row filtered once, causally, in double, stored as float. The empty
// signal check runs first, then the design's checks. The result is a new
// matrix of the same shape.
array2d<float> butter_lowpass(const array2d<float> &x, double cutoff, double fs);
array2d<float> butter_bandpass(const array2d<float> &x, double lo, double hi, double fs);

// One second-order section: numerator b0 b1 b2, denominator a0 a1 a2, each
// highest power of z first.
struct sos_section {
    double b0, b1, b2, a0, a1, a2;
};

// Digital Chebyshev type I low-pass of an even order as second-order
// sections, the pole pair nearest the real axis first and carrying the whole
// gain; the response at z = 1 is the bottom of the ripple band. Order <= 0,
// an odd order or wn outside (0, 1): std::invalid_argument
// "cheby1_sos: invalid order or wn".
std::vector<sos_section> cheby1_sos(int order, double ripple_db, double wn);

// Cascade of the sections over x (transposed direct form II). `state` holds
// two values per section: read as the initial state, overwritten with the
// final one.
std::vector<double> sosfilt(const std::vector<sos_section> &sections, const std::vector<double> &x,
                            std::vector<double> &state);

// The sections that decimation by q uses: order 8, ripple 0.05 dB, cut-off
// 0.8 / q of the Nyquist frequency (q >= 2).
std::vector<sos_section> decimation_filter(uint64_t q);

// Edge padding of the zero-phase filtering with the decimation filter.
inline constexpr std::size_t decimate_padlen = 27;

// Zero-phase (forward and backward) filtering of x with odd extension at both
// ends and steady-state initial conditions, then every q-th sample from 0 on:
// ceil(n / q) values. n <= 27: std::invalid_argument
// "decimate: input too short".
std::vector<double> decimate(const std::vector<double> &x, uint64_t q);

// What the scan's downsampling hands to the row loop.
struct decimation_job {
    uint64_t q;                   // factor, >= 1
    const array2d<int8_t> *data;  // samples, only read
    uint64_t new_len;             // scanlen / q
    uint64_t n;                   // q * new_len leading samples used per row
    uint64_t rows;                // rows of data
    array2d<int8_t> *out;         // rows x new_len, written row by row
};

// Stored value of a filtered sample: clamped to -128..127, truncated toward
// zero; NaN becomes -128.
inline int8_t decimated_to_int8(double v) noexcept {
    if (v >= -128.0) return v > 127.0 ? int8_t{127} : static_cast<int8_t>(static_cast<int>(v));
    return int8_t{-128};
}

// Fills output row i of the job (scalar reference path). Never throws for a
// job whose n exceeds the pad length when q >= 2, except std::bad_alloc.
void decimate_row(const decimation_job &job, std::size_t i);

// Every row of the job, in a parallel row loop (one thread for at most 8
// rows). The caller has made sure that n > 27 when q >= 2 and rows > 0, and
// that every row of `data` has at least n samples. Rows are filtered in
// blocks that perform, lane by lane, the same operations as decimate_row, so
// the result does not depend on the blocking or the thread count. Does not
// throw except for std::bad_alloc before the loop.
void decimate_rows(const decimation_job &job);

}  // namespace duroviz

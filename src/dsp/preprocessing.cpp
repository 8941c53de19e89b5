#include "dsp/preprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "dsp/pocketfft.hpp"
#include "dsp/row_groups.hpp"

namespace duroviz {

namespace {

// A double result stored as float. Lanes of a SIMD path may propagate a
// different NaN (sign or payload) than the scalar path for the same row, so
// NaN is stored in one form.
inline float stored(double v) { return v != v ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v); }

// An exact copy of the input as a new owning matrix (on the calling thread).
array2d<float> copy_of(const array2d<float> &x) {
    array2d<float> out;
    out.rows = x.rows;
    out.cols = x.cols;
    if (x.size()) out.data = buffer<float>(x.base(), x.size());
    return out;
}

// ---------------------------------------------------------------------------
// Savitzky-Golay.
//
// The least-squares fit of degree p to a window of w samples is the
// orthogonal projection onto the polynomials of degree <= p sampled at the
// window's points. An orthonormal basis of that space is built by
// Gram-Schmidt on x * q_(k-1) over centred, scaled offsets (re-orthogonalised
// once), which stays accurate where the normal equations of the plain powers
// lose every digit. The interior weights are the projection's row at the
// window's centre; an edge value is the fitted polynomial at that position,
// i.e. sum_k <q_k, y> q_k(t).
struct savgol_design {
    std::size_t w = 0, half = 0, m = 0;  // m = p + 1 basis vectors
    std::vector<double> q;               // m x w, q[k * w + j]
    std::vector<double> h;               // interior weights, h[j]
};

savgol_design design_savgol(std::size_t w, std::size_t p) {
    savgol_design d;
    d.w = w;
    d.half = w / 2;
    d.m = p + 1;
    d.q.assign(d.m * w, 0.0);
    const double scale = static_cast<double>(std::max<std::size_t>({d.half, w - 1 - d.half, 1}));
    std::vector<double> u(w), v(w);
    for (std::size_t j = 0; j < w; ++j) u[j] = (static_cast<double>(j) - static_cast<double>(d.half)) / scale;
    const double q0 = 1.0 / std::sqrt(static_cast<double>(w));
    for (std::size_t j = 0; j < w; ++j) d.q[j] = q0;
    for (std::size_t k = 1; k < d.m; ++k) {
        const double *prev = &d.q[(k - 1) * w];
        for (std::size_t j = 0; j < w; ++j) v[j] = u[j] * prev[j];
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < k; ++i) {
                const double *qi = &d.q[i * w];
                double dot = 0.0;
                for (std::size_t j = 0; j < w; ++j) dot += qi[j] * v[j];
                for (std::size_t j = 0; j < w; ++j) v[j] -= dot * qi[j];
            }
        }
        double nn = 0.0;
        for (std::size_t j = 0; j < w; ++j) nn += v[j] * v[j];
        const double norm = std::sqrt(nn);
        if (!(norm > 0.0) || !std::isfinite(norm)) throw std::runtime_error("solve_linear: singular system");
        double *qk = &d.q[k * w];
        for (std::size_t j = 0; j < w; ++j) qk[j] = v[j] / norm;
    }
    d.h.assign(w, 0.0);
    for (std::size_t k = 0; k < d.m; ++k) {
        const double *qk = &d.q[k * w];
        const double c = qk[d.half];
        for (std::size_t j = 0; j < w; ++j) d.h[j] += c * qk[j];
    }
    return d;
}

struct savgol_scratch {
    std::vector<double> xd, acc, coef;
};

// Fitted values at window offsets [a, b) of the window `win` (w samples),
// written to out[0 .. b - a).
void savgol_edge(const savgol_design &d, const double *win, std::size_t a, std::size_t b, float *out,
                 std::vector<double> &coef) {
    for (std::size_t k = 0; k < d.m; ++k) {
        const double *qk = &d.q[k * d.w];
        double c = 0.0;
        for (std::size_t j = 0; j < d.w; ++j) c += qk[j] * win[j];
        coef[k] = c;
    }
    for (std::size_t t = a; t < b; ++t) {
        double v = 0.0;
        for (std::size_t k = 0; k < d.m; ++k) v += coef[k] * d.q[k * d.w + t];
        out[t - a] = static_cast<float>(v);
    }
}

typedef double d8 __attribute__((vector_size(8 * sizeof(double))));

// acc[i] = h[0] x[i] + h[1] x[i + 1] + ... in j order, eight positions at a
// time in registers (the same sums, lane by lane), the rest one by one.
__attribute__((target_clones("avx512f", "avx2", "default"))) void correlate_interior(const double *xd,
                                                                                     std::size_t count, const double *h,
                                                                                     std::size_t w, double *acc) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        d8 v, a;
        std::memcpy(&v, xd + i, sizeof v);
        a = h[0] * v;
        for (std::size_t j = 1; j < w; ++j) {
            std::memcpy(&v, xd + i + j, sizeof v);
            a += h[j] * v;
        }
        std::memcpy(acc + i, &a, sizeof a);
    }
    for (; i < count; ++i) {
        double a = h[0] * xd[i];
        for (std::size_t j = 1; j < w; ++j) a += h[j] * xd[i + j];
        acc[i] = a;
    }
}

// ---------------------------------------------------------------------------
// Median filter.

// A strict weak order in which NaN sorts after every number, so that the
// selection stays well defined on rows with NaN.
inline bool nan_last_less(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Kernels wider than 2n - 1 (n >= 2): the reflections about the first and
// last sample repeat with period T = 2n - 2, in which the end samples appear
// once and every other sample twice. A window of K = q T + r positions thus
// holds q full periods plus r consecutive positions, and its median is found
// from those counts over the row's sorted samples: time and memory do not
// grow with K, and nothing outside the row is read.
void medfilt_long(const array2d<float> &x, std::size_t K, array2d<float> &out) {
    const std::size_t n = x.cols, h = K / 2, T = 2 * n - 2;
    const std::size_t q = K / T, r = K % T;
    struct scratch {
        std::vector<std::size_t> order;
        std::vector<uint64_t> count;
    };
    for_rows_with(
        x.rows, serial_rows,
        [&] {
            return scratch{std::vector<std::size_t>(n), std::vector<uint64_t>(n)};
        },
        [&](scratch &s, std::size_t i) {
            const float *y = x.row(i);
            float *o = out.row(i);
            for (std::size_t k = 0; k < n; ++k) s.order[k] = k;
            std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) {
                return nan_last_less(y[a], y[b]) || (!nan_last_less(y[b], y[a]) && a < b);
            });
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t k = 0; k < n; ++k) s.count[k] = q * (k == 0 || k == n - 1 ? 1 : 2);
                // The window starts at position j - h, that is at (j - h) mod T.
                std::size_t p = (T - (h - j) % T) % T;
                for (std::size_t t = 0; t < r; ++t) {
                    ++s.count[p < n ? p : T - p];
                    if (++p == T) p = 0;
                }
                uint64_t seen = 0;
                for (std::size_t k : s.order) {
                    seen += s.count[k];
                    if (seen > h) {
                        o[j] = y[k];
                        break;
                    }
                }
            }
        });
}

struct medfilt_scratch {
    std::vector<float> ext, win;
};

__attribute__((target_clones("avx512f", "avx2", "default"))) void median3(const float *e, std::size_t n, float *out) {
    for (std::size_t j = 0; j < n; ++j) {
        const float a = e[j], b = e[j + 1], c = e[j + 2];
        const float lo = a < b ? a : b, hi = a < b ? b : a;
        const float m = hi < c ? hi : c;
        out[j] = lo < m ? m : lo;
    }
}

// ---------------------------------------------------------------------------
// Normalisation helpers. NaN samples are ignored by the extrema (IEEE minNum
// and maxNum); the extremum of the remaining values does not depend on the
// order in which they are met, so the loops run in eight lanes.
typedef float f8 __attribute__((vector_size(8 * sizeof(float))));

__attribute__((target_clones("avx512f", "avx2", "default"))) float max_abs(const float *y, std::size_t n) {
    f8 m = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        f8 v;
        std::memcpy(&v, y + k, sizeof v);
        v = v < 0.0f ? -v : v;
        m = v > m ? v : m;
    }
    float r = 0.0f;
    for (int l = 0; l < 8; ++l) r = m[l] > r ? m[l] : r;
    for (; k < n; ++k) {
        const float v = std::fabs(y[k]);
        if (v > r) r = v;
    }
    return r;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void min_max(const float *y, std::size_t n, float &lo,
                                                                          float &hi) {
    float l0 = y[0], h0 = y[0];
    std::size_t k = 1;
    if (n >= 9) {
        f8 vl, vh;
        std::memcpy(&vl, y + 1, sizeof vl);
        vh = vl;
        for (k = 9; k + 8 <= n; k += 8) {
            f8 v;
            std::memcpy(&v, y + k, sizeof v);
            vl = (v < vl) | (vl != vl) ? v : vl;
            vh = (v > vh) | (vh != vh) ? v : vh;
        }
        for (int l = 0; l < 8; ++l) {
            if (vl[l] < l0 || l0 != l0) l0 = vl[l];
            if (vh[l] > h0 || h0 != h0) h0 = vh[l];
        }
    }
    for (; k < n; ++k) {
        const float v = y[k];
        if (v < l0 || l0 != l0) l0 = v;
        if (v > h0 || h0 != h0) h0 = v;
    }
    lo = l0;
    hi = h0;
}

enum class norm_mode { max, zscore, minmax };

}  // namespace

// ---------------------------------------------------------------------------

array2d<float> savgol(const array2d<float> &x, uint64_t window_length, uint64_t polyorder) {
    if (window_length > x.cols)
        throw std::invalid_argument("If mode is 'interp', window_length must be less than or equal to the size of x.");
    if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");
    // The design grows with the window, which may be as long as the rows:
    // a matrix without rows needs none.
    if (x.rows == 0) return copy_of(x);
    const savgol_design d = design_savgol(window_length, polyorder);
    const std::size_t n = x.cols, w = d.w, half = d.half;
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    for_rows_with(
        x.rows, serial_batches,
        [&] {
            savgol_scratch s;
            s.xd.resize(n);
            s.acc.resize(n);
            s.coef.resize(d.m);
            return s;
        },
        [&](savgol_scratch &s, std::size_t i) {
            const float *y = x.row(i);
            float *o = out.row(i);
            for (std::size_t k = 0; k < n; ++k) s.xd[k] = static_cast<double>(y[k]);
            // Interior positions [half, n - half): full windows inside the row.
            const std::size_t count = n - 2 * half;
            correlate_interior(s.xd.data(), count, d.h.data(), w, s.acc.data());
            for (std::size_t k = 0; k < count; ++k) o[half + k] = static_cast<float>(s.acc[k]);
            if (half > 0) {
                savgol_edge(d, s.xd.data(), 0, half, o, s.coef);
                savgol_edge(d, s.xd.data() + (n - w), w - half, w, o + (n - half), s.coef);
            }
        });
    return out;
}

array2d<float> medfilt(const array2d<float> &x, uint64_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    check_nonempty_rows(x.cols);
    if (kernel_size == 1) return copy_of(x);
    const std::size_t n = x.cols, K = kernel_size, h = K / 2;
    if (n == 1) return copy_of(x);  // every window holds the one sample only
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    if (h >= n) {
        medfilt_long(x, K, out);
        return out;
    }
    // K <= 2n - 1: one reflection at each end fills every window.
    const std::size_t len = n + 2 * h;
    for_rows_with(
        x.rows, serial_rows,
        [&] {
            medfilt_scratch s;
            s.ext.resize(len);
            s.win.resize(K);
            return s;
        },
        [&](medfilt_scratch &s, std::size_t i) {
            const float *y = x.row(i);
            float *o = out.row(i);
            bool has_nan = false;
            for (std::size_t k = 0; k < n; ++k) has_nan |= std::isnan(y[k]);
            // ext[m] holds the row at position m - h, mirrored where outside.
            for (std::size_t m = 0; m < h; ++m) s.ext[m] = y[h - m];
            std::memcpy(s.ext.data() + h, y, n * sizeof(float));
            for (std::size_t m = 0; m < h; ++m) s.ext[h + n + m] = y[n - 2 - m];
            if (K == 3 && !has_nan) {
                median3(s.ext.data(), n, o);
                return;
            }
            for (std::size_t j = 0; j < n; ++j) {
                std::copy(s.ext.begin() + static_cast<std::ptrdiff_t>(j),
                          s.ext.begin() + static_cast<std::ptrdiff_t>(j + K), s.win.begin());
                std::nth_element(s.win.begin(), s.win.begin() + static_cast<std::ptrdiff_t>(h), s.win.end(),
                                 nan_last_less);
                o[j] = s.win[h];
            }
        });
    return out;
}

array2d<float> detrend(const array2d<float> &x) {
    const std::size_t n = x.cols;
    // The time axis below has one entry per column: without rows there is
    // nothing to detrend, however long the rows would be.
    if (x.rows == 0) return copy_of(x);
    double tsum = 0.0;
    for (std::size_t k = 0; k < n; ++k) tsum += static_cast<double>(k);
    const double tbar = tsum / static_cast<double>(n);
    std::vector<double> d(n);
    double sxx = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        d[k] = static_cast<double>(k) - tbar;
        sxx += d[k] * d[k];
    }
    if (!(sxx != 0.0)) return copy_of(x);
    const double inv_n = 1.0 / static_cast<double>(n), inv_sxx = 1.0 / sxx;
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    for_row_groups(
        x, serial_rows, [] { return 0; },
        [&]<std::size_t G>(const float *const *y, std::size_t i, int &) {
            double sum[G] = {}, ybar[G], sxy[G] = {};
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) sum[r] += static_cast<double>(y[r][k]);
            for (std::size_t r = 0; r < G; ++r) ybar[r] = sum[r] * inv_n;
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t r = 0; r < G; ++r) sxy[r] += d[k] * (static_cast<double>(y[r][k]) - ybar[r]);
            for (std::size_t r = 0; r < G; ++r) {
                const double sl = sxy[r] * inv_sxx;
                const double shift = tbar * sl - ybar[r];
                float *o = out.row(i + r);
                for (std::size_t k = 0; k < n; ++k)
                    o[k] = static_cast<float>((static_cast<double>(y[r][k]) + shift) - sl * static_cast<double>(k));
            }
        });
    return out;
}

namespace {

// One row of the box filter: out[i] = sum over k of u * y[i - a + k], from 0
// and in k order, terms beyond the row left out. Positions whose window lies
// inside the row are done eight at a time in registers (the same sums, lane
// by lane); the edges one by one.
__attribute__((target_clones("avx512f", "avx2", "default"))) void box_row(const float *y, std::size_t n, std::size_t W,
                                                                          std::size_t a, double u, double *xd,
                                                                          float *o) {
    for (std::size_t k = 0; k < n; ++k) xd[k] = static_cast<double>(y[k]);
    auto one = [&](std::size_t i) {
        double acc = 0.0;
        for (std::size_t k = 0; k < W; ++k) {
            if (i + k < a || i + k - a >= n) continue;
            acc += u * xd[i + k - a];
        }
        o[i] = static_cast<float>(acc);
    };
    // Full windows: a <= i and i - a + W <= n.
    const std::size_t first = std::min(a, n), last = n + a >= W ? std::min(n, n + a - W + 1) : 0;
    std::size_t i = 0;
    for (; i < first; ++i) one(i);
    for (; i + 8 <= last; i += 8) {
        d8 acc = {};
        const double *src = xd + (i - a);
        for (std::size_t k = 0; k < W; ++k) {
            d8 v;
            std::memcpy(&v, src + k, sizeof v);
            acc += u * v;
        }
        for (std::size_t l = 0; l < 8; ++l) o[i + l] = static_cast<float>(acc[l]);
    }
    for (; i < n; ++i) one(i);
}

}  // namespace

array2d<float> moving_average(const array2d<float> &x, uint64_t window) {
    const std::size_t n = x.cols;
    if (n < window) return copy_of(x);
    const std::size_t W = window, a = W == 0 ? 0 : (W - 1) / 2;
    const double u = W == 0 ? 0.0 : 1.0 / static_cast<double>(W);
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    for_rows_with(
        x.rows, serial_rows, [&] { return std::vector<double>(n); },
        [&](std::vector<double> &s, std::size_t i) { box_row(x.row(i), n, W, a, u, s.data(), out.row(i)); });
    return out;
}

array2d<float> normalize(const array2d<float> &x, const std::string &mode) {
    norm_mode m;
    if (mode == "max")
        m = norm_mode::max;
    else if (mode == "zscore")
        m = norm_mode::zscore;
    else if (mode == "minmax")
        m = norm_mode::minmax;
    else
        throw_quoting<std::invalid_argument>("Unknown normalization mode: ", mode);
    const std::size_t n = x.cols;
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    // Rows without samples have nothing to normalise.
    if (n == 0) return out;
    const double dn = static_cast<double>(n);
    for_row_groups(
        x, serial_rows, [] { return 0; },
        [&]<std::size_t G>(const float *const *y, std::size_t i, int &) {
            if (m == norm_mode::zscore) {
                double sum[G] = {}, mu[G], ss[G] = {};
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t r = 0; r < G; ++r) sum[r] += static_cast<double>(y[r][k]);
                // Divided, not multiplied by 1/n: a constant row must give back
                // its constant exactly.
                for (std::size_t r = 0; r < G; ++r) mu[r] = sum[r] / dn;
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t r = 0; r < G; ++r) {
                        const double dv = static_cast<double>(y[r][k]) - mu[r];
                        ss[r] += dv * dv;
                    }
                for (std::size_t r = 0; r < G; ++r) {
                    const double v = ss[r] * (1.0 / dn);
                    const double scale = v == 0.0 ? 1.0 : 1.0 / std::sqrt(v);
                    float *o = out.row(i + r);
                    for (std::size_t k = 0; k < n; ++k)
                        o[k] = static_cast<float>((static_cast<double>(y[r][k]) - mu[r]) * scale);
                }
                return;
            }
            for (std::size_t r = 0; r < G; ++r) {
                const float *yr = y[r];
                float *o = out.row(i + r);
                if (m == norm_mode::max) {
                    const double mx = static_cast<double>(max_abs(yr, n));
                    const double scale = mx == 0.0 ? 1.0 : 1.0 / mx;
                    for (std::size_t k = 0; k < n; ++k) o[k] = static_cast<float>(static_cast<double>(yr[k]) * scale);
                } else {
                    float lo, hi;
                    min_max(yr, n, lo, hi);
                    const double dlo = static_cast<double>(lo);
                    const double rg = static_cast<double>(hi) - dlo;
                    const double scale = rg == 0.0 ? 1.0 : 1.0 / rg;
                    for (std::size_t k = 0; k < n; ++k)
                        o[k] = static_cast<float>(scale * (static_cast<double>(yr[k]) - dlo));
                }
            }
        });
    return out;
}

array2d<float> gate(const array2d<float> &x, uint64_t start, uint64_t end) {
    const uint64_t e = end == 0 ? x.cols : end;
    if (x.cols < std::max(start, e) || start >= e)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(x.cols) + ".");
    const std::size_t w = e - start;
    array2d<float> out = array2d<float>::uninitialized(x.rows, w);
    for (std::size_t i = 0; i < x.rows; ++i) std::memcpy(out.row(i), x.row(i) + start, w * sizeof(float));
    return out;
}

array2d<float> envelope(const array2d<float> &x) {
    check_nonempty_rows(x.cols);
    using cd = std::complex<double>;
    const std::size_t n = x.cols, f = n / 2, G = n / 2 + 1;
    array2d<float> out = array2d<float>::uninitialized(x.rows, x.cols);
    const double fct = 1.0 / static_cast<double>(n);
    // Rows are transformed a batch at a time: pocketfft then runs several
    // rows in the lanes of its SIMD types, each lane doing exactly what the
    // one-signal transform does (NaN aside, see stored()).
    constexpr std::size_t batch = 16;
    const auto ds = static_cast<std::ptrdiff_t>(sizeof(double));
    const auto cs = static_cast<std::ptrdiff_t>(sizeof(cd));
    struct scratch {
        std::vector<double> r;
        std::vector<cd> X, H;
    };
    for_blocks(x.rows, loop_threads(x.rows, serial_rows), [&](std::size_t, std::size_t lo, std::size_t hi) {
        const std::size_t bmax = std::min(batch, hi - lo);
        scratch s{std::vector<double>(bmax * n), std::vector<cd>(bmax * G), std::vector<cd>(bmax * n)};
        for (std::size_t r0 = lo; r0 < hi; r0 += bmax) {
            const std::size_t b = std::min(bmax, hi - r0);
            for (std::size_t l = 0; l < b; ++l) {
                const float *y = x.row(r0 + l);
                double *d = s.r.data() + l * n;
                for (std::size_t k = 0; k < n; ++k) d[k] = static_cast<double>(y[k]);
            }
            pocketfft::r2c(pocketfft::shape_t{b, n}, pocketfft::stride_t{ds * static_cast<std::ptrdiff_t>(n), ds},
                           pocketfft::stride_t{cs * static_cast<std::ptrdiff_t>(G), cs}, std::size_t{1},
                           pocketfft::FORWARD, s.r.data(), s.X.data(), 1.0, 1);
            for (std::size_t l = 0; l < b; ++l) {
                const cd *X = s.X.data() + l * G;
                cd *H = s.H.data() + l * n;
                H[0] = X[0];
                for (std::size_t k = 1; k < f; ++k) H[k] = cd(2.0 * X[k].real(), 2.0 * X[k].imag());
                if (f >= 1) H[f] = n % 2 == 1 ? cd(2.0 * X[f].real(), 2.0 * X[f].imag()) : X[f];
                for (std::size_t k = std::max<std::size_t>(f + 1, 1); k < n; ++k) H[k] = cd(0.0, 0.0);
            }
            const pocketfft::stride_t hs{cs * static_cast<std::ptrdiff_t>(n), cs};
            pocketfft::c2c(pocketfft::shape_t{b, n}, hs, hs, pocketfft::shape_t{1}, pocketfft::BACKWARD, s.H.data(),
                           s.H.data(), fct, 1);
            for (std::size_t l = 0; l < b; ++l) {
                const cd *z = s.H.data() + l * n;
                float *o = out.row(r0 + l);
                for (std::size_t k = 0; k < n; ++k) {
                    const double re = z[k].real(), im = z[k].imag();
                    o[k] = stored(std::sqrt(re * re + im * im));
                }
            }
        }
    });
    return out;
}

}  // namespace duroviz

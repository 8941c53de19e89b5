#include "core/scan_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "dsp/filters.hpp"

namespace duroviz {

namespace {

// Copy of one A-scan (or a part of one) between rows that do not overlap.
// Row-sized copies are done inline in 64-byte blocks, the last block
// overlapping the one before: calling the library's memcpy for every row of a
// large scan costs more than the copying itself.
inline void copy_row(int8_t *__restrict dst, const int8_t *__restrict src, std::size_t n) noexcept {
    if (n >= 64) {
        std::size_t k = 0;
        for (; k + 64 <= n; k += 64) __builtin_memcpy(dst + k, src + k, 64);
        if (k < n) __builtin_memcpy(dst + n - 64, src + n - 64, 64);
    } else if (n >= 16) {
        std::size_t k = 0;
        for (; k + 16 <= n; k += 16) __builtin_memcpy(dst + k, src + k, 16);
        if (k < n) __builtin_memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n != 0) {
        std::memcpy(dst, src, n);
    }
}

// Row i of dst (stride dst_stride) = n bytes of src from i * src_stride on.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void copy_strided_rows(
    int8_t *dst, std::size_t dst_stride, const int8_t *src, std::size_t src_stride, std::size_t rows, std::size_t n) {
    for (std::size_t i = 0; i < rows; ++i) copy_row(dst + i * dst_stride, src + i * src_stride, n);
}

// Row i of dst = row perm[i] of src, rows of `cols` bytes.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void gather_rows(int8_t *dst, const int8_t *src,
                                                                                     std::size_t cols,
                                                                                     const uint64_t *perm,
                                                                                     std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) copy_row(dst + i * cols, src + perm[i] * cols, cols);
}

}  // namespace

// --- geometry -----------------------------------------------------------------

namespace {

// Row i of the result is row perm[i] of `a` (perm.size() == a.rows).
array2d<int8_t> permuted_copy(const array2d<int8_t> &a, const std::vector<uint64_t> &perm) {
    array2d<int8_t> out(a.rows, a.cols);
    const std::size_t cols = a.cols;
    if (cols != 0) gather_rows(out.base(), a.base(), cols, perm.data(), perm.size());
    return out;
}

}  // namespace

void permute_rows(array2d<int8_t> &a, const std::vector<uint64_t> &perm) {
    if (perm.size() != a.rows) throw std::invalid_argument("permute_rows: permutation does not match the rows");
    a = permuted_copy(a, perm);
}

std::vector<int32_t> permuted_starts(const sam_scan &s, const std::vector<uint64_t> &perm) {
    std::vector<int32_t> out;
    if (!s.starts) return out;
    out.resize(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) out[i] = (*s.starts)[perm[i]];
    return out;
}

namespace {

// Rows moved along the cycles of perm (new row j = old row perm[j]) inside
// `rows`; done[] marks the rows already placed, tmp holds one row.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void permute_cycles(int8_t *rows, std::size_t cols,
                                                                                        const uint64_t *perm,
                                                                                        std::size_t n, uint8_t *done,
                                                                                        int8_t *tmp) {
    for (std::size_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        done[i] = 1;
        if (perm[i] == i) continue;
        copy_row(tmp, rows + i * cols, cols);
        std::size_t j = i;
        for (;;) {
            const std::size_t k = perm[j];
            if (k == i) {
                copy_row(rows + j * cols, tmp, cols);
                break;
            }
            copy_row(rows + j * cols, rows + k * cols, cols);
            done[k] = 1;
            j = k;
        }
    }
}

// True when nothing but `b` itself holds its memory (no numpy view of it).
bool sole_owner(const buffer<int8_t> &b) {
    const std::shared_ptr<int8_t> p = b.share();
    return p && p.use_count() == 2;
}

// Rows moved along the cycles of the permutation inside the matrix's own
// buffer: every row is read and written once, and no new memory is touched.
// The scratch is allocated up front, so this cannot fail half-way.
class in_place_permutation {
public:
    in_place_permutation(std::size_t rows, std::size_t cols) : done_(rows, 0), row_(new int8_t[cols ? cols : 1]) {}

    void apply(array2d<int8_t> &a, const std::vector<uint64_t> &perm) noexcept {
        permute_cycles(a.base(), a.cols, perm.data(), perm.size(), done_.data(), row_.get());
    }

private:
    std::vector<uint8_t> done_;
    std::unique_ptr<int8_t[]> row_;
};

// Moves samples, and labels and start indices when there is exactly one per
// A-scan, by the permutation. Everything new is built before anything of the
// scan is replaced.
void apply_permutation(sam_scan &s, const std::vector<uint64_t> &perm) {
    const std::size_t n = perm.size();
    // A buffer that no view can observe is permuted where it is; otherwise
    // the views keep the old samples and the scan gets a new buffer.
    std::optional<in_place_permutation> in_place;
    array2d<int8_t> samples;
    if (s.data.cols != 0 && sole_owner(s.data.data))
        in_place.emplace(n, s.data.cols);
    else
        samples = permuted_copy(s.data, perm);
    std::optional<buffer<int8_t>> labels;
    if (s.labels.labels.size() == n) {
        buffer<int8_t> l(n);
        for (std::size_t i = 0; i < n; ++i) l[i] = s.labels.labels[perm[i]];
        labels = std::move(l);
    }
    std::optional<std::vector<int32_t>> starts;
    if (s.starts && s.starts->size() == n) starts = permuted_starts(s, perm);

    if (in_place)
        in_place->apply(s.data, perm);
    else
        s.data = std::move(samples);
    if (labels) s.labels.labels = std::move(*labels);
    if (starts) *s.starts = std::move(*starts);
}

// New A-scan i of a grid of H lines by W columns rotated clockwise by d
// (90, 180 or 270) degrees is old A-scan perm[i]. An empty grid may still
// have a huge extent on one side: nothing is looped over then.
std::vector<uint64_t> rotation_permutation(int32_t d, std::size_t W, std::size_t H) {
    const std::size_t N = W * H;
    std::vector<uint64_t> perm(N);
    if (N == 0) return perm;
    if (d == 180) {
        for (std::size_t i = 0; i < N; ++i) perm[i] = N - 1 - i;
    } else if (d == 90) {
        // New line r, column k holds old line H - 1 - k, column r.
        for (std::size_t r = 0; r < W; ++r)
            for (std::size_t k = 0; k < H; ++k) perm[r * H + k] = (H - 1 - k) * W + r;
    } else {
        // New line r, column k holds old line k, column W - 1 - r.
        for (std::size_t r = 0; r < W; ++r)
            for (std::size_t k = 0; k < H; ++k) perm[r * H + k] = k * W + (W - 1 - r);
    }
    return perm;
}

// New A-scan (l, c) is old A-scan (l, W - 1 - c) for flag 0, else
// (H - 1 - l, c); nothing is looped over for an empty grid.
std::vector<uint64_t> mirror_permutation(int32_t flag, std::size_t W, std::size_t H) {
    std::vector<uint64_t> perm(W * H);
    if (perm.empty()) return perm;
    for (std::size_t l = 0; l < H; ++l)
        for (std::size_t c = 0; c < W; ++c) perm[l * W + c] = flag == 0 ? l * W + (W - 1 - c) : (H - 1 - l) * W + c;
    return perm;
}

}  // namespace

void rotate(sam_scan &s, int32_t degrees) {
    s.load();
    int32_t d = degrees % 360;
    if (d < 0) d += 360;
    if (d == 0) return;
    if (d != 90 && d != 180 && d != 270) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    s.require_consistent("rotate", sam_scan::need_grid);

    const std::size_t W = static_cast<std::size_t>(s.header.scanspline);
    const std::size_t H = static_cast<std::size_t>(s.header.nlines);
    apply_permutation(s, rotation_permutation(d, W, H));
    if (d != 180) std::swap(s.header.scanspline, s.header.nlines);
}

void mirror(sam_scan &s, int32_t flag) {
    s.load();
    s.require_consistent("mirror", sam_scan::need_grid);
    const std::size_t W = static_cast<std::size_t>(s.header.scanspline);
    const std::size_t H = static_cast<std::size_t>(s.header.nlines);
    apply_permutation(s, mirror_permutation(flag, W, H));
}

sam_scan rotated(const sam_scan &s, int32_t degrees) {
    sam_scan c = s.copy();
    rotate(c, degrees);
    return c;
}

void mirror(sam_scan &s, const std::string &orientation) { mirror(s, parse_orientation(orientation)); }

sam_scan mirrored(const sam_scan &s, const std::string &orientation) {
    const int32_t flag = parse_orientation(orientation);
    sam_scan c = s.copy();
    mirror(c, flag);
    return c;
}

int32_t parse_orientation(const std::string &orientation) {
    std::string o = orientation;
    for (char &ch : o)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (o == "x") return 0;
    if (o == "y") return 1;
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

sam_scan rectangle_select(const sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
    s.load();
    const sam_header &h = s.header;
    if (line_start < 0 || line_start >= line_end || line_end > h.nlines)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(h.nlines));
    if (col_start < 0 || col_start >= col_end || col_end > h.scanspline)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(h.scanspline));
    s.require_consistent("rectangle_select", sam_scan::need_grid | sam_scan::need_scanlen | sam_scan::need_starts);

    const std::size_t W = static_cast<std::size_t>(h.scanspline);
    const std::size_t nl = static_cast<std::size_t>(line_end - line_start);
    const std::size_t nc = static_cast<std::size_t>(col_end - col_start);
    const std::size_t len = s.data.cols;
    array2d<int8_t> out(nl * nc, len);
    std::vector<uint64_t> index(nl * nc);
    std::size_t k = 0;
    for (std::size_t l = static_cast<std::size_t>(line_start); l < static_cast<std::size_t>(line_end); ++l) {
        const std::size_t first = l * W + static_cast<std::size_t>(col_start);
        // The selected A-scans of one line are consecutive rows.
        copy_strided_rows(out.row(k), 0, s.data.row(first), 0, 1, nc * len);
        for (std::size_t c = 0; c < nc; ++c) index[k++] = first + c;
    }

    sam_header nh = h;
    nh.nlines = static_cast<int64_t>(nl);
    nh.scanspline = static_cast<int64_t>(nc);
    std::optional<std::vector<int32_t>> starts;
    if (s.starts) starts = permuted_starts(s, index);
    std::optional<sam_labels> labels(s.labels.take(index));
    return sam_scan(std::move(out), std::move(nh), std::move(starts), std::move(labels));
}

void rectangle_select_ip(sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
    sam_scan r = rectangle_select(s, line_start, line_end, col_start, col_end);
    s = std::move(r);
}

// --- downsampling ---------------------------------------------------------------

int32_t parse_downsample_mode(const std::string &mode) {
    if (mode == "decimate") return ds_decimate;
    if (mode == "mean") return ds_mean;
    if (mode == "median") return ds_median;
    if (mode == "sample") return ds_sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

namespace {

// Mean of every segment: the exact integer sum divided by the factor in
// double, truncated toward zero (the conversion to int truncates).
template <std::size_t Q>
void mean_row(const int8_t *x, int8_t *y, std::size_t new_len, std::size_t q, double fq) {
    const std::size_t w = Q ? Q : q;
    for (std::size_t j = 0; j < new_len; ++j) {
        int64_t sum = 0;
        const int8_t *seg = x + j * w;
        for (std::size_t k = 0; k < w; ++k) sum += seg[k];
        y[j] = static_cast<int8_t>(static_cast<int>(static_cast<double>(sum) / fq));
    }
}

void downsample_mean(const array2d<int8_t> &in, array2d<int8_t> &out, std::size_t q) {
    const std::size_t rows = in.rows, new_len = out.cols;
    const double fq = static_cast<double>(q);
    void (*body)(const int8_t *, int8_t *, std::size_t, std::size_t, double) = mean_row<0>;
    switch (q) {
        case 2: body = mean_row<2>; break;
        case 3: body = mean_row<3>; break;
        case 4: body = mean_row<4>; break;
        case 5: body = mean_row<5>; break;
        case 8: body = mean_row<8>; break;
        case 10: body = mean_row<10>; break;
        case 16: body = mean_row<16>; break;
        default: break;
    }
    for_rows(rows, serial_rows, [&](std::size_t i) { body(in.row(i), out.row(i), new_len, q, fq); });
}

// Medians of short segments: a block of segments is laid out value-major in
// int16 lanes and sorted by an odd-even transposition network of min/max
// steps, which the compiler runs across the block in SIMD registers.
constexpr std::size_t network_max = 32;
constexpr std::size_t network_block = 64;

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void median_network_row(const int8_t *x, int8_t *y,
                                                                                            std::size_t new_len,
                                                                                            std::size_t q) {
    int16_t v[network_max][network_block];
    const std::size_t mid = q / 2;
    for (std::size_t j0 = 0; j0 < new_len; j0 += network_block) {
        const std::size_t nb = std::min(network_block, new_len - j0);
        for (std::size_t k = 0; k < q; ++k) {
            for (std::size_t b = 0; b < nb; ++b) v[k][b] = x[(j0 + b) * q + k];
            for (std::size_t b = nb; b < network_block; ++b) v[k][b] = 0;
        }
        for (std::size_t r = 0; r < q; ++r) {
            for (std::size_t k = r & 1; k + 1 < q; k += 2) {
                int16_t *a = v[k], *c = v[k + 1];
                for (std::size_t b = 0; b < network_block; ++b) {
                    const int16_t lo = std::min(a[b], c[b]);
                    const int16_t hi = std::max(a[b], c[b]);
                    a[b] = lo;
                    c[b] = hi;
                }
            }
        }
        if (q % 2 != 0) {
            for (std::size_t b = 0; b < nb; ++b) y[j0 + b] = static_cast<int8_t>(v[mid][b]);
        } else {
            for (std::size_t b = 0; b < nb; ++b) y[j0 + b] = static_cast<int8_t>((v[mid - 1][b] + v[mid][b]) / 2);
        }
    }
}

// Median of a segment of int8 values: the middle order statistic, or the
// mean of the two middle ones truncated toward zero.
inline int8_t segment_median(int8_t *v, std::size_t q) {
    const std::size_t mid = q / 2;
    std::nth_element(v, v + mid, v + q);
    const int hi = v[mid];
    if (q % 2 != 0) return static_cast<int8_t>(hi);
    const int lo = *std::max_element(v, v + mid);
    return static_cast<int8_t>((lo + hi) / 2);
}

// Order statistics from a histogram: cheaper than selection for long segments.
inline int8_t histogram_median(const int8_t *seg, std::size_t q, uint32_t *count) {
    std::memset(count, 0, 256 * sizeof(uint32_t));
    for (std::size_t k = 0; k < q; ++k) ++count[static_cast<uint8_t>(seg[k] + 128)];
    const std::size_t rank_hi = q / 2, rank_lo = q % 2 ? q / 2 : q / 2 - 1;
    std::size_t seen = 0;
    int lo = 0, hi = 0;
    bool have_lo = false;
    for (int b = 0; b < 256; ++b) {
        seen += count[b];
        if (!have_lo && seen > rank_lo) {
            lo = b - 128;
            have_lo = true;
        }
        if (seen > rank_hi) {
            hi = b - 128;
            break;
        }
    }
    return static_cast<int8_t>((lo + hi) / 2);
}

constexpr std::size_t histogram_from = 96;

void downsample_median(const array2d<int8_t> &in, array2d<int8_t> &out, std::size_t q) {
    const std::size_t rows = in.rows, new_len = out.cols;
    const std::size_t threads = loop_threads(rows, serial_rows);
    const std::size_t per_thread = q >= histogram_from ? 256 * sizeof(uint32_t) : q;
    if (per_thread > max_elements<int8_t>() / threads) throw_vector_length();
    // Scratch of every thread, allocated before the loop.
    std::unique_ptr<uint32_t[]> scratch(new uint32_t[(threads * per_thread + 3) / 4 + 1]);
    for_blocks(rows, threads, [&](std::size_t t, std::size_t lo, std::size_t hi) {
        unsigned char *mine = reinterpret_cast<unsigned char *>(scratch.get()) + t * per_thread;
        for (std::size_t i = lo; i < hi; ++i) {
            const int8_t *x = in.row(i);
            int8_t *y = out.row(i);
            if (q == 1) {
                std::memcpy(y, x, new_len);
            } else if (q == 2) {
                for (std::size_t j = 0; j < new_len; ++j) y[j] = static_cast<int8_t>((x[2 * j] + x[2 * j + 1]) / 2);
            } else if (q <= network_max) {
                median_network_row(x, y, new_len, q);
            } else if (q >= histogram_from) {
                uint32_t *count = reinterpret_cast<uint32_t *>(mine);
                for (std::size_t j = 0; j < new_len; ++j) y[j] = histogram_median(x + j * q, q, count);
            } else {
                int8_t *v = reinterpret_cast<int8_t *>(mine);
                for (std::size_t j = 0; j < new_len; ++j) {
                    std::memcpy(v, x + j * q, q);
                    y[j] = segment_median(v, q);
                }
            }
        }
    });
}

template <std::size_t Q>
void sample_row(const int8_t *__restrict x, int8_t *__restrict y, std::size_t new_len, std::size_t q) {
    const std::size_t w = Q ? Q : q;
    std::size_t j = 0;
    if (Q == 0) {
        // Eight samples gathered into one word per store.
        for (; j + 8 <= new_len; j += 8) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(x + j * w);
            uint64_t word = 0;
            for (unsigned k = 0; k < 8; ++k) word |= static_cast<uint64_t>(p[k * w]) << (8 * k);
            __builtin_memcpy(y + j, &word, 8);
        }
    }
    for (; j < new_len; ++j) y[j] = x[j * w];
}

void downsample_sample(const array2d<int8_t> &in, array2d<int8_t> &out, std::size_t q) {
    const std::size_t new_len = out.cols;
    void (*body)(const int8_t *, int8_t *, std::size_t, std::size_t) = sample_row<0>;
    switch (q) {
        case 1: body = [](const int8_t *x, int8_t *y, std::size_t n, std::size_t) { copy_row(y, x, n); }; break;
        case 2: body = sample_row<2>; break;
        case 4: body = sample_row<4>; break;
        case 8: body = sample_row<8>; break;
        default: break;
    }
    for (std::size_t i = 0; i < in.rows; ++i) body(in.row(i), out.row(i), new_len, q);
}

}  // namespace

void downsample(sam_scan &s, uint64_t factor, int32_t mode) {
    s.load();
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    const uint64_t scanlen = static_cast<uint64_t>(s.header.scanlen);
    if (scanlen < factor) throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    s.require_consistent("downsample", sam_scan::need_scanlen);
    const uint64_t new_len = scanlen / factor;
    const std::size_t rows = s.data.rows;
    if (mode == ds_decimate && factor >= 2 && rows > 0 && factor * new_len <= decimate_padlen)
        throw std::invalid_argument("decimate: input too short");
    int64_t new_factor;
    if (factor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_mul_overflow(s.header.downsample_factor, static_cast<int64_t>(factor), &new_factor))
        throw std::overflow_error("Downsampling factor overflows the header's downsample_factor.");

    array2d<int8_t> out(rows, new_len);
    switch (mode) {
        case ds_decimate: {
            decimation_job job{factor, &s.data, new_len, factor * new_len, rows, &out};
            decimate_rows(job);
            break;
        }
        case ds_mean: downsample_mean(s.data, out, factor); break;
        case ds_median: downsample_median(s.data, out, factor); break;
        default: downsample_sample(s.data, out, factor); break;
    }

    s.data = std::move(out);
    s.header.scanlen = static_cast<int64_t>(new_len);
    s.header.samplerate = s.header.samplerate / static_cast<double>(factor);
    s.header.downsample_factor = new_factor;
    if (s.starts)
        for (int32_t &v : *s.starts) v = v < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(v) / factor);
}

void downsample(sam_scan &s, uint64_t factor, const std::string &mode) {
    downsample(s, factor, parse_downsample_mode(mode));
}

sam_scan downsampled(const sam_scan &s, uint64_t factor, const std::string &mode) {
    const int32_t m = parse_downsample_mode(mode);
    sam_scan c = s.copy();
    downsample(c, factor, m);
    return c;
}

// --- z-gating -------------------------------------------------------------------

namespace {

// First sample whose integer magnitude reaches `level`, or n.
inline std::size_t first_crossing(const int8_t *x, std::size_t n, int level) {
    constexpr std::size_t chunk = 64;
    std::size_t j = 0;
    for (; j + chunk <= n; j += chunk) {
        int hit = 0;
        for (std::size_t k = 0; k < chunk; ++k) {
            const int v = x[j + k];
            hit |= (v >= level) | (-v >= level);
        }
        if (hit) break;
    }
    for (; j < n; ++j) {
        const int v = x[j];
        if (v >= level || -v >= level) return j;
    }
    return n;
}

}  // namespace

void zgate(sam_scan &s, int64_t length, double threshold) {
    s.load();
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (length > s.header.scanlen) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    // NaN is refused too: it would silently blank every A-scan.
    if (!(threshold >= 0.0 && threshold <= 1.0)) throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    s.require_consistent("zgate", sam_scan::need_scanlen | sam_scan::need_starts);

    const double t = threshold * 127.0;
    // An integer magnitude m reaches t exactly when m >= ceil(t).
    const int level = static_cast<int>(std::ceil(t));
    const std::size_t len = static_cast<std::size_t>(length);
    const std::size_t scanlen = static_cast<std::size_t>(s.header.scanlen);
    const std::size_t maxstart = scanlen - len;
    const std::size_t rows = s.data.rows;

    std::vector<int32_t> rel(rows);
    array2d<int8_t> out(rows, len);
    const array2d<int8_t> &in = s.data;
    for_rows(rows, serial_rows, [&](std::size_t i) {
        const int8_t *x = in.row(i);
        const std::size_t j = first_crossing(x, scanlen, level);
        if (j == scanlen) {
            rel[i] = -1;
            return;
        }
        const std::size_t start = std::min(j, maxstart);
        // maxstart < scanlen = data.cols, which fits the int32 start range
        // only when it is small enough; larger starts are checked below.
        rel[i] = start > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
                     ? std::numeric_limits<int32_t>::min()
                     : static_cast<int32_t>(start);
        copy_row(out.row(i), x + start, len);
    });
    for (std::size_t i = 0; i < rows; ++i)
        if (rel[i] == std::numeric_limits<int32_t>::min())
            throw std::overflow_error("zgate: start index overflows int32");

    // New start indices, checked before anything of the scan changes.
    // Rows blanked are those without a crossing or without an old start; a
    // start that happens to add up to -1 keeps its samples.
    std::vector<int32_t> starts;
    std::vector<uint8_t> blank;
    if (s.starts) {
        starts.resize(rows);
        blank.assign(rows, 0);
        for (std::size_t i = 0; i < rows; ++i) {
            const int32_t old = (*s.starts)[i];
            if (rel[i] != -1 && old != -1) {
                const int64_t sum = static_cast<int64_t>(old) + rel[i];
                if (sum > std::numeric_limits<int32_t>::max() || sum < std::numeric_limits<int32_t>::min())
                    throw std::overflow_error("zgate: start index overflows int32");
                starts[i] = static_cast<int32_t>(sum);
            } else {
                starts[i] = -1;
                blank[i] = 1;
            }
        }
    } else {
        starts = rel;
    }

    // A start shared by every A-scan moves into tzero.
    bool fold = false;
    int64_t tzero = s.header.tzero;
    if (!starts.empty() && starts[0] >= 0 &&
        std::all_of(starts.begin(), starts.end(), [&](int32_t v) { return v == starts[0]; })) {
        const double offset = std::rint(static_cast<double>(starts[0]) / s.header.samplerate * 1000.0);
        // An offset that is not a number (no sampling rate) cannot move into
        // tzero; the start indices then stay.
        if (!std::isnan(offset)) {
            if (__builtin_add_overflow(tzero, saturate_int64(offset), &tzero))
                throw std::overflow_error("zgate: tzero overflows int64");
            fold = true;
        }
    }

    for (std::size_t i = 0; i < blank.size(); ++i)
        if (blank[i]) std::memset(out.row(i), 0, len);
    s.data = std::move(out);
    if (fold) {
        s.starts.reset();
        s.header.tzero = tzero;
    } else {
        s.starts = std::move(starts);
    }
    s.header.scanlen = length;
}

sam_scan zgate_copy(const sam_scan &s, int64_t length, double threshold) {
    sam_scan c = s.copy();
    zgate(c, length, threshold);
    return c;
}

// --- time range -------------------------------------------------------------------

sam_scan time_range_select(const sam_scan &s, double start_time, double end_time) {
    s.load();
    const sam_header &h = s.header;
    const double k = h.samplerate * 0.001;
    const double r1 = std::rint((end_time - static_cast<double>(h.tzero)) * k);
    const double r0 = std::rint((start_time - static_cast<double>(h.tzero)) * k);
    int64_t i1 = saturate_int64(r1), i0 = saturate_int64(r0);
    i0 = std::max<int64_t>(i0, 0);
    i1 = std::min<int64_t>(i1, h.scanlen);
    // A bound that is not a number selects nothing.
    if (i0 >= i1 || std::isnan(r0) || std::isnan(r1))
        throw std::invalid_argument("Invalid time range [" + std::to_string(start_time) + ", " +
                                    std::to_string(end_time) + "] ns");
    s.require_consistent("time_range_select", sam_scan::need_grid | sam_scan::need_scanlen);

    const std::size_t n = static_cast<std::size_t>(i1 - i0);
    const std::size_t rows = s.data.rows;
    array2d<int8_t> out(rows, n);
    if (n != 0 && rows != 0) copy_strided_rows(out.base(), n, s.data.base() + i0, s.data.cols, rows, n);

    sam_header nh = h;
    nh.scanlen = static_cast<int64_t>(n);
    nh.tzero = saturate_int64(
        std::rint(std::fma(static_cast<double>(i0), 1000.0 / h.samplerate, static_cast<double>(h.tzero))));
    std::optional<sam_labels> labels(s.labels);
    return sam_scan(std::move(out), std::move(nh), std::nullopt, std::move(labels));
}

void time_range_select_ip(sam_scan &s, double start_time, double end_time) {
    sam_scan r = time_range_select(s, start_time, end_time);
    s = std::move(r);
}

}  // namespace duroviz

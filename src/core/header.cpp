// Acquisition header: equality, stable hash and time axis.
#include "core/header.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>

namespace duroviz {

namespace {

// The combine step of the stable hash; arithmetic wraps modulo 2^64.
inline void combine(uint64_t &h, uint64_t v) noexcept { h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2); }

// libstdc++'s hashes (std::_Hash_bytes, seed 0xc70f6907) do not depend on the
// process or the run, which keeps the header hash stable across processes.
inline uint64_t str_hash(const std::string &s) noexcept { return std::hash<std::string>{}(s); }
inline uint64_t dbl_hash(double d) noexcept { return std::hash<double>{}(d); }

struct value_hash {
    uint64_t operator()(int64_t v) const noexcept { return static_cast<uint64_t>(v); }
    uint64_t operator()(double v) const noexcept { return dbl_hash(v); }
    uint64_t operator()(bool v) const noexcept { return v ? 1u : 0u; }
    uint64_t operator()(const std::string &v) const noexcept { return str_hash(v); }
};

}  // namespace

uint64_t sam_header::hash() const noexcept {
    uint64_t h = 0;
    combine(h, static_cast<uint64_t>(scanspline));
    combine(h, static_cast<uint64_t>(nlines));
    combine(h, static_cast<uint64_t>(scanlen));
    combine(h, dbl_hash(samplerate));
    combine(h, static_cast<uint64_t>(tzero));
    combine(h, dbl_hash(resolution));
    combine(h, interpolated ? 1u : 0u);
    combine(h, quality ? 1u : 0u);
    combine(h, str_hash(mode));
    combine(h, str_hash(transducer_in));
    combine(h, str_hash(transducer_through));
    combine(h, str_hash(cellid));
    combine(h, static_cast<uint64_t>(downsample_factor));
    for (const auto &[key, value] : extra) {
        combine(h, str_hash(key));
        combine(h, std::visit(value_hash{}, value));
    }
    return h;
}

bool operator==(const sam_header &a, const sam_header &b) noexcept {
    if (a.scanspline != b.scanspline || a.nlines != b.nlines || a.scanlen != b.scanlen) return false;
    if (!(a.samplerate == b.samplerate) || a.tzero != b.tzero || !(a.resolution == b.resolution)) return false;
    if (a.interpolated != b.interpolated || a.quality != b.quality) return false;
    if (a.mode != b.mode || a.transducer_in != b.transducer_in || a.transducer_through != b.transducer_through ||
        a.cellid != b.cellid)
        return false;
    if (a.downsample_factor != b.downsample_factor) return false;
    if (a.extra.size() != b.extra.size()) return false;
    for (auto ia = a.extra.begin(), ib = b.extra.begin(); ia != a.extra.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        // Same alternative required: int 1, double 1.0 and true differ.
        // variant's == compares the index first, then the values (IEEE for
        // doubles, so a NaN entry is unequal to itself).
        if (!(ia->second == ib->second)) return false;
    }
    return true;
}

std::vector<double> sam_header::time(int64_t start, int64_t end) const {
    if (end < start) end = scanlen;
    // The count in 128 bits: end - start can exceed the int64 range.
    const __int128 n = static_cast<__int128>(end) - static_cast<__int128>(start);
    if (n <= 0) return {};
    std::vector<double> out;
    if (n > static_cast<__int128>(out.max_size()))
        throw std::length_error("cannot create std::vector larger than max_size()");
    const std::size_t count = static_cast<std::size_t>(n);
    out.resize(count);

    const double e = static_cast<double>(start) / samplerate * 1000.0;
    const double t0 = static_cast<double>(tzero) + e;
    if (count == 1) {
        out[0] = t0;
        return out;
    }
    const double step = std::fma(static_cast<double>(end) / samplerate, 1000.0, -e) / static_cast<double>(count - 1);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::fma(static_cast<double>(i), step, t0);
    return out;
}

}  // namespace duroviz

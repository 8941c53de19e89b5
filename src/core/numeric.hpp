// Small numeric conversions shared by the model and the file formats.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace duroviz {

// A double as int64: truncated toward zero, clamped to the int64 range,
// NaN as 0.
inline int64_t saturate_int64(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

}  // namespace duroviz

// Acquisition header: the metadata of one SAM acquisition.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace duroviz {

// Alternatives in this order: int64, double, bool, string.
using extra_value = std::variant<int64_t, double, bool, std::string>;
using extra_map = std::map<std::string, extra_value>;

struct sam_header {
    int64_t scanspline = 0;
    int64_t nlines = 0;
    int64_t scanlen = 0;
    double samplerate = 0.0;
    int64_t tzero = 0;
    double resolution = 0.0;
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    int64_t downsample_factor = 1;
    extra_map extra;

    // Stable across processes and runs: depends on the field values only.
    uint64_t hash() const noexcept;

    // Time axis in ns of samples start..end (end < start means scanlen).
    std::vector<double> time(int64_t start, int64_t end) const;

    friend bool operator==(const sam_header &a, const sam_header &b) noexcept;
};

}  // namespace duroviz

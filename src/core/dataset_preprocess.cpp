// The dataset's preprocessing dispatch: picks a strategy by its exact name.
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/dataset.hpp"

namespace duroviz {

namespace {

enum class strategy { lp, bp, gate, savgol, medfilt, detrend, envelope, normalize, moving_average };

// Byte for byte and case-sensitive: the length first, then the text.
strategy parse_strategy(const std::string &s) {
    switch (s.size()) {
        case 2:
            if (s == "lp") return strategy::lp;
            if (s == "bp") return strategy::bp;
            break;
        case 4:
            if (s == "gate") return strategy::gate;
            break;
        case 6:
            if (s == "savgol") return strategy::savgol;
            break;
        case 7:
            if (s == "medfilt") return strategy::medfilt;
            if (s == "detrend") return strategy::detrend;
            break;
        case 8:
            if (s == "envelope") return strategy::envelope;
            break;
        case 9:
            if (s == "normalize") return strategy::normalize;
            break;
        case 14:
            if (s == "moving_average") return strategy::moving_average;
            break;
        default:
            break;
    }
    throw std::invalid_argument("Unknown preprocess strategy: " + s);
}

}  // namespace

void preprocess_dataset(sam_dataset &dataset, const std::string &name, const preprocess_params &params) {
    const strategy s = parse_strategy(name);
    (void)dataset;
    (void)params;
    (void)s;
    // The filters arrive with the preprocessing module.
    throw std::logic_error("not built yet");
}

}  // namespace duroviz

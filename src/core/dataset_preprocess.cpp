// The dataset's preprocessing dispatch: picks a strategy by its exact name.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/dataset.hpp"
#include "core/errors.hpp"
#include "dsp/filters.hpp"
#include "dsp/preprocessing.hpp"

namespace duroviz {

namespace {

enum class strategy { lp, bp, gate, savgol, medfilt, detrend, envelope, normalize, moving_average };

// Byte for byte and case-sensitive: the length first, then the text.
strategy parse_strategy(const std::string &s) {
    // Switching on the length first rejects most unknown names without comparing text. "LP" has
    // length 2 but matches neither text, so it falls through to the throw.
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
        default: break;
    }
    // throw_quoting keeps the whole name, NUL bytes included, beside what().
    throw_quoting<std::invalid_argument>("Unknown preprocess strategy: ", s);
}

}  // namespace

void preprocess_dataset(sam_dataset &dataset, const std::string &name, const preprocess_params &params) {
    const strategy s = parse_strategy(name);
    // X is only read here; the dataset is not touched until the final move.
    const array2d<float> &X = dataset.X;
    array2d<float> result;
    switch (s) {
        case strategy::lp:
            // The defaults are 0.0, so a call that gives no cutoff or fs is refused. A zero or
            // negative value is refused in the same way.
            if (params.cutoff <= 0.0 || params.fs <= 0.0)
                throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
            result = butter_lowpass(X, params.cutoff, params.fs);
            break;
        case strategy::bp:
            // All three values must be positive; a missing one keeps its 0.0 default and is
            // refused.
            if (params.cutoff_low <= 0.0 || params.cutoff_high <= 0.0 || params.fs <= 0.0)
                throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
            result = butter_bandpass(X, params.cutoff_low, params.cutoff_high, params.fs);
            break;
        case strategy::gate: result = gate(X, params.start, params.end); break;
        case strategy::savgol:
            // savgol and envelope pass the column count to check_nonempty_rows before the strategy
            // runs.
            check_nonempty_rows(X.cols);
            result = savgol(X, params.window_length, params.polyorder);
            break;
        case strategy::medfilt: result = medfilt(X, params.kernel_size); break;
        case strategy::detrend: result = detrend(X); break;
        case strategy::envelope:
            check_nonempty_rows(X.cols);
            result = envelope(X);
            break;
        case strategy::normalize: result = normalize(X, params.mode); break;
        case strategy::moving_average: result = moving_average(X, params.window); break;
    }
    // Only a finished result replaces X (it owns its elements, so no borrowed
    // buffer stays behind); any failure above leaves X as it was.
    dataset.X = std::move(result);
}

}  // namespace duroviz

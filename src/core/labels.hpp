// Label set: one int8 class label per A-scan and the names of the classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array.hpp"

namespace duroviz {

struct sam_labels {
    // -1 unlabeled, 0 healthy, positive values further classes. Held in a
    // buffer so that numpy views can share it.
    buffer<int8_t> labels;
    std::vector<std::string> label_names;

    sam_labels() = default;

    // One -1 per A-scan and the names ["healthy"].
    static sam_labels create_unlabeled(std::size_t n);
};

}  // namespace duroviz

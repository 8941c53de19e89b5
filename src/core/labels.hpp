// Label set: one int8 class label per A-scan and the names of the classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/array.hpp"

namespace duroviz {

// A label given by value or by name.
using label_ref = std::variant<int64_t, std::string>;

// Old label -> new label. std::variant orders by alternative first, so every
// integer key comes before every string key; integers ascend, strings
// compare byte-wise.
using relabel_map = std::map<label_ref, label_ref>;

struct sam_labels {
    // -1 unlabeled, 0 healthy, positive values further classes. Held in a
    // buffer so that numpy views can share it.
    buffer<int8_t> labels;
    // Name of value i at index i; empty, or entry 0 lower-cases to "healthy".
    std::vector<std::string> label_names;

    // No values and no names: the only label set with empty `labels`.
    sam_labels() = default;

    // Refuses empty labels ("Labels array cannot be empty."). A first name
    // that does not lower-case to "healthy" is replaced by "healthy" with a
    // warning line on the process's standard output.
    sam_labels(std::vector<int8_t> values, std::vector<std::string> names);
    sam_labels(buffer<int8_t> values, std::vector<std::string> names);

    // Copying and moving keep the vectors as they are: the constructor's
    // rules (and its warning) are not run again.
    sam_labels(const sam_labels &) = default;
    sam_labels(sam_labels &&) noexcept = default;
    sam_labels &operator=(const sam_labels &) = default;
    sam_labels &operator=(sam_labels &&) noexcept = default;

    // One -1 per A-scan and the names ["healthy"]; n = 0 is refused.
    static sam_labels create_unlabeled(std::size_t n);

    // A new label set built through the constructor (so an empty set is
    // refused and the first-name rule runs again).
    sam_labels copy() const;

    std::size_t size() const noexcept { return labels.size(); }
    bool empty() const noexcept { return labels.empty(); }

    // Copy of `s` with every byte passed through the C library's tolower.
    static std::string to_lower(const std::string &s);

    // --- naming and lookup ----------------------------------------------
    std::string label_name_val(int8_t v) const;
    // Name of the label at `index` (0 <= index < size(), no wrap-around).
    std::string label_name(int64_t index) const;
    // Value at `i`; negative indices count from the end.
    int8_t at(int64_t i) const;
    // -1 for every name that resolves to nothing; names stored beyond index
    // 127 name no int8 value and are skipped.
    int8_t name_to_value(const std::string &name) const;
    bool has_name(const std::string &name) const;

    // --- queries ---------------------------------------------------------
    bool is_labeled() const noexcept;
    // Refuses an empty label set (std::invalid_argument).
    int8_t max_label() const;
    std::size_t num_classes() const;
    // Distinct values other than -1, ascending (values below -1 included).
    std::vector<int8_t> unique_labels() const;
    // std::invalid_argument naming the first failing check.
    void verify_integrity() const;
    sam_labels take(const std::vector<std::size_t> &indices) const;

    // --- transformations (in place; a failure leaves the set unchanged) ----
    // Compacts the values to 0, 1, 2, ... in the order of the old values.
    void clean_labels();
    // String keys that resolve to nothing: std::out_of_range
    // "Label name not found: " + key.
    void relabel(const relabel_map &map);

    // --- learning targets --------------------------------------------------
    std::vector<int8_t> to_binary(const label_ref &positive) const;
    array2d<float> to_one_hot() const;
    // Counts per class name; values sharing a name are summed.
    std::map<std::string, std::size_t> class_distribution() const;

    // --- masks (1 where the label is selected) ------------------------------
    std::vector<uint8_t> healthy_mask() const;
    std::vector<uint8_t> labeled_mask() const;
    std::vector<uint8_t> unlabeled_mask() const;
    std::vector<uint8_t> mask(int8_t value) const;
    std::vector<uint8_t> mask(const std::string &name) const;
};

// Merges two or more label sets by class name (case-insensitive): classes
// that share a name share one value in the result. The inputs are unchanged.
sam_labels merge_labels(const std::vector<sam_labels> &sets);
sam_labels merge_labels(const std::vector<const sam_labels *> &sets);

}  // namespace duroviz

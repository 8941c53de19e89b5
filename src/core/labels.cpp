/*
 * Manages the per-A-scan int8 labels and their class names: lookups between names and values,
 * queries, masks and learning targets, and in-place relabelling. Values are -1 for unlabeled and 0
 * for healthy, and positive values index label_names; a value with no stored name gets a generated
 * "labelN" name. clean_labels, relabel and merge_labels all finish through compact, which
 * renumbers the present classes densely while -1 stays -1. relabel and merge_labels compute on
 * copies and write back only after compaction has succeeded, and relabel writes into the existing
 * buffer so that shared numpy views see the change.
 */
#include "core/labels.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/errors.hpp"

namespace duroviz {

namespace {

// Reserved names of values 0 and -1; lower-cased input is compared against them.
constexpr const char *kHealthy = "healthy";
constexpr const char *kUnlabeled = "unlabeled";

// Largest class index an int8 label can hold.
constexpr std::size_t kMaxClassIndex = 127;

// Name for a value with no stored name: 7 gives "label7" and -5 gives "label-5".
std::string generated_name(int v) { return "label" + std::to_string(v); }

// Name of class value v: its entry in `names`, or the generated one beyond.
std::string class_name(const std::vector<std::string> &names, int v) {
    if (v >= 0 && static_cast<std::size_t>(v) < names.size()) return names[static_cast<std::size_t>(v)];
    return generated_name(v);
}

// Presence of every int8 value, indexed by value + 128.
std::array<bool, 256> presence(const buffer<int8_t> &labels) {
    std::array<bool, 256> seen{};
    for (int8_t v : labels) seen[static_cast<std::size_t>(v + 128)] = true;
    return seen;
}

// New value of every old value (index old + 128); no_value where an old
// value keeps its value.
constexpr int16_t no_value = -1000;
using value_map = std::array<int16_t, 256>;

// Compaction of `values` with the names `names`: the new names, and the new
// value of every old value where one is defined.
struct compaction {
    std::vector<std::string> names;
    value_map map;
};

// The result's names always start with "healthy" at 0, even when no A-scan is healthy, and -1 is
// never remapped. Example: values {-1, 0, 3, 7} with names [healthy, a, b, c] map 3 to 1 and 7 to
// 2, and the names become [healthy, c, label7].
compaction compact(const buffer<int8_t> &values, const std::vector<std::string> &names) {
    compaction c;
    c.map.fill(no_value);
    c.names.emplace_back(kHealthy);
    const auto seen = presence(values);
    std::size_t k = 1;
    // Walking the values upward keeps the old order of the classes; values below -1 are renumbered
    // like positive ones.
    for (int v = -128; v <= 127; ++v) {
        if (v == -1 || !seen[static_cast<std::size_t>(v + 128)]) continue;
        if (v == 0) {
            c.map[128] = 0;
            continue;
        }
        // Throws before anything is written, so callers can commit the result only on success.
        if (k > kMaxClassIndex)
            throw std::invalid_argument(
                "clean_labels: more than 127 label classes besides 'healthy' do not fit int8 labels.");
        c.map[static_cast<std::size_t>(v + 128)] = static_cast<int16_t>(k);
        c.names.push_back(class_name(names, v));
        ++k;
    }
    return c;
}

// Maps `values` in place (no allocation of new label storage, so numpy
// views keep showing the set's labels).
void apply_map(buffer<int8_t> &values, const value_map &map) noexcept {
    // Entries left at no_value (always -1, and values not present) keep their value.
    for (int8_t &v : values) {
        const int16_t m = map[static_cast<std::size_t>(v + 128)];
        if (m != no_value) v = static_cast<int8_t>(m);
    }
}

// Keeps the low 8 bits: 300 becomes 44, and 255 becomes -1 (unlabeled).
int8_t narrow(int64_t v) { return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFFu)); }

// The value a label reference names: an integer narrowed to int8, a name as
// name_to_value resolves it; nothing for a name that resolves to nothing.
std::optional<int8_t> resolve(const sam_labels &set, const label_ref &ref) {
    if (const auto *v = std::get_if<int64_t>(&ref)) return narrow(*v);
    const std::string &name = std::get<std::string>(ref);
    const int8_t value = set.name_to_value(name);
    // name_to_value uses -1 both for "unlabeled" and for not found; only the literal name
    // "unlabeled" (any case) counts as a real -1, so an empty or unknown name gives nothing.
    if (value == -1 && sam_labels::to_lower(name) != kUnlabeled) return std::nullopt;
    return value;
}

}  // namespace

std::string sam_labels::to_lower(const std::string &s) {
    std::string out(s);
    for (char &ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The first name only has to lower-case to "healthy", so a stored "Healthy" keeps its spelling.
sam_labels::sam_labels(buffer<int8_t> values, std::vector<std::string> names)
    : labels(std::move(values)), label_names(std::move(names)) {
    if (labels.empty()) throw std::invalid_argument("Labels array cannot be empty.");
    if (label_names.empty()) return;
    if (to_lower(label_names.front()) == kHealthy) return;
    std::printf("Warning: label_names provided but label 0 name is not '%s'. Changing first label name to '%s'.\n",
                kHealthy, kHealthy);
    // Python writes through its own buffers; keep the line where it belongs
    // relative to the interpreter's output.
    std::fflush(stdout);
    label_names.front() = kHealthy;
}

sam_labels::sam_labels(std::vector<int8_t> values, std::vector<std::string> names)
    : sam_labels(buffer<int8_t>(values), std::move(names)) {}

sam_labels sam_labels::create_unlabeled(std::size_t n) {
    if (n > max_elements<int8_t>()) throw_vector_length();
    buffer<int8_t> values(n);
    // Every 0xFF byte reads as -1; with n = 0 the buffer stays empty and the constructor refuses
    // it.
    if (n) std::memset(values.data(), 0xFF, n);
    return sam_labels(std::move(values), std::vector<std::string>{kHealthy});
}

sam_labels sam_labels::copy() const { return sam_labels(buffer<int8_t>(labels), label_names); }

std::string sam_labels::label_name_val(int8_t v) const {
    // Values 0 and -1 get the reserved names whatever label_names[0] holds.
    if (v == -1) return kUnlabeled;
    if (v == 0) return kHealthy;
    if (v >= 1 && static_cast<std::size_t>(v) < label_names.size()) return label_names[static_cast<std::size_t>(v)];
    // Values 1 and up past the end of the stored names fall through to a generated name.
    if (v <= -2) return "N/A";
    return generated_name(v);
}

std::string sam_labels::label_name(int64_t index) const {
    // Unlike at(), a negative index is refused instead of counting from the end.
    if (index < 0 || static_cast<uint64_t>(index) >= labels.size()) throw std::out_of_range("label index out of range");
    return label_name_val(labels[static_cast<std::size_t>(index)]);
}

int8_t sam_labels::at(int64_t i) const {
    const int64_t n = static_cast<int64_t>(labels.size());
    // Python-style wrap-around: -1 is the last A-scan and -n the first.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw std::out_of_range("label index out of range");
    return labels[static_cast<std::size_t>(i)];
}

int8_t sam_labels::name_to_value(const std::string &name) const {
    if (name.empty()) return -1;
    const std::string t = to_lower(name);
    if (t == kUnlabeled) return -1;
    if (t == kHealthy) return 0;
    // A name beyond index 127 names no int8 value; narrowing its index would
    // resolve it to some unrelated negative value.
    const std::size_t named = std::min(label_names.size(), kMaxClassIndex + 1);
    for (std::size_t i = 0; i < named; ++i)
        if (to_lower(label_names[i]) == t) return static_cast<int8_t>(i);
    // The generated form "labelN" resolves only when some A-scan actually carries value N.
    if (t.size() > 4 && t.compare(0, 5, "label") == 0) {
        // Decimal number after "label", read as std::stoi reads it.
        const std::string rest = name.substr(5);
        const char *start = rest.c_str();
        char *end = nullptr;
        errno = 0;
        // strtol skips leading spaces, takes a sign and ignores trailing text: "label3x" reads 3,
        // while "label" alone reads nothing and gives -1.
        const long parsed = std::strtol(start, &end, 10);
        if (end == start || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return -1;
        if (parsed <= 0) return -1;
        // The parsed number is narrowed to int8 before the presence check.
        const int8_t v = narrow(parsed);
        for (int8_t x : labels)
            if (x == v) return v;
        return -1;
    }
    return -1;
}

bool sam_labels::has_name(const std::string &name) const {
    const std::string t = to_lower(name);
    // Checks every stored name, even past index 127, but generated "labelN" names are not
    // recognised here.
    if (t == kHealthy || t == kUnlabeled) return true;
    for (const auto &n : label_names)
        if (to_lower(n) == t) return true;
    return false;
}

bool sam_labels::is_labeled() const noexcept {
    for (int8_t v : labels)
        if (v != -1) return true;
    return false;
}

int8_t sam_labels::max_label() const {
    if (labels.empty()) throw std::invalid_argument("max_label: the label set has no values.");
    return *std::max_element(labels.begin(), labels.end());
}

std::size_t sam_labels::num_classes() const {
    const auto seen = presence(labels);
    // Counts the distinct values from 0 upward; -1 and anything below it are not classes here.
    return static_cast<std::size_t>(std::count(seen.begin() + 128, seen.end(), true));
}

std::vector<int8_t> sam_labels::unique_labels() const {
    const auto seen = presence(labels);
    std::vector<int8_t> out;
    for (int v = -128; v <= 127; ++v)
        if (v != -1 && seen[static_cast<std::size_t>(v + 128)]) out.push_back(static_cast<int8_t>(v));
    return out;
}

void sam_labels::verify_integrity() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    // Checks run in this order, and the first failure throws; values below -1 fail before any name
    // check.
    for (int8_t v : labels)
        if (v < -1) throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (label_names.empty()) return;
    const int m = max_label();
    // When every A-scan is -1, m is -1 and coverage is not checked.
    if (m >= 0 && label_names.size() <= static_cast<std::size_t>(m))
        throw std::invalid_argument("Label names list does not cover all label indices.");
    // Compared exactly, so "Healthy", which the constructor accepts, fails here.
    if (label_names.front() != kHealthy)
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    // Duplicates are matched case-sensitively.
    std::set<std::string> collected;
    for (const auto &n : label_names)
        if (!collected.insert(n).second) throw_quoting<std::invalid_argument>("Duplicate label name found: ", n);
}

sam_labels sam_labels::take(const std::vector<std::size_t> &indices) const {
    // Indices may repeat and come in any order; the names are copied whole and the constructor's
    // first-name rule runs again.
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    for (std::size_t i : indices)
        if (i >= labels.size()) throw std::out_of_range("label index out of range");
    buffer<int8_t> values(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) values[k] = labels[indices[k]];
    return sam_labels(std::move(values), label_names);
}

void sam_labels::clean_labels() {
    // compact may throw; nothing is modified before it returns.
    compaction c = compact(labels, label_names);
    apply_map(labels, c.map);
    label_names = std::move(c.names);
}

void sam_labels::relabel(const relabel_map &map) {
    value_map remap;
    remap.fill(no_value);
    std::map<int, std::string> renaming;
    for (const auto &[key, value] : map) {
        // Every key is resolved against the set as it was before this call, so remaps do not
        // chain: {1: 2, 2: 3} sends 1 to 2 and 2 to 3. Integer keys always resolve, so only a
        // string key can reach the throw.
        const std::optional<int8_t> old_ref = resolve(*this, key);
        if (!old_ref) throw_quoting<std::out_of_range>("Label name not found: ", std::get<std::string>(key));
        const int8_t old_value = *old_ref;
        // A name that resolves to nothing renames the old class.
        const int8_t new_value = resolve(*this, value).value_or(old_value);
        if (const auto *name = std::get_if<std::string>(&value)) renaming[new_value] = *name;
        // A later entry with the same old value overwrites an earlier one.
        if (new_value != old_value) remap[static_cast<std::size_t>(old_value + 128)] = new_value;
    }

    // Work on copies and commit only once compaction has succeeded, so that
    // a refused relabelling leaves the set as it was.
    buffer<int8_t> values(labels);
    apply_map(values, remap);
    std::vector<std::string> names(label_names);
    for (const auto &[v, name] : renaming)
        if (v >= 0 && static_cast<std::size_t>(v) < names.size()) names[static_cast<std::size_t>(v)] = name;
    compaction c = compact(values, names);
    apply_map(values, c.map);

    // Copies into the existing storage rather than swapping buffers, so numpy views keep seeing
    // the labels; both buffers have the same length.
    if (!labels.empty()) std::memcpy(labels.data(), values.data(), labels.size());
    label_names = std::move(c.names);
}

std::vector<int8_t> sam_labels::to_binary(const label_ref &positive) const {
    // 0 everywhere except -1 for unlabeled A-scans; a positive reference that resolves to nothing
    // leaves exactly that.
    std::vector<int8_t> out(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == -1) out[i] = -1;
    const std::optional<int8_t> ref = resolve(*this, positive);
    if (!ref) return out;
    const int8_t p = *ref;
    // With positive = -1, the unlabeled A-scans become 1 and every other A-scan 0, replacing the
    // -1 marks.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == p)
            out[i] = 1;
        else if (p == -1)
            out[i] = 0;
    }
    return out;
}

array2d<float> sam_labels::to_one_hot() const {
    const std::size_t k = num_classes();
    // All A-scans negative: a one-column array comes back.
    if (k == 0) return array2d<float>(labels.size(), 1);
    array2d<float> out(labels.size(), k);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const int v = labels[i];
        // Columns assume compacted values: with labels {0, 5}, k is 2 and the row for 5 gets no 1.
        if (v >= 0 && static_cast<std::size_t>(v) < k) out.at(i, static_cast<std::size_t>(v)) = 1.0f;
    }
    return out;
}

std::map<std::string, std::size_t> sam_labels::class_distribution() const {
    std::array<std::size_t, 256> counts{};
    // Counts by value first, then by name, so all values of -2 and below add up under "N/A".
    for (int8_t v : labels) ++counts[static_cast<std::size_t>(v + 128)];
    std::map<std::string, std::size_t> out;
    for (int v = -128; v <= 127; ++v) {
        const std::size_t n = counts[static_cast<std::size_t>(v + 128)];
        if (n) out[label_name_val(static_cast<int8_t>(v))] += n;
    }
    return out;
}

namespace {

template <class Pred>
std::vector<uint8_t> make_mask(const buffer<int8_t> &labels, Pred pred) {
    std::vector<uint8_t> out(labels.size(), 0);
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (pred(labels[i])) out[i] = 1;
    return out;
}

}  // namespace

std::vector<uint8_t> sam_labels::healthy_mask() const {
    return make_mask(labels, [](int8_t v) { return v == 0; });
}
std::vector<uint8_t> sam_labels::labeled_mask() const {
    return make_mask(labels, [](int8_t v) { return v != -1; });
}
std::vector<uint8_t> sam_labels::unlabeled_mask() const {
    return make_mask(labels, [](int8_t v) { return v == -1; });
}
std::vector<uint8_t> sam_labels::mask(int8_t value) const {
    return make_mask(labels, [value](int8_t v) { return v == value; });
}
// An unknown name resolves to -1, so it gives the unlabeled mask.
std::vector<uint8_t> sam_labels::mask(const std::string &name) const { return mask(name_to_value(name)); }

sam_labels merge_labels(const std::vector<const sam_labels *> &sets) {
    if (sets.size() < 2) throw std::invalid_argument("At least two SAMLabels instances are required to merge.");
    std::vector<std::string> merged{kHealthy};
    std::vector<std::string> merged_lower{kHealthy};
    std::size_t total = 0;
    std::vector<std::array<int16_t, 256>> maps(sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const sam_labels &set = *sets[s];
        auto &map = maps[s];
        // Values left at -1 (the unlabeled ones) stay -1 in the result.
        map.fill(-1);
        total += set.labels.size();
        for (int8_t v : set.unique_labels()) {
            if (v == 0) {
                map[128] = 0;
                continue;
            }
            // Names match case-insensitively against every merged name, including "healthy", so a
            // class named "Healthy" joins value 0; the first spelling seen is kept. Example: A
            // [healthy, crack] and B [healthy, Void, CRACK] give [healthy, crack, Void], with B's
            // 2 mapped to 1.
            const std::string name = class_name(set.label_names, v);
            const std::string lower = sam_labels::to_lower(name);
            std::size_t idx = 0;
            while (idx < merged_lower.size() && merged_lower[idx] != lower) ++idx;
            if (idx == merged_lower.size()) {
                // idx is the new class's value, so more than 127 named classes cannot be stored.
                if (idx > kMaxClassIndex)
                    throw std::invalid_argument(
                        "merge_labels: the merged label sets have more than 127 classes besides 'healthy', "
                        "which do not fit int8 labels.");
                merged.push_back(name);
                merged_lower.push_back(lower);
            }
            map[static_cast<std::size_t>(v + 128)] = static_cast<int16_t>(idx);
        }
    }
    // Checked before the result is allocated; the inputs are only read.
    if (total > max_elements<int8_t>()) throw_vector_length();
    buffer<int8_t> values(total);
    std::size_t pos = 0;
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (int8_t v : sets[s]->labels)
            values[pos++] = static_cast<int8_t>(maps[s][static_cast<std::size_t>(v + 128)]);
    sam_labels out(std::move(values), std::move(merged));
    // Renumbers the values in ascending order and rebuilds the names from the merged list.
    out.clean_labels();
    return out;
}

sam_labels merge_labels(const std::vector<sam_labels> &sets) {
    std::vector<const sam_labels *> ptrs;
    ptrs.reserve(sets.size());
    // The pointers refer to the caller's elements and are used only during this call.
    for (const auto &s : sets) ptrs.push_back(&s);
    return merge_labels(ptrs);
}

}  // namespace duroviz

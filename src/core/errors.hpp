// Exceptions whose message quotes a caller's text (a mode, a strategy, a
// label name, a path). Such a text may hold NUL bytes, and what() is a C
// string that ends at the first of them: "Unknown normalization mode: max"
// for the mode "max\0zscore" would name a valid mode. These exceptions keep
// the whole message beside what(); the bindings hand that one to Python.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace duroviz {

// The whole message, NUL bytes included. Held by a shared pointer so that
// copying the exception cannot throw.
class full_text {
public:
    virtual ~full_text() = default;
    const std::string &text() const noexcept { return *text_; }

protected:
    explicit full_text(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

private:
    std::shared_ptr<const std::string> text_;
};

// A standard exception (std::invalid_argument, std::out_of_range, ...) that
// also carries its full text; it is caught and translated as its standard
// kind everywhere.
template <class Standard>
class full_text_error : public Standard, public full_text {
public:
    explicit full_text_error(const std::string &message) : Standard(message), full_text(message) {}
};

// Throws `Standard` with the fixed text `fixed` followed by the caller's
// text `quoted`.
template <class Standard>
[[noreturn]] void throw_quoting(const char *fixed, const std::string &quoted) {
    throw full_text_error<Standard>(std::string(fixed) + quoted);
}

}  // namespace duroviz

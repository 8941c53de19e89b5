// Value containers for every matrix of the system.
//
// Stored arrays keep their elements in a `buffer`: zero-filled by the
// allocator (calloc), deep-copied on copy, and shared with the numpy views
// that are handed out of it, so that a view never outlives its memory even
// when the owner installs new storage.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

namespace duroviz {

// The same limit, and the same text, as std::vector<T>::max_size() gives.
template <class T>
constexpr std::size_t max_elements() {
    return static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
}

[[noreturn]] inline void throw_vector_length() {
    throw std::length_error("cannot create std::vector larger than max_size()");
}

// Large arrays are faulted in by their first write, usually from many
// threads; on huge pages that costs a fraction of the faults. Only a hint:
// failure changes nothing.
inline void advise_huge_pages(void *p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    if (bytes < 4 * huge) return;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

// Fixed-size, zero-initialised, deep-copying element storage whose memory can
// be shared with views (see share()).
template <class T>
class buffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer holds plain values");

public:
    using value_type = T;

    buffer() noexcept = default;

    // n zero elements. calloc hands out zero pages without touching them, so
    // a large result is neither zeroed twice nor faulted in on one thread.
    explicit buffer(std::size_t n) { allocate(n, true); }

    buffer(const T *src, std::size_t n) {
        allocate(n, false);
        if (n) std::memcpy(ptr_.get(), src, n * sizeof(T));
    }
    explicit buffer(const std::vector<T> &v) : buffer(v.data(), v.size()) {}
    buffer(std::initializer_list<T> v) : buffer(v.begin(), v.size()) {}

    buffer(const buffer &o) : buffer(o.data(), o.size()) {}
    buffer(buffer &&o) noexcept : ptr_(std::move(o.ptr_)), n_(o.n_) { o.n_ = 0; }
    buffer &operator=(const buffer &o) {
        if (this != &o) {
            buffer tmp(o);
            *this = std::move(tmp);
        }
        return *this;
    }
    buffer &operator=(buffer &&o) noexcept {
        if (this != &o) {
            ptr_ = std::move(o.ptr_);
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }

    // n elements left uninitialised, for results that are written in full
    // before they are read: their pages are then first touched by the
    // (parallel) loop that fills them, not zeroed here on one thread.
    static buffer uninitialized(std::size_t n) {
        buffer b;
        b.allocate(n, false);
        return b;
    }

    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    T *data() noexcept { return ptr_.get(); }
    const T *data() const noexcept { return ptr_.get(); }
    T &operator[](std::size_t i) noexcept { return ptr_.get()[i]; }
    const T &operator[](std::size_t i) const noexcept { return ptr_.get()[i]; }
    T *begin() noexcept { return data(); }
    T *end() noexcept { return data() + n_; }
    const T *begin() const noexcept { return data(); }
    const T *end() const noexcept { return data() + n_; }

    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // A second owner of the memory: a view holds it so that the memory
    // outlives the buffer that handed it out.
    std::shared_ptr<T> share() const noexcept { return ptr_; }

    friend bool operator==(const buffer &a, const buffer &b) noexcept {
        return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.data(), b.data(), a.n_ * sizeof(T)) == 0);
    }

private:
    void allocate(std::size_t n, bool zero) {
        if (n == 0) return;
        if (n > max_elements<T>()) throw_vector_length();
        void *p = zero ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, n * sizeof(T));
        ptr_ = std::shared_ptr<T>(static_cast<T *>(p), [](T *q) noexcept { std::free(q); });
        n_ = n;
    }

    std::shared_ptr<T> ptr_;
    std::size_t n_ = 0;
};

// Row-major matrix. Owning (elements in `data`), a borrowed read-only view of
// a caller's buffer (`data` empty, `ext` set), or empty (rows * cols == 0).
template <class T>
struct array2d {
    std::size_t rows = 0;
    std::size_t cols = 0;
    buffer<T> data;
    const T *ext = nullptr;

    array2d() = default;

    array2d(std::size_t r, std::size_t c) : rows(r), cols(c) {
        check_size(r, c);
        data = buffer<T>(r * c);
    }

    // The size checks of construction, for callers that must refuse a size
    // before they do any work towards the array.
    static void check_size(std::size_t r, std::size_t c) {
        if (r != 0 && static_cast<unsigned __int128>(r) * c > UINT64_MAX)
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        if (r * c > max_elements<T>()) throw_vector_length();
    }

    // r x c elements left uninitialised (see buffer::uninitialized).
    static array2d uninitialized(std::size_t r, std::size_t c) {
        check_size(r, c);
        array2d a;
        a.rows = r;
        a.cols = c;
        a.data = buffer<T>::uninitialized(r * c);
        return a;
    }

    static array2d view(std::size_t r, std::size_t c, const T *p) {
        array2d a;
        a.rows = r;
        a.cols = c;
        a.ext = p;
        return a;
    }

    std::size_t size() const noexcept { return rows * cols; }
    bool borrowed() const noexcept { return data.empty() && ext != nullptr; }

    // Element base: every reader goes through it, so views and owning arrays
    // are read alike. Writers only ever see owning arrays.
    const T *base() const noexcept { return data.empty() ? ext : data.data(); }
    T *base() noexcept { return data.empty() ? const_cast<T *>(ext) : data.data(); }
    const T *row(std::size_t r) const noexcept { return base() + r * cols; }
    T *row(std::size_t r) noexcept { return base() + r * cols; }
    const T &at(std::size_t r, std::size_t c) const noexcept { return base()[r * cols + c]; }
    T &at(std::size_t r, std::size_t c) noexcept { return base()[r * cols + c]; }

    // Turn a borrowed view into an owning copy of the same elements.
    void make_owning() {
        if (!borrowed()) return;
        data = buffer<T>(ext, rows * cols);
        ext = nullptr;
    }
};

// Row-major block of three extents; always owns its elements.
template <class T>
struct array3d {
    std::size_t d0 = 0;
    std::size_t d1 = 0;
    std::size_t d2 = 0;
    buffer<T> data;

    array3d() = default;

    array3d(std::size_t a, std::size_t b, std::size_t c) : d0(a), d1(b), d2(c) {
        if (a == 0 || b == 0 || c == 0) return;
        const unsigned __int128 ab = static_cast<unsigned __int128>(a) * b;
        if (ab > UINT64_MAX || ab * c > UINT64_MAX) throw std::overflow_error("array3d overflow");
        const std::size_t n = static_cast<std::size_t>(ab * c);
        if (n > max_elements<T>()) throw_vector_length();
        data = buffer<T>(n);
    }

    std::size_t size() const noexcept { return d0 * d1 * d2; }
    T &at(std::size_t i, std::size_t j, std::size_t k) noexcept { return data[(i * d1 + j) * d2 + k]; }
    const T &at(std::size_t i, std::size_t j, std::size_t k) const noexcept { return data[(i * d1 + j) * d2 + k]; }
};

}  // namespace duroviz

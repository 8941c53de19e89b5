// The one way row loops run in parallel.
//
// Rows are split statically: worker t of T takes one contiguous block, the
// first (rows mod T) workers one row more. A loop runs on the calling thread
// when it has at most `serial_max` rows, and always in the child of a fork:
// the OpenMP runtime's threads do not survive fork(), so a team started
// there would wait forever for workers that no longer exist.
//
// Nothing thrown by a body leaves a worker: the failure of the lowest
// failing worker is rethrown on the calling thread once the loop is over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <omp.h>

namespace duroviz {

// One-thread limits: row loops run on one thread up to 8 rows; the
// Savitzky-Golay loops and the batch loops of the spectra up to 4.
constexpr std::size_t serial_rows = 8;
constexpr std::size_t serial_batches = 4;

// True in a process forked from the one that loaded the module.
bool in_forked_child() noexcept;

// Workers a loop over `rows` rows will run on; size per-worker scratch with
// it before the loop starts.
inline std::size_t loop_threads(std::size_t rows, std::size_t serial_max) noexcept {
    if (rows <= serial_max || in_forked_child()) return 1;
    return static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
}

// The block [lo, hi) of worker t among T over `rows` rows.
inline std::pair<std::size_t, std::size_t> static_block(std::size_t rows, std::size_t t, std::size_t T) noexcept {
    const std::size_t q = rows / T, extra = rows % T;
    const std::size_t lo = t * q + std::min(t, extra);
    return {lo, lo + q + (t < extra ? 1 : 0)};
}

// body(worker, lo, hi) for each worker's block, on at most `threads` workers
// (worker < threads, so it may index scratch sized for `threads`).
template <class Body>
void for_blocks(std::size_t rows, std::size_t threads, Body &&body) {
    if (rows == 0) return;
    threads = std::max<std::size_t>(1, std::min(threads, rows));
    if (threads == 1 || in_forked_child()) {
        body(std::size_t(0), std::size_t(0), rows);
        return;
    }
    std::vector<std::exception_ptr> failures(threads);
#pragma omp parallel num_threads(static_cast <int>(threads))
    {
        const auto T = static_cast<std::size_t>(omp_get_num_threads());
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        const auto [lo, hi] = static_block(rows, t, T);
        if (lo < hi) {
            try {
                body(t, lo, hi);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        }
    }
    for (const std::exception_ptr &f : failures)
        if (f) std::rethrow_exception(f);
}

// body(i) for every row i.
template <class Body>
void for_rows(std::size_t rows, std::size_t serial_max, Body &&body) {
    for_blocks(rows, loop_threads(rows, serial_max), [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

// body(scratch, i) for every row i, with one scratch object per worker made
// by make() once, before the worker's first row.
template <class Make, class Body>
void for_rows_with(std::size_t rows, std::size_t serial_max, Make &&make, Body &&body) {
    for_blocks(rows, loop_threads(rows, serial_max), [&](std::size_t, std::size_t lo, std::size_t hi) {
        auto scratch = make();
        for (std::size_t i = lo; i < hi; ++i) body(scratch, i);
    });
}

}  // namespace duroviz

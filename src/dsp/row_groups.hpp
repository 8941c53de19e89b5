// Row loops whose rows are taken a few at a time.
//
// The sums of a row run strictly in index order, so a single row is bound by
// the latency of its additions. Taking four rows together and interleaving
// their sums keeps each row's operations and their order exactly as they are
// alone, so the result of a row does not depend on its neighbours, on the
// grouping or on the thread count; the rows that do not fill a group are
// taken one by one.
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace duroviz {

inline constexpr std::size_t row_group = 4;

// body.template operator()<G>(rows, first, scratch) for groups of G rows
// (G = row_group, or 1 for the rest), rows[r] pointing at row first + r of
// `a`. `make()` builds one scratch object per worker before its first row.
template <class Make, class Body>
void for_row_groups(const array2d<float> &a, std::size_t serial_max, Make &&make, Body &&body) {
    for_blocks(a.rows, loop_threads(a.rows, serial_max), [&](std::size_t, std::size_t lo, std::size_t hi) {
        auto scratch = make();
        std::size_t i = lo;
        for (; i + row_group <= hi; i += row_group) {
            const float *p[row_group];
            for (std::size_t r = 0; r < row_group; ++r) p[r] = a.row(i + r);
            body.template operator()<row_group>(p, i, scratch);
        }
        for (; i < hi; ++i) {
            const float *p[1] = {a.row(i)};
            body.template operator()<1>(p, i, scratch);
        }
    });
}

}  // namespace duroviz

// The .h5samd file of one pooled dataset: the root datasets X, labels,
// label_names, cube_shapes, cube_resolutions, scanlens, unsupervised and the
// optional Z and V; and the converter that pools .h5sam files into one such
// file without holding the pooled matrix in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/dataset.hpp"

namespace duroviz {

// Extension ".h5samd" exactly, else std::invalid_argument "Path must end
// with .h5samd". Every dataset of the file is optional and none is compared
// with another; sizes the file declares are checked against what it stores
// before anything is allocated. Library errors as std::runtime_error
// "read_h5samd(<path>): <detail>".
sam_dataset read_h5samd(const std::filesystem::path &path);

// Writes X, the labels (N values of -1 when there are none), the names, the
// bookkeeping, the flag and Z and V when present. Every check that needs no
// file runs first; the file is written in full beside the target and renamed
// over it only when every step succeeded, so a failure leaves an existing
// file as it was and nothing behind. Library errors as std::runtime_error
// "write_h5samd(<path>): <detail>".
void write_h5samd(const std::filesystem::path &path, const sam_dataset &dataset);

// Pools the .h5sam inputs (extension ".h5sam" exactly) into one .h5samd
// file by the pooling rule, padding every row with `pad_value` to the
// longest column count. A first pass reads each input's shape, header and
// labels; the labels, the flag and every size are decided before the output
// is created; a second pass reads each input again and streams its rows,
// converted to float, into X through a bounded buffer. The output is
// replaced only when everything succeeded. Library errors during the write
// as std::runtime_error "convert_h5sam_to_h5samd(<output>): <detail>";
// errors reading an input as read_h5sam raises them.
void convert_h5sam_to_h5samd(const std::vector<std::filesystem::path> &inputs, const std::filesystem::path &output,
                             std::optional<bool> unsupervised, float pad_value);

}  // namespace duroviz

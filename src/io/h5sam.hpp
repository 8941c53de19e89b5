// The .h5sam file of one scan: a `header` group of scalar attributes and the
// root datasets `data` (int8 samples, one row per A-scan), `labels`,
// `label_names` and the optional `starts`. Whole reading and writing, and
// the open file that a lazily opened scan keeps until it is loaded.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/array.hpp"
#include "core/header.hpp"
#include "core/labels.hpp"
#include "core/scan.hpp"

namespace duroviz {

// The open file and `data` dataset of a lazily opened scan, with the two
// dimensions `data` had when it was opened (the scan's length while lazy).
// Destroying it closes the dataset, then the file.
class h5_lazy_source final : public sample_source {
public:
    h5_lazy_source();
    ~h5_lazy_source() override;
    h5_lazy_source(const h5_lazy_source &) = delete;
    h5_lazy_source &operator=(const h5_lazy_source &) = delete;

    std::size_t rows() const noexcept override { return rows_; }
    std::size_t cols() const noexcept override { return cols_; }
    // The whole `data` dataset as int8, with the dimensions it has now;
    // library errors as std::runtime_error "load_h5sam(<path>): <detail>".
    array2d<int8_t> read_all(const std::string &path) override;

private:
    friend struct h5sam_lazy_opener;
    // Held by pointer: after a failed close the library must not be asked
    // to close the file again (its destructor would), so it is left behind.
    std::unique_ptr<H5::H5File> file_;
    std::unique_ptr<H5::DataSet> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// Everything a .h5sam file holds, as stored.
struct h5sam_contents {
    array2d<int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
};

// Whole file. Extension ".h5sam" in any letter case, else
// std::invalid_argument "Unsupported file extension for path: <path>";
// library errors as std::runtime_error "read_h5sam(<path>): <detail>".
h5sam_contents read_h5sam(const std::filesystem::path &path);

// Writes the file in full beside the target and renames it over the target
// only when every step succeeded, so a failed write leaves an existing file
// as it was. Nothing is compared with the header. Library errors as
// std::runtime_error "write_h5sam(<path>): <detail>".
void write_h5sam(const std::filesystem::path &path, const array2d<int8_t> &data, const sam_header &header,
                 const sam_labels &labels, const std::optional<std::vector<int32_t>> &starts);

// What a lazy opening reads: everything but the samples, and the open source.
struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    std::unique_ptr<sample_source> source;
};
// Library errors as std::runtime_error "read_h5sam_lazy(<path>): <detail>".
h5sam_lazy_contents read_h5sam_lazy(const std::filesystem::path &path);

// A scan opened from a .h5sam file: "File format not supported: <path>"
// unless the lower-cased extension is ".h5sam". Eagerly the whole file is
// read and checked against its header ("Data mismatch with header.");
// with `mmap` only the header, labels and start indices are read and the
// samples stay in the open file until the scan is loaded. The scan's path
// is the path as given.
sam_scan open_h5sam_scan(const std::filesystem::path &path, bool mmap);

// `SAMScan.to_h5sam`: loads the scan, then "Output path must end with .h5sam"
// (std::invalid_argument) unless the lower-cased extension is ".h5sam", then
// write_h5sam of its parts.
void save_h5sam_scan(const sam_scan &scan, const std::filesystem::path &path);

// The scalar attributes of the open `header` group.
sam_header read_header_attributes(const H5::Group &group);
// `labels` and `label_names` of an open file; the unlabeled set for n
// A-scans when the file has no labels or an empty `labels`.
sam_labels read_labels(const H5::H5File &file, std::size_t n);

}  // namespace duroviz

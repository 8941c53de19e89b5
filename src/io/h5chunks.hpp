// Deflate on every core for the chunked matrix datasets of both file formats.
//
// A matrix dataset is stored in chunks of whole rows ({r, cols}, at most
// 1 MiB each) with deflate as its only filter. The chunks are independent,
// so they are compressed and inflated in parallel, while every HDF5 call
// (the library is not thread-safe) stays on the calling thread: the engine
// works in bounded batches of a few chunks per worker, reading (or writing)
// the stored bytes of a batch with direct chunk I/O, then inflating (or
// compressing) the batch in one parallel loop. The bytes are those HDF5's own
// deflate filter stores: zlib at the dataset's level on the whole chunk, an
// edge chunk padded with the fill value, a chunk that does not shrink stored
// deflated all the same.
//
// Failures are HDF5-family exceptions (H5::Exception), so an operation's
// error conversion reports them as it reports the library's own; nothing is
// thrown inside a parallel loop.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace duroviz::h5 {

// True when `ds` is a two-dimensional dataset {rows, cols} of exactly the
// native type of T, chunked in whole rows {r, cols} with deflate as its only
// filter and a defined fill value: the form the system writes, and the only
// one the engine handles.
template <class T>
bool is_deflate_matrix(const H5::DataSet &ds, std::size_t rows, std::size_t cols);

// Streams the rows of a matrix, in order, into a dataset of that form. Full
// chunks are compressed from the caller's rows; the rows of a chunk that an
// append leaves unfinished are kept until the next append or finish(), which
// pads the last chunk. Every append() returns with its chunks written, so
// the caller's rows may be released at once. The chunk shape, the level and
// the fill value are the dataset's own. Between batches of chunks the writer
// starts the writeback of what it has written and calls check_interrupt(),
// whose exception (or any failure) leaves the writer unusable and the file
// to be given up by its owner.
template <class T>
class deflate_matrix_writer {
public:
    // std::invalid_argument "deflate_matrix_writer: dataset is not a chunked
    // deflate matrix of rows x cols" unless is_deflate_matrix holds.
    deflate_matrix_writer(H5::DataSet &ds, std::size_t rows, std::size_t cols);
    ~deflate_matrix_writer();
    deflate_matrix_writer(const deflate_matrix_writer &) = delete;
    deflate_matrix_writer &operator=(const deflate_matrix_writer &) = delete;

    // The next n rows, n x cols elements, row-major. More rows in total than
    // the dataset has: std::invalid_argument, before anything is written.
    void append(const T *src, std::size_t n);
    // Writes the last, padded chunk. Fewer rows appended than the dataset
    // has: std::invalid_argument.
    void finish();

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// The whole rows x cols matrix into `ds`: through deflate_matrix_writer when
// the dataset has the engine's form, otherwise by the library's ordinary
// write. Nothing is written when the matrix has no elements.
template <class T>
void write_deflate_matrix(H5::DataSet &ds, const T *data, std::size_t rows, std::size_t cols);

// Reads the whole dataset into `dest` (rows x cols, row-major) when it has
// the engine's form and returns true; returns false, having read nothing,
// for every other form, which the caller reads the ordinary way. A chunk
// never written reads as the fill value. A chunk that does not inflate, that
// inflates to another size than a chunk's, or whose stored size no chunk
// can have, fails with an H5::Exception naming the dataset and the chunk;
// `dest` may then hold part of the data.
template <class T>
bool try_read_deflate_matrix(const H5::DataSet &ds, T *dest, std::size_t rows, std::size_t cols);

extern template bool is_deflate_matrix<int8_t>(const H5::DataSet &, std::size_t, std::size_t);
extern template bool is_deflate_matrix<float>(const H5::DataSet &, std::size_t, std::size_t);
extern template class deflate_matrix_writer<int8_t>;
extern template class deflate_matrix_writer<float>;
extern template void write_deflate_matrix<int8_t>(H5::DataSet &, const int8_t *, std::size_t, std::size_t);
extern template void write_deflate_matrix<float>(H5::DataSet &, const float *, std::size_t, std::size_t);
extern template bool try_read_deflate_matrix<int8_t>(const H5::DataSet &, int8_t *, std::size_t, std::size_t);
extern template bool try_read_deflate_matrix<float>(const H5::DataSet &, float *, std::size_t, std::size_t);

}  // namespace duroviz::h5

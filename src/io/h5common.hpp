// Conventions shared by every HDF5 file operation: extension tests, path
// checks, error conversion, string lists, the chunk rules and the
// write-beside-then-rename step that keeps a target intact until a write has
// succeeded.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/array.hpp"

namespace duroviz::h5 {

// --- paths ------------------------------------------------------------------

// The final component's extension, from its last dot on ("" when there is
// none: no dot, a leading dot only, "." and "..", an empty final component).
std::string extension(const std::filesystem::path &path);
// The same, every byte passed through tolower.
std::string lower_extension(const std::filesystem::path &path);
// std::invalid_argument "Unsupported file extension for path: <path>" unless
// the lower-cased extension equals one of `allowed` (given in lower case).
void check_extension(const std::filesystem::path &path, const std::vector<std::string> &allowed);
// A NUL byte would cut the name that reaches the library, so "a.txt\0.h5sam"
// would open or truncate a.txt: refused with std::invalid_argument.
void check_no_nul(const std::filesystem::path &path);
// The path's text as given, for messages and contexts.
std::string display(const std::filesystem::path &path);

// --- library ----------------------------------------------------------------

// A file created (truncated) for writing, closed exactly once. After a
// failed close this library release keeps a half-destroyed file behind its
// identifier, and the next close (the C++ wrapper's destructor, or library
// shutdown at exit) crashes the process. So nothing may be left for a close
// to fail on: chunks are written through (no chunk cache), finish() flushes
// before it closes, and a file given up on, by a failed flush or by an
// exception, has its descriptor pointed at anonymous memory first, so that
// the last writes of its close cannot fail (the file on disk is removed by
// its owner anyway). Writers wrap get() in an H5::H5File, which only adds a
// reference.
class created_file {
public:
    explicit created_file(const std::filesystem::path &path);
    ~created_file();
    created_file(const created_file &) = delete;
    created_file &operator=(const created_file &) = delete;
    hid_t get() const noexcept { return id_; }
    // Flush and close; a failure is an HDF5-family error.
    void finish();

private:
    void give_up() noexcept;
    hid_t id_ = -1;
};

// Version agreement of headers and library, then library initialisation.
void library_check();

// Rethrows the exception in flight; an HDF5 library exception becomes
// std::runtime_error "<context>: <detail>" (the failing function's name
// when the detail is empty). Call only from inside a catch handler.
[[noreturn]] void rethrow_as_runtime_error(const std::string &context);

// An HDF5-family error raised by our own code around a C-library call, so
// that it is reported in the same form as the library's own.
[[noreturn]] void fail(const char *func, const std::string &detail);

// "'name' dataset", for messages about a dataset's contents.
std::string dataset_label(const H5::DataSet &ds);
// Number of elements in the current extent of a dataset (any rank).
std::size_t element_count(const H5::DataSet &ds);
// Product of two sizes, or std::overflow_error with `what`.
std::size_t checked_mul(std::size_t a, std::size_t b, const std::string &what);

// --- reading ----------------------------------------------------------------

// A reader allocates what a dataset or attribute declares. A damaged or
// hostile file can declare terabytes in a few bytes; a legitimate one stores
// at least 1/4096 of it (deflate cannot do better than about 1:1032), so
// beyond 64 MiB a declared size out of that proportion to the stored bytes
// is refused with std::runtime_error "<what>: declared size exceeds the data
// stored in the file".
void check_declared_size(std::size_t bytes, std::size_t stored, const std::string &what);
void check_declared_size(const H5::DataSet &ds, std::size_t bytes, const std::string &what);

// The library reads zeros where a file ends before its own recorded end (a
// file cut short after it was opened, e.g. while a lazy scan held it open):
// refuses such a file with an H5::Exception "<what>: file is truncated ...".
void check_not_truncated(const H5::DataSet &ds, const std::string &what);

// Every element of a dataset of any rank, converted by the library to `T`
// (described in memory by `mem`), in storage order.
template <class T>
std::vector<T> read_all(const H5::DataSet &ds, const H5::PredType &mem, const std::string &what) {
    const std::size_t n = element_count(ds);
    if (n > max_elements<T>()) throw_vector_length();
    check_declared_size(ds, n * sizeof(T), what);
    std::vector<T> out(n);
    if (n) ds.read(out.data(), mem);
    return out;
}

// Frees the library-allocated texts of a variable-length read, also when the
// read fails halfway.
struct vl_texts {
    std::vector<char *> p;
    explicit vl_texts(std::size_t n) : p(n, nullptr) {}
    ~vl_texts() {
        for (char *q : p)
            if (q) H5free_memory(q);
    }
};

// All elements of a string dataset, bytes as stored; "expected a string
// dataset" for any other type class.
std::vector<std::string> read_string_dataset(const H5::DataSet &ds);

// --- writing ----------------------------------------------------------------

// Chunk {min(n, 65536)} with deflate 3; contiguous when n == 0.
H5::DSetCreatPropList vector_plist(std::size_t n);
// Chunk {r, cols} holding as many whole rows of `elem` bytes as fit in 1 MiB
// (at least one, never more than the matrix has), deflate 3. Needs cols > 0.
H5::DSetCreatPropList matrix_plist(std::size_t rows, std::size_t cols, std::size_t elem);

// A one-dimensional numeric dataset by the vector rule, written in one call.
void write_vector(H5::H5File &file, const char *name, const void *values, std::size_t n,
                  const H5::PredType &type);

// Rows [first, first + count) of a two-dimensional dataset made with
// matrix_plist(total, cols, elem), given in memory one after the other
// (cols * elem bytes each): each chunk is compressed exactly as the library's
// deflate filter at level 3 would (zlib's compress2), many chunks at once on
// the loop threads, and written as it is. `first` must start a chunk, and
// the rows must end a chunk or the dataset. The input is taken some 64 MiB
// at a time, so the compressed copies never hold more than that.
void write_deflated_rows(H5::DataSet &ds, const void *rows, std::size_t first, std::size_t count,
                         std::size_t total, std::size_t cols, std::size_t elem);
// Rows per chunk that matrix_plist gives.
std::size_t matrix_chunk_rows(std::size_t rows, std::size_t cols, std::size_t elem);

// A dataset of fixed-length strings as long as the longest name (at least
// one byte), chunk {1} and deflate 3 when there is a name.
void write_string_dataset(H5::H5File &file, const char *name, const std::vector<std::string> &names);

// --- replacing a file -------------------------------------------------------

// A uniquely named file beside the target (same directory, so the final
// rename stays on one file system). The writer fills temp(); commit()
// renames it over the target. Until then the target is untouched, and a
// writer that fails leaves it as it was: the destructor removes the
// temporary. A symbolic link as target is followed, so the link survives
// and the file it names is replaced; an existing target's permission bits
// are carried over.
class replacement_file {
public:
    // `context` heads the std::runtime_error raised when the temporary
    // cannot be made (operation(path)).
    replacement_file(const std::filesystem::path &target, const std::string &context);
    ~replacement_file();
    replacement_file(const replacement_file &) = delete;
    replacement_file &operator=(const replacement_file &) = delete;

    const std::filesystem::path &temp() const noexcept { return temp_; }
    void commit();

private:
    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::string context_;
    bool done_ = false;
};

}  // namespace duroviz::h5

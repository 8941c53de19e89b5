// Conventions shared by every HDF5 file operation: extension tests, path
// checks, error conversion, string lists, the chunk rules and the
// write-beside-then-rename step that keeps a target intact until a write has
// succeeded.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "io/h5read.hpp"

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
// A path to read that names something other than a regular file (a named
// pipe, a device, a directory) would block the open or read past the file:
// refused as a library error "not a regular file", wrapped by the caller.
// A path that does not exist is left to the library's own error.
void check_regular_input(const std::filesystem::path &path);
// The path's text as given, for messages and contexts.
std::string display(const std::filesystem::path &path);

// --- library ----------------------------------------------------------------

// A new file to write, already open: the library writes it through `fd`
// (its own duplicate of it) and opens no path; `name` is the file's name
// where it has one, its /proc/self/fd path otherwise, for the library only;
// `label` says which file it is in messages ("the new file", "the temporary
// file in /tmp").
struct new_file {
    int fd = -1;
    std::filesystem::path name;
    std::string label;
};

// What the file driver of a created file remembers of its descriptor. The
// library cannot survive a failed write: a failed flush or close leaves a
// half-destroyed file behind its identifier, and the next close (library
// shutdown at exit included) crashes the process. So the driver never
// reports one: the first write, truncation or close of the descriptor that
// fails is remembered here and answered with success, as is everything
// after it, which no longer reaches the descriptor (nor does anything once
// the file is discarded). The writer raises the remembered failure with
// check_written after its library calls; the file is then discarded.
struct write_fault {
    int err = 0;             // errno of the first failure, 0 while none
    bool discarded = false;  // given up: nothing more is written
    std::string label;       // the file, as new_file::label
};

// The failure remembered for the created file that `object` (a file,
// dataset, ...) lies in; nullptr for a file opened otherwise. Valid while
// that file is open.
const write_fault *write_fault_of(hid_t object) noexcept;
// An HDF5-family error "unable to write <label> (<system's text>)".
[[noreturn]] void raise_write_fault(const write_fault &fault);
// Raises the remembered failure, if there is one (nothing for nullptr).
inline void check_written(const write_fault *fault) {
    if (fault && fault->err) raise_write_fault(*fault);
}

// A file created (truncated) for writing through the descriptor driver,
// closed exactly once. Chunks are written through (no chunk cache), so that
// a full disk is met by the write call that causes it rather than at the
// close; finish() reserves the file's space, flushes, closes and raises a
// remembered failure; a file given up on (by an exception) is discarded:
// its close writes nothing more (the file on disk is removed by its owner
// anyway). Writers wrap get() in an H5::H5File, which only adds a
// reference, and close every object of the file before finish() or the
// destructor runs.
class created_file {
public:
    explicit created_file(const new_file &target);
    ~created_file();
    created_file(const created_file &) = delete;
    created_file &operator=(const created_file &) = delete;
    hid_t get() const noexcept { return id_; }
    // Raises the failure remembered so far.
    void check() const { check_written(&fault_); }
    // From a catch handler: the remembered failure where there is one (what
    // failed after it only followed from it), otherwise the exception in
    // flight.
    [[noreturn]] void rethrow() const {
        check();
        throw;
    }
    // Flush and close; a failure is an HDF5-family error.
    void finish();

private:
    void give_up() noexcept;
    hid_t id_ = -1;
    write_fault fault_;  // the driver writes here until the file is closed
};

// Owns one identifier of the C interface and closes it with `close`.
class id_handle {
public:
    id_handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~id_handle() {
        if (id_ >= 0) close_(id_);
    }
    id_handle(const id_handle &) = delete;
    id_handle &operator=(const id_handle &) = delete;
    hid_t get() const noexcept { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// Version agreement of headers and library, then library initialisation;
// from then on the calling thread's library failures are also recorded for
// rethrow_as_runtime_error (see capture_library_errors).
void library_check();

// Makes the library record the innermost entry of its error stack whenever
// one of its functions fails on the calling thread, so that the exception of
// the failure carries it; the stack is still printed on standard error, as
// the library's default handler does. Called
// by library_check() and wherever an operation resumes file work later.
void capture_library_errors() noexcept;

// For its lifetime, a failing library call of the calling thread is an
// answer its owner expects (a chunk never written): the handler that
// capture_library_errors installs neither prints nor records it, and the
// error stack is left for the owner to look at and clear. Switching the
// library's handler off and on instead costs more than a chunk's lookup.
class quiet_failures {
public:
    quiet_failures() noexcept;
    ~quiet_failures();
    quiet_failures(const quiet_failures &) = delete;
    quiet_failures &operator=(const quiet_failures &) = delete;
};

// Creates the new file `out` and fills it through fill(file, created), the
// open file and its created_file (for check() between the fill's own
// writes); every object of the file is closed when fill returns. Then the
// file is flushed and closed explicitly: a failing final flush must fail the
// write, not be swallowed by a destructor and then renamed over the target.
// A failure that follows a write the system refused is reported as that
// refusal.
template <class Fill>
void write_created_file(const new_file &out, Fill &&fill) {
    library_check();
    created_file id(out);
    try {
        H5::H5File file(id.get());
        fill(file, static_cast<const created_file &>(id));
    } catch (...) {
        id.rethrow();
    }
    id.finish();
}

// Rethrows the exception in flight; an HDF5 library exception becomes
// std::runtime_error "<context>: <detail>" (the failing function's name
// when the detail is empty), followed by ": <cause>" when the library
// recorded why that function failed: the innermost message of its error
// stack, with the system's error text in parentheses where there is one
// ("file write failed (File too large)"). Call only from inside a catch
// handler.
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

// A reader allocates what a dataset or attribute declares. A dataset may
// store far less than it declares and still be valid: chunks never written
// (a preallocated acquisition that stopped early) read as the fill value.
// So only a size the process cannot get is refused, before anything is
// allocated: beyond memory_limit() a std::bad_alloc (MemoryError) with the
// text "<what>: declared size of <bytes> bytes exceeds the memory of this
// machine". Requests of a few MiB pass without a look.
void check_fits_memory(std::size_t bytes, const std::string &what);
// The most memory this process can still get: the memory the kernel can
// hand out (available memory and free swap), bounded by what its control
// groups' limits leave (less their usage without reclaimable file pages)
// and by its address-space and data limits less what is mapped already.
std::size_t memory_limit() noexcept;
// An attribute always stores all of its data, so beyond 64 MiB a declared
// size out of all proportion (1/4096, beyond what deflate achieves) to the
// stored bytes is damage: std::runtime_error "<what>: declared size exceeds
// the data stored in the file".
void check_declared_size(std::size_t bytes, std::size_t stored, const std::string &what);

// The library reads zeros where a file ends before its own recorded end (a
// file cut short after it was opened, e.g. while a lazy scan held it open):
// refuses such a file with an H5::Exception "<what>: file is truncated ...".
void check_not_truncated(const H5::DataSet &ds, const std::string &what);

// Every element of a dataset of any rank, converted by the library to `T`
// (described in memory by `mem`), in storage order; read by read_checked.
template <class T>
std::vector<T> read_all(const H5::DataSet &ds, const H5::PredType &mem, const std::string &what) {
    const std::size_t n = element_count(ds);
    if (n > max_elements<T>()) throw_vector_length();
    check_fits_memory(n * sizeof(T), what);
    std::vector<T> out(n);
    if (n) read_checked(ds, mem.getId(), out.data(), what);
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

// --- staying inside the file -----------------------------------------------

// A file can point a reader elsewhere: a link naming an object of another
// file (an external or a user-defined link, on the way to a member or as
// the member itself), a dataset whose raw data lives in external files, a
// virtual dataset assembled from other files' datasets. A reader reads only
// what lies inside the file it was given, so each of these is refused with
// an H5::Exception (wrapped in the operation's context like any library
// error) before anything outside the file is opened or read.

// `name`, a path below the root of `file` ("data", "grp/x"), as the path
// that reaches the same object by hard links alone: soft links are followed
// while they stay inside the file (at most 16, as the library allows); an
// external or user-defined link on the way is refused with "'<name>' is an
// external link to another file" (or "... a user-defined link"). Parts
// that do not exist are kept as given, so that opening the result fails as
// the library reports a missing object.
std::string inside_path(hid_t file, const std::string &name);
// Whether the link `name` exists (its parents reached only inside the file;
// the link itself not followed, so a dangling or outward link exists too,
// and opening it fails or is refused).
bool has_member(const H5::H5File &file, const std::string &name);
// The group or dataset `name`, reached only inside the file. A dataset's
// storage is checked with check_storage_inside.
H5::Group open_group_inside(const H5::H5File &file, const std::string &name);
H5::DataSet open_dataset_inside(const H5::H5File &file, const std::string &name);
// Refuses a dataset whose raw data lives in external files ("<what> stores
// its data in external files") or that is virtual ("<what> is a virtual
// dataset"); `what` names it, e.g. "'data' dataset".
void check_storage_inside(const H5::DataSet &ds, const std::string &what);

// --- writing ----------------------------------------------------------------

// Chunk {min(n, 65536)} with deflate 3; contiguous when n == 0.
H5::DSetCreatPropList vector_plist(std::size_t n);
// Chunk {r, cols} holding as many whole rows of `elem` bytes as fit in 1 MiB
// (at least one, never more than the matrix has), deflate 3. Needs cols > 0.
H5::DSetCreatPropList matrix_plist(std::size_t rows, std::size_t cols, std::size_t elem);

// A one-dimensional numeric dataset by the vector rule, written in one call.
void write_vector(H5::H5File &file, const char *name, const void *values, std::size_t n, const H5::PredType &type);

// Rows per chunk that matrix_plist gives.
std::size_t matrix_chunk_rows(std::size_t rows, std::size_t cols, std::size_t elem);

// A dataset of fixed-length strings as long as the longest name (at least
// one byte), chunk {1} and deflate 3 when there is a name.
void write_string_dataset(H5::H5File &file, const char *name, const std::vector<std::string> &names);

// --- replacing a file -------------------------------------------------------

// The descriptor under the file that `object` (a file, dataset, ...) lies
// in, when it was opened with the default driver; -1 otherwise.
int file_descriptor(hid_t object) noexcept;
// Starts the writeback of what has been written to `fd` so far, without
// waiting for it, so that the sync before a file replaces its target finds
// little left to do. Nothing for fd < 0.
void start_writeback(int fd) noexcept;
// Whether both paths name one existing file (device and inode, links
// followed).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b);

// Writes `target` through `write`, which creates (truncating) and fills the
// new file it is given (through created_file) and throws on failure (an
// interrupt between its batches included), so that a failed write leaves an
// existing target as it was and a successful one keeps what a plain write
// keeps:
// - a symbolic link is followed: the link stays, the file it names is
//   replaced; a chain longer than the system follows (a loop) is refused
//   with ELOOP, as open refuses it;
// - an existing target is opened once, before anything is created, and
//   only that descriptor is written later; one that is not a regular file
//   (a named pipe, a device, a socket, or a link to one) is refused with
//   std::invalid_argument "<context>: the target is not a regular file",
//   and a directory or a file the process may not write with
//   std::runtime_error;
// - the new file is a temporary beside the target (same directory, so the
//   rename stays on one file system): unnamed (O_TMPFILE, written through
//   its /proc/self/fd path) where the file system can make one, so that a
//   killed write leaves nothing behind, otherwise uniquely named. Every
//   temporary is made 0600; once `write` has succeeded, the one beside the
//   target is given an existing target's owner and group (as far as the
//   process may set them) and permission bits (a new target's: 0666 less
//   the umask), synced, given a name and renamed over the target, and the
//   directory is synced; a failure or an interrupt before the rename
//   removes it. A failed write is reported as "unable to write <the
//   file's label> (<cause>)";
// - where no file can be created beside an existing target, the new file is
//   written complete in the system's temporary directory (TMPDIR honoured)
//   and then copied over the target, which keeps its inode, owner, group
//   and mode (and so its other hard links see the new contents); where the
//   rename over it is refused (a sticky directory holding someone else's
//   file) the complete temporary beside it is copied likewise. Copies over
//   one target wait for each other (a lock on the target's descriptor);
//   the room for the new size is secured before the first byte changes
//   (reserved, or where the file system cannot reserve, zeros written past
//   the old end, which is restored on failure). A failure before the copy
//   leaves the target as it was; one during the copy is reported as having
//   left it incomplete. Where no temporary can be created at all, the write
//   is refused and the target left as it was.
// A hard link to a renamed-over target keeps the old contents. `context`
// (operation(path)) heads the std::runtime_error of a failure outside
// `write`.
void write_keeping_target(const std::filesystem::path &target, const std::string &context,
                          const std::function<void(const new_file &)> &write);

}  // namespace duroviz::h5

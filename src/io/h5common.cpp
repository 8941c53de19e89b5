#include "io/h5common.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include <zlib.h>

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace duroviz::h5 {

namespace fs = std::filesystem;

// --- paths ------------------------------------------------------------------

std::string extension(const fs::path &path) {
    const std::string &s = path.native();
    const std::size_t slash = s.rfind('/');
    const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

std::string lower_extension(const fs::path &path) {
    std::string e = extension(path);
    for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

void check_extension(const fs::path &path, const std::vector<std::string> &allowed) {
    const std::string e = lower_extension(path);
    if (std::find(allowed.begin(), allowed.end(), e) == allowed.end())
        throw std::invalid_argument("Unsupported file extension for path: " + display(path));
}

void check_no_nul(const fs::path &path) {
    const std::string &s = path.native();
    if (s.find('\0') == std::string::npos) return;
    std::string shown;
    for (char c : s) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    throw std::invalid_argument("Path must not contain NUL bytes: " + shown);
}

std::string display(const fs::path &path) { return path.native(); }

// --- library ----------------------------------------------------------------

void library_check() {
    H5check();
    H5open();
}

void rethrow_as_runtime_error(const std::string &context) {
    try {
        throw;
    } catch (const H5::Exception &e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        throw std::runtime_error(context + ": " + detail);
    }
}

namespace {

// The descriptor under a file opened with the default (sec2) driver, or -1.
int sec2_descriptor(hid_t file) noexcept {
    int fd = -1;
    const hid_t fapl = H5Fget_access_plist(file);
    if (fapl < 0) return -1;
    void *handle = nullptr;
    if (H5Pget_driver(fapl) == H5FD_SEC2 && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle)
        fd = *static_cast<int *>(handle);
    H5Pclose(fapl);
    return fd;
}

}  // namespace

created_file::created_file(const fs::path &path) {
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0) fail("H5Pcreate", "H5Pcreate failed");
    // No chunk cache: a chunk is compressed and written by the write call
    // itself, which then reports a full disk, instead of at a close.
    if (H5Pset_cache(fapl, 0, 1, 0, 1.0) < 0) {
        H5Pclose(fapl);
        fail("H5Pset_cache", "H5Pset_cache failed");
    }
    id_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    if (id_ < 0) fail("H5File constructor", "H5Fcreate failed");
}

created_file::~created_file() {
    if (id_ >= 0) give_up();
}

void created_file::finish() {
    if (id_ < 0) return;
    // A flush that fails leaves the library in a state that crashes later:
    // the space the pending writes go to (all of it below the end of the
    // file's address space) is reserved first, so that a full disk is found
    // here instead.
    if (const int fd = sec2_descriptor(id_); fd >= 0) {
        haddr_t eoa = 0;
        if (H5Fget_eoa(id_, &eoa) >= 0 && eoa > 0) {
            const int r = ::fallocate(fd, 0, 0, static_cast<off_t>(eoa));
            if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINTR) {
                const int err = errno;
                give_up();
                fail("H5Fflush", std::string("unable to reserve space for the file (") + std::strerror(err) + ")");
            }
        }
    }
    if (H5Fflush(id_, H5F_SCOPE_LOCAL) < 0) {
        give_up();
        fail("H5Fflush", "H5Fflush failed");
    }
    const herr_t r = H5Fclose(id_);
    id_ = -1;
    if (r < 0) fail("H5Fclose", "H5Fclose failed");
}

void created_file::give_up() noexcept {
    const hid_t id = id_;
    id_ = -1;
    bool redirected = false;
    if (const int fd = sec2_descriptor(id); fd >= 0) {
        const int mem = ::memfd_create("duroviz-discarded", MFD_CLOEXEC);
        if (mem >= 0) {
            redirected = ::dup2(mem, fd) >= 0;
            ::close(mem);
        }
    }
    if (!redirected) {
        H5Fclose(id);
        return;
    }
    // A file-size limit binds anonymous memory too: lifted to its hard
    // value for the few writes of the close.
    struct rlimit lim {};
    const bool limited = ::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != lim.rlim_max;
    if (limited) {
        struct rlimit wide = lim;
        wide.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &wide);
    }
    H5Fclose(id);
    if (limited) ::setrlimit(RLIMIT_FSIZE, &lim);
}

void fail(const char *func, const std::string &detail) { throw H5::Exception(func, detail); }

std::string dataset_label(const H5::DataSet &ds) {
    std::string name;
    try {
        name = ds.getObjName();
    } catch (const H5::Exception &) {
    }
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    return "'" + name + "' dataset";
}

std::size_t element_count(const H5::DataSet &ds) {
    const H5::DataSpace space = ds.getSpace();
    const hssize_t n = space.getSimpleExtentNpoints();
    if (n < 0) fail("H5Sget_simple_extent_npoints", "H5Sget_simple_extent_npoints failed");
    return static_cast<std::size_t>(n);
}

std::size_t checked_mul(std::size_t a, std::size_t b, const std::string &what) {
    if (a != 0 && static_cast<unsigned __int128>(a) * b > UINT64_MAX) throw std::overflow_error(what);
    return a * b;
}

// --- reading ----------------------------------------------------------------

void check_declared_size(std::size_t bytes, std::size_t stored, const std::string &what) {
    constexpr std::size_t floor = std::size_t(64) << 20;
    if (bytes <= floor) return;
    if (bytes / 4096 <= stored) return;
    throw std::runtime_error(what + ": declared size exceeds the data stored in the file");
}

void check_declared_size(const H5::DataSet &ds, std::size_t bytes, const std::string &what) {
    check_declared_size(bytes, static_cast<std::size_t>(ds.getStorageSize()), what);
}

void check_not_truncated(const H5::DataSet &ds, const std::string &what) {
    const hid_t file = H5Iget_file_id(ds.getId());
    if (file < 0) return;
    haddr_t eoa = 0;
    const int fd = sec2_descriptor(file);
    const bool known = H5Fget_eoa(file, &eoa) >= 0;
    H5Fclose(file);
    struct stat st {};
    if (fd < 0 || !known || ::fstat(fd, &st) != 0) return;
    if (static_cast<unsigned long long>(st.st_size) < eoa)
        fail("H5Dread", what + ": file is truncated (" + std::to_string(st.st_size) + " of " +
                            std::to_string(eoa) + " bytes)");
}

std::vector<std::string> read_string_dataset(const H5::DataSet &ds) {
    const std::size_t n = element_count(ds);
    const H5::DataType stored = ds.getDataType();
    if (stored.getClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    if (n == 0) return {};
    std::vector<std::string> out;
    const htri_t vl = H5Tis_variable_str(stored.getId());
    if (vl < 0) fail("H5Tis_variable_str", "H5Tis_variable_str failed");
    if (vl > 0) {
        const std::string what = dataset_label(ds);
        if (n > max_elements<char *>()) throw_vector_length();
        check_declared_size(ds, n * sizeof(char *), what);
        vl_texts texts(n);
        ds.read(texts.p.data(), stored);
        out.reserve(n);
        for (char *&q : texts.p) {
            if (!q) {
                out.emplace_back();
                continue;
            }
            out.emplace_back(q);
            H5free_memory(q);
            q = nullptr;
        }
        return out;
    }
    const std::size_t s = stored.getSize();
    // The product is the size of one allocation: checked, so a tiny file
    // cannot make it wrap and the read below run past the buffer.
    const std::string what = dataset_label(ds);
    const std::size_t bytes = checked_mul(n, s, (what + ": n*size overflows size_t").c_str());
    if (bytes > max_elements<char>()) throw_vector_length();
    check_declared_size(ds, bytes, what);
    buffer<char> raw(bytes);
    if (bytes) ds.read(raw.data(), stored);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char *e = raw.data() + i * s;
        std::size_t len = s;
        while (len > 0 && e[len - 1] == '\0') --len;
        out.emplace_back(e, len);
    }
    return out;
}

// --- writing ----------------------------------------------------------------

H5::DSetCreatPropList vector_plist(std::size_t n) {
    H5::DSetCreatPropList plist;
    if (n > 0) {
        const hsize_t chunk[1] = {static_cast<hsize_t>(std::min<std::size_t>(n, 65536))};
        plist.setChunk(1, chunk);
        plist.setDeflate(3);
    }
    return plist;
}

std::size_t matrix_chunk_rows(std::size_t rows, std::size_t cols, std::size_t elem) {
    if (rows == 0 || cols == 0) return 1;
    return std::min(rows, std::max<std::size_t>(1, 1048576 / (elem * cols)));
}

H5::DSetCreatPropList matrix_plist(std::size_t rows, std::size_t cols, std::size_t elem) {
    const std::size_t r = matrix_chunk_rows(rows, cols, elem);
    H5::DSetCreatPropList plist;
    const hsize_t chunk[2] = {static_cast<hsize_t>(r), static_cast<hsize_t>(cols)};
    plist.setChunk(2, chunk);
    plist.setDeflate(3);
    return plist;
}

void write_vector(H5::H5File &file, const char *name, const void *values, std::size_t n,
                  const H5::PredType &type) {
    const hsize_t dims[1] = {static_cast<hsize_t>(n)};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist = vector_plist(n);
    H5::DataSet ds = file.createDataSet(name, type, space, plist);
    if (n > 0) ds.write(values, type);
}

void write_deflated_rows(H5::DataSet &ds, const void *rows, std::size_t first, std::size_t count,
                         std::size_t total, std::size_t cols, std::size_t elem) {
    if (count == 0 || cols == 0) return;
    const std::size_t row_bytes = cols * elem;
    const std::size_t chunk_rows = matrix_chunk_rows(total, cols, elem);
    const std::size_t chunk_bytes = chunk_rows * row_bytes;
    const uLong bound = compressBound(static_cast<uLong>(chunk_bytes));
    const std::size_t chunks = (count + chunk_rows - 1) / chunk_rows;
    const std::size_t group = std::max<std::size_t>(1, (std::size_t(64) << 20) / chunk_bytes);
    std::vector<buffer<unsigned char>> out(std::min(group, chunks));
    std::vector<uLongf> sizes(out.size());
    std::vector<int> status(out.size());
    const auto *src = static_cast<const unsigned char *>(rows);
    for (std::size_t g0 = 0; g0 < chunks; g0 += group) {
        const std::size_t n = std::min(group, chunks - g0);
        for (std::size_t k = 0; k < n; ++k)
            if (out[k].size() < bound) out[k] = buffer<unsigned char>(bound);
        // Only the last chunk of the rows can be cut short by the end of the
        // dataset; the part beyond it holds the fill value 0, as the library
        // itself leaves it.
        const bool edge_here = g0 + n == chunks && count % chunk_rows != 0;
        for_rows_with(
            n, serial_batches, [&] { return edge_here ? buffer<unsigned char>(chunk_bytes) : buffer<unsigned char>(); },
            [&](buffer<unsigned char> &edge, std::size_t k) {
                const std::size_t r0 = (g0 + k) * chunk_rows;
                const std::size_t nr = std::min(chunk_rows, count - r0);
                const unsigned char *in = src + r0 * row_bytes;
                if (nr < chunk_rows) {
                    std::memcpy(edge.data(), in, nr * row_bytes);
                    std::memset(edge.data() + nr * row_bytes, 0, chunk_bytes - nr * row_bytes);
                    in = edge.data();
                }
                sizes[k] = bound;
                status[k] = compress2(out[k].data(), &sizes[k], in, static_cast<uLong>(chunk_bytes), 3);
            });
        for (std::size_t k = 0; k < n; ++k) {
            if (status[k] == Z_MEM_ERROR) throw std::bad_alloc();
            if (status[k] != Z_OK) fail("H5Dwrite_chunk", "deflate failed");
            const hsize_t offset[2] = {static_cast<hsize_t>(first + (g0 + k) * chunk_rows), 0};
            if (H5Dwrite_chunk(ds.getId(), H5P_DEFAULT, 0, offset, static_cast<std::size_t>(sizes[k]),
                               out[k].data()) < 0)
                fail("H5Dwrite_chunk", "H5Dwrite_chunk failed");
        }
    }
}

void write_string_dataset(H5::H5File &file, const char *name, const std::vector<std::string> &names) {
    std::size_t w = 1;
    for (const std::string &s : names) w = std::max(w, s.size());
    const std::size_t n = names.size();
    const std::size_t bytes = checked_mul(n, w, "string dataset: n*size overflows size_t");
    H5::StrType type(H5::PredType::C_S1);
    type.setSize(w);
    const hsize_t dims[1] = {static_cast<hsize_t>(n)};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist;
    if (n > 0) {
        const hsize_t chunk[1] = {1};
        plist.setChunk(1, chunk);
        plist.setDeflate(3);
    }
    H5::DataSet ds = file.createDataSet(name, type, space, plist);
    if (n == 0) return;
    buffer<char> raw(bytes);
    for (std::size_t i = 0; i < n; ++i)
        if (!names[i].empty()) std::memcpy(raw.data() + i * w, names[i].data(), names[i].size());
    ds.write(raw.data(), type);
}

// --- replacing a file -------------------------------------------------------

namespace {

[[noreturn]] void sys_fail(const std::string &context, const char *what, int err) {
    throw std::runtime_error(context + ": " + what + " (" + std::strerror(err) + ")");
}

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling chain ends at the name that the write will create.
fs::path resolve_links(const fs::path &target) {
    fs::path p = target;
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

}  // namespace

replacement_file::replacement_file(const fs::path &target, const std::string &context)
    : final_(resolve_links(target)), context_(context) {
    struct stat st {};
    const bool exists = ::stat(final_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) sys_fail(context_, "unable to create file", EISDIR);
    // A file we may not write keeps refusing the write, as an in-place
    // truncation would, instead of being replaced through its directory.
    if (exists && ::access(final_.c_str(), W_OK) != 0) sys_fail(context_, "unable to create file", errno);

    const fs::path dir = final_.parent_path();
    std::string base = final_.filename().native();
    if (base.size() > 180) base.resize(180);  // room for the suffix within NAME_MAX
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(gen()));
        fs::path cand = dir / ("." + base + suffix);
        const int fd = ::open(cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            sys_fail(context_, "unable to create file", errno);
        }
        if (exists) (void)::fchmod(fd, st.st_mode & 07777);
        ::close(fd);
        temp_ = std::move(cand);
        return;
    }
    sys_fail(context_, "unable to create file", EEXIST);
}

replacement_file::~replacement_file() {
    if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void replacement_file::commit() {
    if (::rename(temp_.c_str(), final_.c_str()) != 0) sys_fail(context_, "unable to replace file", errno);
    done_ = true;
}

}  // namespace duroviz::h5

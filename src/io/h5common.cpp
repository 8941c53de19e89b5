#include "io/h5common.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>


#include "core/array.hpp"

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

void check_regular_input(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw H5::FileIException("H5Fopen", "not a regular file");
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

namespace {

// MemoryError with a text of its own.
class declared_size_error : public std::bad_alloc {
public:
    explicit declared_size_error(std::string text) : text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A number from a control-group file ("max" and anything unreadable: none).
// Read without the C library's buffered streams: nothing is allocated.
bool read_limit_file(const char *path, unsigned long long &out) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return false;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    out = v;
    return true;
}

}  // namespace

std::size_t memory_limit() noexcept {
    using u128 = unsigned __int128;
    u128 limit = UINT64_MAX;
    unsigned long long swap = 0;
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) {
        const u128 unit = si.mem_unit ? si.mem_unit : 1;
        limit = (static_cast<u128>(si.totalram) + si.totalswap) * unit;
        swap = static_cast<unsigned long long>(static_cast<u128>(si.totalswap) * unit);
    } else {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) limit = static_cast<u128>(pages) * static_cast<u128>(page);
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl {};
        if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = std::min<u128>(limit, rl.rlim_cur);
    }
    unsigned long long cg = 0;
    if (read_limit_file("/sys/fs/cgroup/memory.max", cg)) {
        unsigned long long cg_swap = swap;
        if (read_limit_file("/sys/fs/cgroup/memory.swap.max", cg_swap)) cg_swap = std::min(cg_swap, swap);
        limit = std::min<u128>(limit, static_cast<u128>(cg) + cg_swap);
    } else if (read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes", cg)) {
        limit = std::min<u128>(limit, cg);
    }
    return static_cast<std::size_t>(std::min<u128>(limit, SIZE_MAX));
}

void check_fits_memory(std::size_t bytes, const std::string &what) {
    if (bytes <= memory_limit()) return;
    throw declared_size_error(what + ": declared size of " + std::to_string(bytes) +
                              " bytes exceeds the memory of this machine");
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
        fail("H5Dread",
             what + ": file is truncated (" + std::to_string(st.st_size) + " of " + std::to_string(eoa) + " bytes)");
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
        check_fits_memory(n * sizeof(char *), what);
        vl_texts texts(n);
        read_checked(ds, stored.getId(), texts.p.data(), what, false);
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
    check_fits_memory(bytes, what);
    buffer<char> raw(bytes);
    if (bytes) read_checked(ds, stored.getId(), raw.data(), what, false);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char *e = raw.data() + i * s;
        std::size_t len = s;
        while (len > 0 && e[len - 1] == '\0') --len;
        out.emplace_back(e, len);
    }
    return out;
}

// --- staying inside the file -----------------------------------------------

namespace {

// The library's own bound on the soft links of one traversal.
constexpr int max_soft_links = 16;

std::vector<std::string> path_components(const std::string &p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        std::string c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        i = j + 1;
    }
    return out;
}

std::string child(const std::string &group, const std::string &name) {
    return group == "/" ? "/" + name : group + "/" + name;
}

struct resolved {
    std::string path;
    bool found = true;  // false: a part of the path does not exist
};

// `path` taken from the group `base` (itself reached by hard links), with
// every soft link replaced by the hard path of its target.
resolved resolve(hid_t file, const std::string &base, const std::string &path, const std::string &shown, int &budget) {
    resolved r{(!path.empty() && path[0] == '/') ? std::string("/") : base};
    for (const std::string &c : path_components(path)) {
        const std::string next = child(r.path, c);
        if (!r.found) {
            r.path = next;
            continue;
        }
        // Only hard links lead to r.path, so this looks into the file alone.
        const htri_t exists = H5Lexists(file, next.c_str(), H5P_DEFAULT);
        if (exists < 0) fail("H5Lexists", "H5Lexists failed");
        if (exists == 0) {
            r.path = next;
            r.found = false;
            continue;
        }
        H5L_info_t info{};
        if (H5Lget_info(file, next.c_str(), &info, H5P_DEFAULT) < 0) fail("H5Lget_info", "H5Lget_info failed");
        if (info.type == H5L_TYPE_HARD) {
            r.path = next;
            continue;
        }
        if (info.type == H5L_TYPE_EXTERNAL) fail("H5Lget_info", "'" + shown + "' is an external link to another file");
        if (info.type != H5L_TYPE_SOFT) fail("H5Lget_info", "'" + shown + "' is a user-defined link");
        if (--budget < 0) fail("H5Lget_info", "'" + shown + "': too many soft links");
        std::string target(info.u.val_size + 1, '\0');
        if (H5Lget_val(file, next.c_str(), target.data(), target.size(), H5P_DEFAULT) < 0)
            fail("H5Lget_val", "H5Lget_val failed");
        target.resize(std::strlen(target.c_str()));
        r = resolve(file, r.path, target, shown, budget);
    }
    return r;
}

unsigned long file_number(hid_t id) {
    H5O_info_t info{};
    if (H5Oget_info2(id, &info, H5O_INFO_BASIC) < 0) fail("H5Oget_info2", "H5Oget_info2 failed");
    return info.fileno;
}

// An object reached by hard links lies in the file; checked once more on
// the open object, whatever the library's traversal did.
void check_same_file(hid_t file, hid_t object, const std::string &shown) {
    if (file_number(file) != file_number(object)) fail("H5Oopen", "'" + shown + "' lies in another file");
}

}  // namespace

std::string inside_path(hid_t file, const std::string &name) {
    int budget = max_soft_links;
    return resolve(file, "/", name, name, budget).path;
}

bool has_member(const H5::H5File &file, const std::string &name) {
    const std::size_t slash = name.find_last_of('/');
    std::string parent = "/";
    if (slash != std::string::npos) {
        int budget = max_soft_links;
        const resolved r = resolve(file.getId(), "/", name.substr(0, slash), name, budget);
        if (!r.found) return false;
        parent = r.path;
    }
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == ".") return true;
    const htri_t exists = H5Lexists(file.getId(), child(parent, last).c_str(), H5P_DEFAULT);
    if (exists < 0) fail("H5Lexists", "H5Lexists failed");
    return exists > 0;
}

H5::Group open_group_inside(const H5::H5File &file, const std::string &name) {
    H5::Group g = file.openGroup(inside_path(file.getId(), name));
    check_same_file(file.getId(), g.getId(), name);
    return g;
}

H5::DataSet open_dataset_inside(const H5::H5File &file, const std::string &name) {
    H5::DataSet ds = file.openDataSet(inside_path(file.getId(), name));
    check_same_file(file.getId(), ds.getId(), name);
    check_storage_inside(ds, "'" + name + "' dataset");
    return ds;
}

void check_storage_inside(const H5::DataSet &ds, const std::string &what) {
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    const H5D_layout_t layout = H5Pget_layout(dcpl.getId());
    if (layout < 0) fail("H5Pget_layout", "H5Pget_layout failed");
    if (layout == H5D_VIRTUAL) fail("H5Dopen2", what + " is a virtual dataset (its data lies in other files)");
    const int external = H5Pget_external_count(dcpl.getId());
    if (external < 0) fail("H5Pget_external_count", "H5Pget_external_count failed");
    if (external > 0) fail("H5Dopen2", what + " stores its data in external files");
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

void write_vector(H5::H5File &file, const char *name, const void *values, std::size_t n, const H5::PredType &type) {
    const hsize_t dims[1] = {static_cast<hsize_t>(n)};
    H5::DataSpace space(1, dims);
    H5::DSetCreatPropList plist = vector_plist(n);
    H5::DataSet ds = file.createDataSet(name, type, space, plist);
    if (n > 0) ds.write(values, type);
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

// A uniquely named, still empty file beside `final` that already carries
// the existing target's owner, group and mode; removed again unless kept.
class temporary_file {
public:
    // Empty path() when the directory refuses new files (EACCES, EPERM).
    temporary_file(const fs::path &final, const struct stat *existing, const std::string &context) {
        const fs::path dir = final.parent_path();
        std::string base = final.filename().native();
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
                if (existing && (errno == EACCES || errno == EPERM)) return;
                sys_fail(context, "unable to create file", errno);
            }
            if (existing) {
                // Owner and group first: changing them clears the set-id bits.
                if (::fchown(fd, existing->st_uid, existing->st_gid) != 0)
                    (void)::fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
                (void)::fchmod(fd, existing->st_mode & 07777);
            }
            ::close(fd);
            path_ = std::move(cand);
            return;
        }
        sys_fail(context, "unable to create file", EEXIST);
    }
    ~temporary_file() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;

    const fs::path &path() const noexcept { return path_; }
    void kept() noexcept { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

void write_keeping_target(const fs::path &target, const std::string &context,
                          const std::function<void(const fs::path &)> &write) {
    const fs::path final = resolve_links(target);
    struct stat st {};
    const bool exists = ::stat(final.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) sys_fail(context, "unable to create file", EISDIR);
    // Replacing a pipe or a device by a regular file would change what
    // every other user of that name reaches; writing into one is no file.
    if (exists && !S_ISREG(st.st_mode)) throw std::invalid_argument(context + ": the target is not a regular file");
    // A file we may not write keeps refusing the write, as an in-place
    // truncation would, instead of being replaced through its directory.
    if (exists && ::access(final.c_str(), W_OK) != 0) sys_fail(context, "unable to create file", errno);

    temporary_file temp(final, exists ? &st : nullptr, context);
    if (temp.path().empty()) {
        write(final);
        return;
    }
    write(temp.path());
    if (::rename(temp.path().c_str(), final.c_str()) == 0) {
        temp.kept();
        return;
    }
    const int err = errno;
    if (!exists || (err != EPERM && err != EACCES)) sys_fail(context, "unable to replace file", err);
    ::unlink(temp.path().c_str());
    temp.kept();
    write(final);
}

}  // namespace duroviz::h5

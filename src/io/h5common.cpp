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
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>


#include "core/array.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"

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
        throw_quoting<std::invalid_argument>("Unsupported file extension for path: ", display(path));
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

namespace {

// The last library failure of this thread: the function called through the
// library's interface (the outermost entry of its error stack) and the
// innermost entry's message, where the failure was detected. Fixed buffers:
// they are filled from inside the library, where nothing may throw.
struct library_failure {
    bool set = false;
    char function[128] = {};
    char message[1024] = {};
};

thread_local library_failure last_failure;
// Open quiet_failures scopes of this thread.
thread_local int quiet_scopes = 0;

void copy_text(char *dst, std::size_t cap, const char *src) noexcept {
    std::snprintf(dst, cap, "%s", src ? src : "");
}

herr_t record_entry(unsigned n, const H5E_error2_t *entry, void *) noexcept {
    // Walked upward: the first entry is the innermost, the last the
    // interface function.
    if (n == 0) copy_text(last_failure.message, sizeof last_failure.message, entry->desc);
    copy_text(last_failure.function, sizeof last_failure.function, entry->func_name);
    return 0;
}

herr_t record_failure(hid_t stack, void *) noexcept {
    if (quiet_scopes > 0) return 0;
    last_failure = library_failure{};
    if (H5Ewalk2(stack, H5E_WALK_UPWARD, record_entry, nullptr) >= 0 && last_failure.message[0])
        last_failure.set = true;
    // The library's own dump on standard error stays as its default handler
    // prints it; only the recording is added.
    (void)H5Eprint2(stack, stderr);
    return 0;
}

// "unable to open file: name = 'x', errno = 2, error message = 'No such file
// or directory', flags = 0" as "unable to open file (No such file or
// directory)": the system's text, without the addresses, times and offsets
// that follow it. Any other message is kept whole.
std::string cause_text(const std::string &message) {
    static const std::string key = "error message = '";
    const std::size_t k = message.find(key);
    if (k == std::string::npos) return message;
    const std::size_t b = k + key.size();
    const std::size_t e = message.find('\'', b);
    const std::string system = message.substr(b, e == std::string::npos ? std::string::npos : e - b);
    const std::size_t head = std::min(message.find(": "), message.find(", "));
    std::string out = message.substr(0, std::min(head, k));
    while (!out.empty() && (out.back() == ' ' || out.back() == ',' || out.back() == ':')) out.pop_back();
    return out.empty() ? system : out + " (" + system + ")";
}

}  // namespace

void capture_library_errors() noexcept {
    H5E_auto2_t func = nullptr;
    void *data = nullptr;
    if (H5Eget_auto2(H5E_DEFAULT, &func, &data) < 0 || func != record_failure)
        (void)H5Eset_auto2(H5E_DEFAULT, record_failure, nullptr);
    last_failure.set = false;
}

quiet_failures::quiet_failures() noexcept { ++quiet_scopes; }
quiet_failures::~quiet_failures() { --quiet_scopes; }

void library_check() {
    H5check();
    H5open();
    capture_library_errors();
}

void rethrow_as_runtime_error(const std::string &context) {
    try {
        throw;
    } catch (const H5::Exception &e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        // The recorded failure belongs to this exception when the exception
        // reports that very function's failure ("H5Dread failed"); our own
        // checks raise texts of their own and get nothing appended.
        if (last_failure.set) {
            const std::string suffix = std::string(last_failure.function) + " failed";
            const bool same = detail.size() >= suffix.size() &&
                              detail.compare(detail.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (same) {
                const std::string cause = cause_text(last_failure.message);
                if (!cause.empty() && detail.find(cause) == std::string::npos) detail += ": " + cause;
            }
            last_failure.set = false;
        }
        throw std::runtime_error(context + ": " + detail);
    }
}

namespace {

// --- the descriptor driver ---------------------------------------------------
//
// Writes go to a file that is already open, whatever its name, or without
// one (an unnamed temporary has none the library could open: its
// /proc/self/fd path is a link that does not resolve). Apart from how it
// opens, it does what the default (sec2) driver does, with the same feature
// flags but the one that makes the library resolve the name as a path, so
// the files it writes are the ones sec2 would write. What the system refuses
// (a full disk, a file-size limit, a quota) is remembered in the file's
// write_fault instead of being reported to the library, which does not
// survive a failed write (see write_fault).

// The driver's property: the descriptor and where its failures go.
struct fd_info {
    int fd;
    write_fault *fault;
};

struct fd_file {
    H5FD_t pub;  // first: the library sees this part
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    write_fault *fault = nullptr;
};

constexpr haddr_t fd_maxaddr = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

void fd_error(hid_t minor, const char *func, const std::string &what, int err) {
    const std::string text = what + " (" + std::strerror(err) + ")";
    H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text.c_str());
}

void *fd_fapl_copy(const void *info) {
    void *p = std::malloc(sizeof(fd_info));
    if (p) std::memcpy(p, info, sizeof(fd_info));
    return p;
}

herr_t fd_fapl_free(void *info) {
    std::free(info);
    return 0;
}

void *fd_fapl_get(H5FD_t *file) {
    const auto *f = reinterpret_cast<fd_file *>(file);
    const fd_info info{f->fd, f->fault};
    return fd_fapl_copy(&info);
}

// Whether nothing more may reach the descriptor.
bool stopped(const fd_file *f) noexcept { return f->fault->err != 0 || f->fault->discarded; }

// The first failure is kept; the library is told the call succeeded.
herr_t remember(fd_file *f, int err) noexcept {
    if (f->fault->err == 0) f->fault->err = err ? err : EIO;
    return 0;
}

H5FD_t *fd_open(const char *, unsigned flags, hid_t fapl, haddr_t) {
    const void *info = H5Pget_driver_info(fapl);
    fd_info given{};
    if (info) std::memcpy(&given, info, sizeof given);
    if (!info || !given.fault) {
        fd_error(H5E_CANTOPENFILE, "fd_open", "no descriptor given", EINVAL);
        return nullptr;
    }
    const int fd = ::fcntl(given.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fd_error(H5E_CANTOPENFILE, "fd_open", "unable to open file", errno);
        return nullptr;
    }
    if ((flags & H5F_ACC_TRUNC) && ::ftruncate(fd, 0) != 0) {
        fd_error(H5E_CANTOPENFILE, "fd_open", "unable to truncate file", errno);
        ::close(fd);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fd_error(H5E_CANTOPENFILE, "fd_open", "unable to open file", errno);
        ::close(fd);
        return nullptr;
    }
    auto *f = static_cast<fd_file *>(std::calloc(1, sizeof(fd_file)));
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->eof = static_cast<haddr_t>(st.st_size);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->fault = given.fault;
    return &f->pub;
}

// A close can report a write that failed after it was accepted (NFS).
herr_t fd_close(H5FD_t *file) {
    auto *f = reinterpret_cast<fd_file *>(file);
    if (::close(f->fd) != 0 && errno != EINTR && !f->fault->discarded) remember(f, errno);
    std::free(f);
    return 0;
}

int fd_cmp(const H5FD_t *a, const H5FD_t *b) {
    const auto *x = reinterpret_cast<const fd_file *>(a);
    const auto *y = reinterpret_cast<const fd_file *>(b);
    if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return 0;
}

herr_t fd_query(const H5FD_t *, unsigned long *flags) {
    if (flags)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_SUPPORTS_SWMR_IO | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

haddr_t fd_get_eoa(const H5FD_t *file, H5FD_mem_t) { return reinterpret_cast<const fd_file *>(file)->eoa; }

herr_t fd_set_eoa(H5FD_t *file, H5FD_mem_t, haddr_t addr) {
    reinterpret_cast<fd_file *>(file)->eoa = addr;
    return 0;
}

haddr_t fd_get_eof(const H5FD_t *file, H5FD_mem_t) { return reinterpret_cast<const fd_file *>(file)->eof; }

herr_t fd_get_handle(H5FD_t *file, hid_t, void **handle) {
    if (!handle) return -1;
    *handle = &reinterpret_cast<fd_file *>(file)->fd;
    return 0;
}

herr_t fd_read(H5FD_t *file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void *buf) {
    auto *f = reinterpret_cast<fd_file *>(file);
    if (addr > fd_maxaddr || size > fd_maxaddr - addr) {
        fd_error(H5E_OVERFLOW, "fd_read", "address beyond the file's addressable range", EOVERFLOW);
        return -1;
    }
    auto *p = static_cast<unsigned char *>(buf);
    while (size > 0) {
        const ssize_t n = ::pread(f->fd, p, std::min<size_t>(size, 1u << 30), static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            fd_error(H5E_READERROR, "fd_read", "file read failed", errno);
            return -1;
        }
        if (n == 0) {  // beyond the end: zeros, as sec2 reads them
            std::memset(p, 0, size);
            break;
        }
        p += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Once a write has failed (or the file is discarded), the end of file
// moves as if every write had reached it, so that the library's view of the
// file stays the one it would have had.
herr_t fd_write(H5FD_t *file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void *buf) {
    auto *f = reinterpret_cast<fd_file *>(file);
    if (addr > fd_maxaddr || size > fd_maxaddr - addr) return remember(f, EFBIG);
    if (addr + size > f->eof) f->eof = addr + size;
    if (stopped(f)) return 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    while (size > 0) {
        const ssize_t n = ::pwrite(f->fd, p, std::min<size_t>(size, 1u << 30), static_cast<off_t>(addr));
        if (n < 0) {
            if (errno == EINTR) continue;
            return remember(f, errno);
        }
        if (n == 0) return remember(f, EIO);
        p += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<size_t>(n);
    }
    return 0;
}

herr_t fd_truncate(H5FD_t *file, hid_t, hbool_t) {
    auto *f = reinterpret_cast<fd_file *>(file);
    if (f->eoa == f->eof) return 0;
    const haddr_t eoa = f->eoa;
    f->eof = eoa;
    if (stopped(f)) return 0;
    if (eoa > fd_maxaddr) return remember(f, EFBIG);
    if (::ftruncate(f->fd, static_cast<off_t>(eoa)) != 0) return remember(f, errno);
    return 0;
}

// The file is our own and reached by no one else: nothing to lock.
herr_t fd_lock(H5FD_t *, hbool_t) { return 0; }
herr_t fd_unlock(H5FD_t *) { return 0; }

// Named members, so that the same table builds for the library series whose
// driver table begins with a version and a driver value (1.14 on) and for
// those whose table does not.
const H5FD_class_t fd_class = {
#ifdef H5FD_CLASS_VERSION
    .version = H5FD_CLASS_VERSION,
    .value = static_cast<H5FD_class_value_t>(H5_VFD_RESERVED + 0x2d5),  // private, unregistered
#endif
    .name = "duroviz_fd",
    .maxaddr = fd_maxaddr,
    .fc_degree = H5F_CLOSE_WEAK,
    .terminate = nullptr,
    .sb_size = nullptr,
    .sb_encode = nullptr,
    .sb_decode = nullptr,
    .fapl_size = sizeof(fd_info),
    .fapl_get = fd_fapl_get,
    .fapl_copy = fd_fapl_copy,
    .fapl_free = fd_fapl_free,
    .dxpl_size = 0,
    .dxpl_copy = nullptr,
    .dxpl_free = nullptr,
    .open = fd_open,
    .close = fd_close,
    .cmp = fd_cmp,
    .query = fd_query,
    .get_type_map = nullptr,
    .alloc = nullptr,
    .free = nullptr,
    .get_eoa = fd_get_eoa,
    .set_eoa = fd_set_eoa,
    .get_eof = fd_get_eof,
    .get_handle = fd_get_handle,
    .read = fd_read,
    .write = fd_write,
#ifdef H5FD_CLASS_VERSION
    .read_vector = nullptr,
    .write_vector = nullptr,
    .read_selection = nullptr,
    .write_selection = nullptr,
#endif
    .flush = nullptr,
    .truncate = fd_truncate,
    .lock = fd_lock,
    .unlock = fd_unlock,
#ifdef H5FD_CLASS_VERSION
    .del = nullptr,
    .ctl = nullptr,
#endif
    .fl_map = H5FD_FLMAP_DICHOTOMY,
};

// Registered once, on first use (the library is open by then).
hid_t fd_driver() {
    static hid_t id = -1;
    if (id < 0 || H5Iis_valid(id) <= 0) id = H5FDregister(&fd_class);
    return id;
}

// The descriptor under a file opened with the default (sec2) driver or the
// descriptor driver, or -1.
int sec2_descriptor(hid_t file) noexcept {
    int fd = -1;
    const hid_t fapl = H5Fget_access_plist(file);
    if (fapl < 0) return -1;
    void *handle = nullptr;
    const hid_t driver = H5Pget_driver(fapl);
    if ((driver == H5FD_SEC2 || driver == fd_driver()) && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 &&
        handle)
        fd = *static_cast<int *>(handle);
    H5Pclose(fapl);
    return fd;
}

}  // namespace

const write_fault *write_fault_of(hid_t object) noexcept {
    const hid_t file = H5Iget_file_id(object);
    if (file < 0) return nullptr;
    const write_fault *fault = nullptr;
    if (const hid_t fapl = H5Fget_access_plist(file); fapl >= 0) {
        if (H5Pget_driver(fapl) == fd_driver()) {
            if (const void *info = H5Pget_driver_info(fapl)) {
                fd_info given{};
                std::memcpy(&given, info, sizeof given);
                fault = given.fault;
            }
        }
        H5Pclose(fapl);
    }
    H5Fclose(file);
    return fault;
}

void raise_write_fault(const write_fault &fault) {
    fail("write", "unable to write " + fault.label + " (" + std::strerror(fault.err) + ")");
}

created_file::created_file(const new_file &target) {
    fault_.label = target.label.empty() ? std::string("the new file") : target.label;
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0) fail("H5Pcreate", "H5Pcreate failed");
    const hid_t driver = fd_driver();
    const fd_info info{target.fd, &fault_};
    if (driver < 0 || H5Pset_driver(fapl, driver, &info) < 0) {
        H5Pclose(fapl);
        fail("H5Pset_driver", "H5Pset_driver failed");
    }
    // No chunk cache: a chunk is compressed and written by the write call
    // itself, which then meets a full disk, instead of at a close.
    if (H5Pset_cache(fapl, 0, 1, 0, 1.0) < 0) {
        H5Pclose(fapl);
        fail("H5Pset_cache", "H5Pset_cache failed");
    }
    id_ = H5Fcreate(target.name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    if (id_ < 0) fail("H5File constructor", "H5Fcreate failed");
    // No destructor runs for a constructor that throws: the file is given
    // up here, before the failure leaves.
    if (fault_.err) {
        give_up();
        check();
    }
}

created_file::~created_file() {
    if (id_ >= 0) give_up();
}

void created_file::finish() {
    if (id_ < 0) return;
    check();
    // The space the pending writes go to (all of it below the end of the
    // file's address space) is reserved first, where the file system can,
    // so that a full disk is found before the flush writes anything.
    if (const int fd = sec2_descriptor(id_); fd >= 0) {
        haddr_t eoa = 0;
        if (H5Fget_eoa(id_, &eoa) >= 0 && eoa > 0) {
            const int r = ::fallocate(fd, 0, 0, static_cast<off_t>(eoa));
            if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINTR) fault_.err = errno;
        }
    }
    check();
    if (H5Fflush(id_, H5F_SCOPE_LOCAL) < 0) fail("H5Fflush", "H5Fflush failed");
    check();
    const herr_t r = H5Fclose(id_);
    id_ = -1;
    check();
    if (r < 0) fail("H5Fclose", "H5Fclose failed");
}

void created_file::give_up() noexcept {
    fault_.discarded = true;
    const hid_t id = id_;
    id_ = -1;
    H5Fclose(id);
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

// The files below are read without the C library's buffered streams and
// into buffers on the stack: nothing is allocated, so a process short of
// memory can still find out how short it is.

// A small text file whole, NUL-terminated; false when unreadable or empty.
bool read_text_file(const char *path, char *text, std::size_t cap) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t n = 0;
    while (n + 1 < cap) {
        const ssize_t r = ::read(fd, text + n, cap - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    ::close(fd);
    text[n] = '\0';
    return n > 0;
}

bool parse_number(const char *p, unsigned long long &out) noexcept {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    out = v;
    return true;
}

// A number from a control-group file ("max" and anything unreadable: none).
bool read_limit_file(const char *path, unsigned long long &out) noexcept {
    char text[64];
    return read_text_file(path, text, sizeof text) && parse_number(text, out);
}

// The number after `key` at the start of a line of `text` ("MemAvailable:",
// "active_file ").
bool find_field(const char *text, const char *key, unsigned long long &out) noexcept {
    const std::size_t k = std::strlen(key);
    for (const char *line = text; *line;) {
        if (std::strncmp(line, key, k) == 0) return parse_number(line + k, out);
        const char *nl = std::strchr(line, '\n');
        if (!nl) break;
        line = nl + 1;
    }
    return false;
}

using u128 = unsigned __int128;

u128 less(u128 a, u128 b) noexcept { return a > b ? a - b : 0; }

// What one control group still lets its members take, or false when the
// directory holds no limit. Its usage counts file pages the kernel can
// reclaim (the page cache of files the group read or wrote), which are
// given back before the limit is enforced.
bool group_room(const char *dir, bool v2, u128 swap_free, u128 &room) noexcept {
    char path[4256], stat[16384];
    unsigned long long max = 0, used = 0, active = 0, inactive = 0;
    auto file = [&](const char *name) {
        std::snprintf(path, sizeof path, "%s/%s", dir, name);
        return path;
    };
    if (!read_limit_file(file(v2 ? "memory.max" : "memory.limit_in_bytes"), max)) return false;
    if (!read_limit_file(file(v2 ? "memory.current" : "memory.usage_in_bytes"), used)) used = 0;
    if (read_text_file(file("memory.stat"), stat, sizeof stat)) {
        if (!find_field(stat, v2 ? "active_file " : "total_active_file ", active)) active = 0;
        if (!find_field(stat, v2 ? "inactive_file " : "total_inactive_file ", inactive)) inactive = 0;
    }
    const u128 resident = less(used, static_cast<u128>(active) + inactive);
    room = less(max, resident);
    unsigned long long swap_max = 0, swap_used = 0;
    if (v2) {
        u128 swap_room = swap_free;
        if (read_limit_file(file("memory.swap.max"), swap_max)) {
            if (!read_limit_file(file("memory.swap.current"), swap_used)) swap_used = 0;
            swap_room = std::min<u128>(swap_room, less(swap_max, swap_used));
        }
        room += swap_room;
    } else {
        room += swap_free;
        // Memory and swap together, where the kernel accounts for swap.
        if (read_limit_file(file("memory.memsw.limit_in_bytes"), swap_max) &&
            read_limit_file(file("memory.memsw.usage_in_bytes"), swap_used))
            room = std::min<u128>(room, less(swap_max, less(swap_used, static_cast<u128>(active) + inactive)));
    }
    return true;
}

// The least room of the process's memory control group and of every group
// above it (each one's limit binds its members), in the unified hierarchy
// and in the memory controller's own one.
u128 cgroup_room(u128 swap_free) noexcept {
    u128 room = UINT64_MAX;
    char text[4096];
    if (!read_text_file("/proc/self/cgroup", text, sizeof text)) text[0] = '\0';
    struct hierarchy {
        const char *mount;
        bool v2;
    };
    for (const hierarchy h : {hierarchy{"/sys/fs/cgroup", true}, hierarchy{"/sys/fs/cgroup/memory", false}}) {
        // The group's path below the mount: "0::/a/b" (unified) or
        // "4:memory:/a/b"; "/" when the file names none (a namespace root).
        const char *rel = "/";
        std::size_t rel_len = 1;
        for (const char *line = text; *line;) {
            const char *nl = std::strchr(line, '\n');
            const std::size_t len = nl ? static_cast<std::size_t>(nl - line) : std::strlen(line);
            const char *c1 = static_cast<const char *>(std::memchr(line, ':', len));
            const char *c2 = c1 ? static_cast<const char *>(std::memchr(c1 + 1, ':', len - (c1 + 1 - line))) : nullptr;
            if (c2) {
                const std::string_view controllers(c1 + 1, static_cast<std::size_t>(c2 - c1 - 1));
                bool match = h.v2 ? (c1 - line == 1 && line[0] == '0' && controllers.empty()) : false;
                if (!h.v2) {
                    for (std::size_t i = 0; i <= controllers.size();) {
                        const std::size_t j = std::min(controllers.find(',', i), controllers.size());
                        if (controllers.substr(i, j - i) == "memory") match = true;
                        i = j + 1;
                    }
                }
                if (match) {
                    rel = c2 + 1;
                    rel_len = len - static_cast<std::size_t>(c2 + 1 - line);
                }
            }
            if (!nl) break;
            line = nl + 1;
        }
        char dir[4200];
        const int rel_shown = static_cast<int>(std::min<std::size_t>(rel_len, 4000));
        const int n = std::snprintf(dir, sizeof dir, "%s%.*s", h.mount, rel_shown, rel);
        if (n <= 0) continue;
        std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof dir - 1);
        const std::size_t root = std::strlen(h.mount);
        while (end > root && dir[end - 1] == '/') dir[--end] = '\0';
        // From the process's group up to the mount; a path that this mount
        // namespace does not show simply holds no limit files.
        for (int depth = 0; depth < 64; ++depth) {
            u128 r = 0;
            if (group_room(dir, h.v2, swap_free, r)) room = std::min(room, r);
            if (end <= root) break;
            while (end > root && dir[end - 1] != '/') --end;
            while (end > root && dir[end - 1] == '/') --end;
            dir[end] = '\0';
        }
    }
    return room;
}

// Below this size a request is not worth the look at the system's memory:
// an allocation the process cannot get then fails by itself, cleanly.
constexpr std::size_t small_request = std::size_t(16) << 20;

}  // namespace

std::size_t memory_limit() noexcept {
    u128 limit = UINT64_MAX;
    u128 swap_free = 0;
    char text[8192];
    unsigned long long avail_kb = 0, swap_kb = 0;
    // What the kernel estimates it can hand out without swapping (free
    // memory and the reclaimable caches), and the free swap.
    if (read_text_file("/proc/meminfo", text, sizeof text) && find_field(text, "MemAvailable:", avail_kb)) {
        if (!find_field(text, "SwapFree:", swap_kb)) swap_kb = 0;
        swap_free = static_cast<u128>(swap_kb) * 1024;
        limit = static_cast<u128>(avail_kb) * 1024 + swap_free;
    } else if (struct sysinfo si {}; ::sysinfo(&si) == 0) {
        const u128 unit = si.mem_unit ? si.mem_unit : 1;
        swap_free = static_cast<u128>(si.freeswap) * unit;
        limit = (static_cast<u128>(si.freeram) + si.bufferram) * unit + swap_free;
    }
    // The address-space limit binds every mapping, the data limit the
    // private writable ones: what is mapped already counts against them.
    bool status_read = false;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl {};
        if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
        if (!status_read) status_read = read_text_file("/proc/self/status", text, sizeof text);
        unsigned long long used_kb = 0;
        if (!status_read || !find_field(text, resource == RLIMIT_AS ? "VmSize:" : "VmData:", used_kb)) used_kb = 0;
        limit = std::min<u128>(limit, less(rl.rlim_cur, static_cast<u128>(used_kb) * 1024));
    }
    limit = std::min(limit, cgroup_room(swap_free));
    return static_cast<std::size_t>(std::min<u128>(limit, SIZE_MAX));
}

void check_fits_memory(std::size_t bytes, const std::string &what) {
    if (bytes <= small_request || bytes <= memory_limit()) return;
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

// A lookup searches the group's index for the one name; a damaged group
// (names lost from its entries) finds nothing there without any error, and
// a reader would take present members for absent ones. So a name the
// lookup does not find counts as absent only when the whole group can be
// listed and the listing does not hold it either. No link can have an
// empty name (the library refuses to make one), so such an entry in a
// listing is damage too.
struct listing_probe {
    const char *name;
    bool seen = false;
    bool nameless = false;
};

herr_t probe_link(hid_t, const char *name, const H5L_info_t *, void *data) noexcept {
    auto *probe = static_cast<listing_probe *>(data);
    if (!name || !*name) {
        probe->nameless = true;
        return 1;  // stops the listing
    }
    if (std::strcmp(name, probe->name) == 0) probe->seen = true;
    return 0;
}

void check_absent(hid_t file, const std::string &group, const std::string &last, const std::string &shown) {
    listing_probe probe{last.c_str()};
    hsize_t index = 0;
    if (H5Literate_by_name(file, group.c_str(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, probe_link, &probe,
                           H5P_DEFAULT) < 0)
        fail("H5Literate_by_name", "H5Literate_by_name failed");
    const std::string where = group == "/" ? "the root group" : "the group '" + group + "'";
    if (probe.nameless) fail("H5Literate_by_name", where + " lists a link without a name (the group is damaged)");
    if (probe.seen)
        fail("H5Lexists", where + " lists '" + shown + "' but a lookup does not find it (the group is damaged)");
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
            check_absent(file, r.path, c, shown);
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
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info{};
    if (H5Oget_info3(id, &info, H5O_INFO_BASIC) < 0) fail("H5Oget_info3", "H5Oget_info3 failed");
#else
    H5O_info_t info{};
    if (H5Oget_info2(id, &info, H5O_INFO_BASIC) < 0) fail("H5Oget_info2", "H5Oget_info2 failed");
#endif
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
    if (exists == 0) check_absent(file.getId(), parent, last, name);
    return exists > 0;
}

H5::Group open_group_inside(const H5::H5File &file, const std::string &name) {
    H5::Group g = file.openGroup(inside_path(file.getId(), name));
    check_same_file(file.getId(), g.getId(), name);
    return g;
}

namespace {

bool chunked_without_filters(const H5::DataSet &ds) {
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    return H5Pget_layout(dcpl.getId()) == H5D_CHUNKED && H5Pget_nfilters(dcpl.getId()) == 0;
}

}  // namespace

H5::DataSet open_dataset_inside(const H5::H5File &file, const std::string &name) {
    const std::string path = inside_path(file.getId(), name);
    H5::DataSet ds = file.openDataSet(path);
    check_same_file(file.getId(), ds.getId(), name);
    check_storage_inside(ds, "'" + name + "' dataset");
    // Without filters, a chunk that passes through the chunk cache is read
    // into a buffer of the size the file's index gives it, then copied out
    // as a whole chunk; a damaged index thus hands the process's memory to
    // the reader, and its sizes cannot be checked chunk by chunk (the
    // library reports the declared size). With no chunk cache every chunk is
    // read straight from the file at its declared size. The library keeps
    // one state per open dataset, so the cache is set by opening it anew.
    if (chunked_without_filters(ds)) {
        H5::DSetAccPropList dapl;
        if (H5Pset_chunk_cache(dapl.getId(), 0, 0, 1.0) < 0) fail("H5Pset_chunk_cache", "H5Pset_chunk_cache failed");
        ds.close();
        ds = file.openDataSet(path, dapl);
        check_same_file(file.getId(), ds.getId(), name);
    }
    return ds;
}

void check_storage_inside(const H5::DataSet &ds, const std::string &what) {
    const H5::DSetCreatPropList dcpl = ds.getCreatePlist();
    const int layout = H5Pget_layout(dcpl.getId());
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

int file_descriptor(hid_t object) noexcept {
    const hid_t file = H5Iget_file_id(object);
    if (file < 0) return -1;
    const int fd = sec2_descriptor(file);
    H5Fclose(file);
    return fd;
}

void start_writeback(int fd) noexcept {
    if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool same_file(const fs::path &a, const fs::path &b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

[[noreturn]] void sys_fail(const std::string &context, const char *what, int err) {
    throw std::runtime_error(context + ": " + what + " (" + std::strerror(err) + ")");
}

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling chain ends at the name that the write will create. A
// chain longer than the system follows (a loop among them) is refused as
// open refuses it, with ELOOP.
fs::path resolve_links(const fs::path &target, const std::string &context) {
    constexpr int max_links = 40;  // the kernel's limit on links followed in one lookup
    fs::path p = target;
    for (int depth = 0;; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        if (depth == max_links) sys_fail(context, "unable to create file", ELOOP);
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return p;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
}

// The process's file-mode creation mask, read without changing it where
// /proc tells it (setting and restoring it races with other threads that
// create files).
mode_t current_umask() noexcept {
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char *u = std::strstr(text, "\nUmask:")) return static_cast<mode_t>(std::strtoul(u + 7, nullptr, 8));
        }
    }
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// The target as it was when the write started: opened once, for writing,
// without following a link (the chain was resolved already) and without
// blocking (a name swapped for a pipe since it was examined), and checked
// to be the regular file examined. A copy over the target goes through
// this descriptor, never through the name again, which whoever owns the
// directory may point elsewhere meanwhile.
struct target_file {
    bool exists = false;
    struct stat st {};
    int fd = -1;
    target_file() = default;
    target_file(const target_file &) = delete;
    target_file &operator=(const target_file &) = delete;
    ~target_file() {
        if (fd >= 0) ::close(fd);
    }
};

void open_target(const fs::path &final, const std::string &context, target_file &t) {
    // A name that cannot be examined is created (and that reports why).
    if (::lstat(final.c_str(), &t.st) != 0) return;
    t.exists = true;
    if (S_ISDIR(t.st.st_mode)) sys_fail(context, "unable to create file", EISDIR);
    // Replacing a pipe or a device by a regular file would change what
    // every other user of that name reaches; writing into one is no file.
    if (!S_ISREG(t.st.st_mode)) throw std::invalid_argument(context + ": the target is not a regular file");
    // A file we may not write keeps refusing the write, as an in-place
    // truncation would, instead of being replaced through its directory.
    t.fd = ::open(final.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (t.fd < 0) {
        if (errno == ELOOP || errno == ENXIO) throw std::invalid_argument(context + ": the target is not a regular file");
        sys_fail(context, "unable to create file", errno);
    }
    struct stat now {};
    if (::fstat(t.fd, &now) != 0) sys_fail(context, "unable to create file", errno);
    if (!S_ISREG(now.st_mode) || now.st_dev != t.st.st_dev || now.st_ino != t.st.st_ino)
        throw std::invalid_argument(context + ": the target is not a regular file");
    (void)::fcntl(t.fd, F_SETFL, 0);
}

// The directory a name in `final`'s directory is created in ("." for a bare
// file name).
fs::path directory_of(const fs::path &final) {
    fs::path dir = final.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

class random_names {
public:
    explicit random_names(const fs::path &final) {
        base_ = final.filename().native();
        if (base_.size() > 180) base_.resize(180);  // room for the suffix within NAME_MAX
        std::random_device rd;
        gen_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
    }
    std::string next() {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(gen_()));
        return "." + base_ + suffix;
    }

private:
    std::string base_;
    std::mt19937_64 gen_;
};

// A new, empty file, open: the library writes it through a duplicate of the
// descriptor, which also syncs it, copies it and links it in. Unnamed
// (O_TMPFILE) where the file system can make one, so that a write killed
// half way leaves nothing behind; otherwise a uniquely named file, removed
// again unless it was renamed. An unnamed file is given its name through
// its /proc/self/fd path, so it is made only where that path exists.
class staged_file {
public:
    // In `dir`; false (nothing made) when the directory refuses new files,
    // with the error in `err`.
    // `label` names it in messages. Made 0600, so that the new contents are
    // nobody else's to read before they become the target's.
    bool make(const fs::path &dir, const fs::path &final, std::string label, int &err) {
        label_ = std::move(label);
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path_ = fd_path(fd);
            if (::access(path_.c_str(), F_OK) == 0) {
                fd_ = fd;
                dir_ = dir;
                return true;
            }
            ::close(fd);  // no /proc: it could not be linked in
            path_.clear();
        }
        random_names names(final);
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path cand = dir / names.next();
            const int nfd = ::open(cand.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (nfd < 0) {
                if (errno == EEXIST) continue;
                err = errno;
                return false;
            }
            fd_ = nfd;
            dir_ = dir;
            name_ = std::move(cand);
            path_ = name_;
            return true;
        }
        err = EEXIST;
        return false;
    }
    ~staged_file() {
        if (!name_.empty()) ::unlink(name_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    staged_file() = default;
    staged_file(const staged_file &) = delete;
    staged_file &operator=(const staged_file &) = delete;

    int fd() const noexcept { return fd_; }
    new_file target() const { return new_file{fd_, path_, label_}; }

    // Before it becomes the target: an existing target's owner and group
    // (as far as the process may set them), then its permission bits
    // (changing the owner clears the set-id bits); for a new target the
    // mode a plain creation gives.
    void take_identity(const target_file &t) const noexcept {
        if (!t.exists) {
            (void)::fchmod(fd_, 0666 & ~current_umask());
            return;
        }
        if (::fchown(fd_, t.st.st_uid, t.st.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), t.st.st_gid);
        (void)::fchmod(fd_, t.st.st_mode & 07777);
    }

    // Gives the complete file a name of its own in its directory (a named
    // file already has one): 0, or the error.
    int link_in(const fs::path &final) {
        if (!name_.empty()) return 0;
        random_names names(final);
        const std::string from = fd_path(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path cand = dir_ / names.next();
            if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, cand.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = std::move(cand);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }
    // Renames the file's name over `final`: 0, or the error (the name then
    // stays, to be removed).
    int rename_over(const fs::path &final) {
        if (::rename(name_.c_str(), final.c_str()) != 0) return errno;
        name_.clear();
        return 0;
    }
    // Removes a name given by link_in, keeping the open file.
    void drop_name() noexcept {
        if (!name_.empty() && path_ != name_) {
            ::unlink(name_.c_str());
            name_.clear();
        }
    }

private:
    int fd_ = -1;
    fs::path dir_;
    fs::path name_;  // the file's name in dir_, if it has one
    fs::path path_;  // its name, or its /proc/self/fd path
    std::string label_;
};

void sync_or_fail(int fd, const std::string &context) {
    if (::fsync(fd) != 0) sys_fail(context, "unable to sync the new file", errno);
}

// A rename is durable only once its directory is: failures of file systems
// that cannot sync a directory are not ours to report.
void sync_directory(const fs::path &dir, const std::string &context) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int r = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (r != 0 && err != EINVAL && err != EROFS && err != EOPNOTSUPP)
        sys_fail(context, "the target was replaced, but its directory could not be synced", err);
}

// Serialises the copies over one target: two writers copying over the same
// inode at once would interleave their blocks and leave a file that is
// neither's. An open-file-description lock on the whole file: it belongs to
// the descriptor, so no other descriptor's close in this process drops it
// (as it would a classic record lock), and it is of another kind than the
// flock locks that the library itself takes on the files it opens, so a
// reader holding the target open (a lazy scan) does not stop the copy.
// Waits for the other copy to end; an interrupt stops the wait with the
// target untouched. A file system without locks copies unserialised.
void lock_for_copy(int fd, const std::string &context) {
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &lk) != 0) {
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return;
        sys_fail(context, "unable to lock the target for the copy; it was left as it was", errno);
    }
}

// Writes all of buf[0, n) at `at`: 0, or the error.
int write_all(int fd, const char *buf, std::size_t n, off_t at) noexcept {
    std::size_t put = 0;
    while (put < n) {
        const ssize_t w = ::pwrite(fd, buf + put, n - put, at + static_cast<off_t>(put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        put += static_cast<std::size_t>(w);
    }
    return 0;
}

// Secures the blocks of [0, size) of a target `old_size` long, without
// changing its contents: by reserving them where the file system can, by
// writing zeros past its end where it cannot (the old end is restored when
// that fails). 0, or the error.
int reserve_room(int to, off_t old_size, off_t size, char *block, std::size_t block_size) noexcept {
    if (size <= old_size) return 0;
    if (::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    std::memset(block, 0, block_size);
    for (off_t at = old_size; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(block_size)));
        if (const int err = write_all(to, block, n, at)) {
            while (::ftruncate(to, old_size) != 0 && errno == EINTR) {
            }
            return err;
        }
        at += static_cast<off_t>(n);
    }
    return 0;
}

// Copies the complete file `from` over the target in place (through the
// descriptor opened when the write started), for a target that cannot be
// replaced by a rename. Everything that can be found out before the first
// byte of the target changes is checked first, so that such a failure
// still leaves it as it was; a failure once the copy has begun says that
// the target is now incomplete.
void copy_over(int from, target_file &t, const std::string &context) {
    struct stat src {};
    if (::fstat(from, &src) != 0)
        sys_fail(context, "unable to read the new file; the target was left as it was", errno);
    const off_t size = src.st_size;
    const int to = t.fd;
    lock_for_copy(to, context);
    struct stat dst {};
    if (::fstat(to, &dst) != 0) sys_fail(context, "unable to open the target; it was left as it was", errno);
    // A file-size limit and a full disk are found here, before the target
    // changes: the limit by its value, the disk by securing the room.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(size) > lim.rlim_cur)
        sys_fail(context, "the new file exceeds the file-size limit; the target was left as it was", EFBIG);
    constexpr std::size_t block = std::size_t(4) << 20;
    std::unique_ptr<char[]> buf(new char[block]);
    if (const int err = reserve_room(to, dst.st_size, size, buf.get(), block))
        sys_fail(context, "no room for the new file; the target was left as it was", err);

    auto incomplete = [&](int err) {
        sys_fail(context, "copying the new file over the target failed; the target is now incomplete", err);
    };
    off_t done = 0;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - done, static_cast<off_t>(block)));
        const ssize_t got = ::pread(from, buf.get(), want, done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) incomplete(got < 0 ? errno : EIO);
        if (const int err = write_all(to, buf.get(), static_cast<std::size_t>(got), done)) incomplete(err);
        done += got;
    }
    if (::ftruncate(to, size) != 0) incomplete(errno);
    if (::fsync(to) != 0) incomplete(errno);
    t.fd = -1;  // closed (and so unlocked) once, whatever close says
    if (::close(to) != 0) incomplete(errno);
}

}  // namespace

void write_keeping_target(const fs::path &target, const std::string &context,
                          const std::function<void(const new_file &)> &write) {
    const fs::path final = resolve_links(target, context);
    target_file t;
    open_target(final, context, t);

    const fs::path dir = directory_of(final);
    staged_file temp;
    int err = 0;
    bool beside = temp.make(dir, final, "the new file", err);
    if (!beside) {
        if (!t.exists || (err != EACCES && err != EPERM)) sys_fail(context, "unable to create file", err);
        // The directory takes no new file, but the target may be written:
        // the new file is made complete elsewhere and only then copied in.
        std::error_code ec;
        const fs::path elsewhere = fs::temp_directory_path(ec);
        int err2 = ec ? ec.value() : 0;
        if (ec || !temp.make(elsewhere, final, "the temporary file in " + display(elsewhere), err2))
            sys_fail(context,
                     "unable to create a temporary file, beside the target or in the temporary directory; the "
                     "target was left as it was",
                     err2 ? err2 : err);
    }

    write(temp.target());
    // Last chance to stop with the target untouched; from here on the
    // replacement is carried through.
    if (beside) {
        temp.take_identity(t);
        sync_or_fail(temp.fd(), context);
    }
    check_interrupt();
    if (!beside) {
        copy_over(temp.fd(), t, context);
        return;
    }
    int r = temp.link_in(final);
    if (r == 0) {
        r = temp.rename_over(final);
        if (r == 0) {
            sync_directory(dir, context);
            return;
        }
        temp.drop_name();
    }
    // A sticky directory holding someone else's file refuses the rename:
    // the complete new file is copied over the target instead.
    if (!t.exists) sys_fail(context, "unable to create file", r);
    if (r != EPERM && r != EACCES) sys_fail(context, "unable to replace file", r);
    copy_over(temp.fd(), t, context);
}

}  // namespace duroviz::h5

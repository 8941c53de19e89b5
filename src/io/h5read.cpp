#include "io/h5read.hpp"

#include <dlfcn.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/array.hpp"
#include "core/interrupt.hpp"
#include "io/h5common.hpp"

namespace duroviz::h5 {

namespace {

// Stored bytes and chunks one library call reads at most (at least one
// chunk). The library keeps about 4 KiB per chunk of a call, so a batch
// costs at most ~16 MiB beside its share of the result.
constexpr std::size_t batch_bytes = std::size_t(8) << 20;
constexpr std::size_t batch_chunks = 4096;
// A chunk is allocated whole by the library whenever it is read; beyond this
// a chunk may not be larger than twice its dataset.
constexpr std::size_t free_chunk_bytes = std::size_t(64) << 20;
constexpr std::size_t checksum_bytes = 4;
// The chunk information of this library release by position, and by
// coordinates too, walks the index from its start to the chunk: up to this
// many written chunks are listed once (a millisecond or so), beyond it each
// chunk of a batch of a filtered dataset is looked up by the calls that
// search the index (its stored size, and its filter mask, which comes only
// with its raw bytes).
constexpr hsize_t listed_chunks = 1024;

// --- the deflate filter ---------------------------------------------------------

// What the reader expects of the chunks it is about to read. Only one read
// runs at a time (the library is used from the calling thread alone).
enum class inflated : unsigned char { ok, damaged, wrong_size };

struct inflate_expectation {
    bool active = false;
    std::size_t bytes = 0;  // the size every chunk must inflate to
    inflated failure = inflated::ok;
};

inflate_expectation expected;

// Sets the expectation for the duration of one library read.
class expecting {
public:
    explicit expecting(std::size_t bytes) {
        expected.active = true;
        expected.bytes = bytes;
        expected.failure = inflated::ok;
    }
    ~expecting() { expected.active = false; }
    expecting(const expecting &) = delete;
    expecting &operator=(const expecting &) = delete;
};

libdeflate_decompressor *decompressor() {
    static std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    return d.get();
}

// Inflates `in` to exactly `out_bytes` bytes.
inflated inflate_exact(const void *in, std::size_t in_bytes, void *out, std::size_t out_bytes) {
    libdeflate_decompressor *d = decompressor();
    if (!d) return inflated::damaged;
    const libdeflate_result r = libdeflate_zlib_decompress(d, in, in_bytes, out, out_bytes, nullptr);
    if (r == LIBDEFLATE_SUCCESS) return inflated::ok;
    if (r == LIBDEFLATE_BAD_DATA) return inflated::damaged;
    return inflated::wrong_size;
}

// The library's own inflation, for reads that set no expectation (a chunk
// the writers read back to complete it): the output grows as needed.
std::size_t inflate_growing(std::size_t nbytes, std::size_t *buf_size, void **buf) {
    std::size_t nalloc = std::max<std::size_t>(*buf_size, 1);
    unsigned char *out = static_cast<unsigned char *>(H5allocate_memory(nalloc, false));
    if (!out) return 0;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    z.next_in = static_cast<Bytef *>(*buf);
    z.avail_in = static_cast<uInt>(nbytes);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(nalloc);
    if (inflateInit(&z) != Z_OK) {
        H5free_memory(out);
        return 0;
    }
    int status = Z_OK;
    do {
        status = inflate(&z, Z_SYNC_FLUSH);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK) {
            inflateEnd(&z);
            H5free_memory(out);
            return 0;
        }
        if (z.avail_out == 0) {
            nalloc *= 2;
            unsigned char *grown = static_cast<unsigned char *>(H5resize_memory(out, nalloc));
            if (!grown) {
                inflateEnd(&z);
                H5free_memory(out);
                return 0;
            }
            out = grown;
            z.next_out = out + z.total_out;
            z.avail_out = static_cast<uInt>(nalloc - z.total_out);
        }
    } while (status == Z_OK);
    const std::size_t total = z.total_out;
    inflateEnd(&z);
    H5free_memory(*buf);
    *buf = out;
    *buf_size = nalloc;
    return total;
}

// The library's deflate filter, with one difference: while a reader expects
// a size, a chunk is inflated into exactly that many bytes and refused when
// its stream ends short of them, runs past them or is damaged. Compression
// is the library's (compress2 at the dataset's level), so the bytes written
// are the same.
std::size_t deflate_filter(unsigned flags, std::size_t ncd, const unsigned cd[], std::size_t nbytes,
                           std::size_t *buf_size, void **buf) {
    if (flags & H5Z_FLAG_REVERSE) {
        if (!expected.active) return inflate_growing(nbytes, buf_size, buf);
        const std::size_t want = expected.bytes;
        void *out = H5allocate_memory(want, false);
        if (!out) return 0;
        const inflated r = inflate_exact(*buf, nbytes, out, want);
        if (r != inflated::ok) {
            H5free_memory(out);
            expected.failure = r;
            return 0;
        }
        H5free_memory(*buf);
        *buf = out;
        *buf_size = want;
        return want;
    }
    if (ncd < 1) return 0;
    uLongf out_bytes = compressBound(static_cast<uLong>(nbytes));
    const std::size_t cap = out_bytes;
    void *out = H5allocate_memory(cap, false);
    if (!out) return 0;
    const int status = compress2(static_cast<Bytef *>(out), &out_bytes, static_cast<const Bytef *>(*buf),
                                 static_cast<uLong>(nbytes), static_cast<int>(cd[0]));
    if (status != Z_OK) {
        H5free_memory(out);
        return 0;
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = cap;
    return out_bytes;
}

// The public registration refuses to replace a predefined filter; the
// library's own, which the public one calls, replaces an entry in place.
using register_function = herr_t (*)(const H5Z_class2_t *);

register_function library_register() {
    static const register_function f = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&H5Zfilter_avail), &info) == 0 || !info.dli_fname) return register_function{};
        void *lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return register_function{};
        void *sym = dlsym(lib, "H5Z_register");
        dlclose(lib);  // the library stays loaded: this module depends on it
        return reinterpret_cast<register_function>(sym);
    }();
    return f;
}

// Puts the checking filter in the library's table; false when it cannot,
// and the reader then inflates every chunk itself before the library does.
// Done before every read: a library closed and opened again starts from its
// own table.
bool install_deflate_filter() {
    const register_function reg = library_register();
    if (!reg) return false;
    static const H5Z_class2_t cls = {H5Z_CLASS_T_VERS, H5Z_FILTER_DEFLATE, 1, 1, "deflate", nullptr, nullptr,
                                     deflate_filter};
    return reg(&cls) >= 0;
}

// --- element types ---------------------------------------------------------------

[[noreturn]] void type_fault(const std::string &what, const std::string &fault) {
    fail("H5Dread", what + ": stored element type " + fault);
}

// --- the chunks of a dataset ---------------------------------------------------------

struct pipeline {
    int deflate = -1, shuffle = -1, fletcher = -1;  // positions, -1 when absent
    bool active(int idx, unsigned mask) const noexcept { return idx >= 0 && !(mask & (1u << idx)); }
};

pipeline read_pipeline(hid_t dcpl, const std::string &what) {
    pipeline p;
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0) fail("H5Pget_nfilters", "H5Pget_nfilters failed");
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, cd[8] = {0, 0, 0, 0, 0, 0, 0, 0}, config = 0;
        std::size_t ncd = 8;
        char name[64] = {0};
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config);
        if (id < 0) fail("H5Pget_filter2", "H5Pget_filter2 failed");
        name[sizeof name - 1] = '\0';
        int *slot = nullptr;
        if (id == H5Z_FILTER_DEFLATE)
            slot = &p.deflate;
        else if (id == H5Z_FILTER_SHUFFLE)
            slot = &p.shuffle;
        else if (id == H5Z_FILTER_FLETCHER32)
            slot = &p.fletcher;
        if (!slot)
            fail("H5Dread", what + ": stored through the filter '" + name + "' (" + std::to_string(id) +
                                "), which this reader does not read (it reads deflate, shuffle and fletcher32)");
        if (*slot >= 0) fail("H5Dread", what + ": stored through the filter '" + name + "' twice");
        if (id == H5Z_FILTER_SHUFFLE && (ncd < 1 || cd[0] == 0))
            fail("H5Dread", what + ": its shuffle filter has no element size");
        *slot = i;
    }
    // Inflated chunks are checked against the chunk size: a checksum taken
    // after deflate (the order every writer uses) is stripped before.
    if (p.fletcher >= 0 && p.fletcher != n - 1)
        fail("H5Dread", what + ": its fletcher32 checksum is not the last filter");
    return p;
}

// "the chunk at row 1497" where chunks hold whole rows, else "the chunk at
// (0, 64)".
std::string chunk_text(const std::vector<hsize_t> &offset, const std::vector<hsize_t> &chunk,
                       const std::vector<hsize_t> &dims) {
    bool rows = offset.size() >= 1;
    for (std::size_t i = 1; i < offset.size(); ++i) rows = rows && chunk[i] >= dims[i];
    if (rows) return (offset.size() == 1 ? "the chunk at element " : "the chunk at row ") + std::to_string(offset[0]);
    std::string s = "the chunk at (";
    for (std::size_t i = 0; i < offset.size(); ++i) s += (i ? ", " : "") + std::to_string(offset[i]);
    return s + ")";
}

// Everything a chunk's stored size tells before the library reads it.
//
// Two ways to learn a chunk's size: the chunk information of this library
// release walks the index from its start (by position and by coordinates
// alike), so it lists every entry of the index, a few of them cheaply; the
// stored size by coordinates searches the index as the library's reads do,
// in a time that does not grow with the chunk count. A damaged index may
// hold two entries at one offset, and the walk and the search then find
// different ones: a buffer for H5Dread_chunk, which searches too, is only
// ever sized by the search (filtered_chunk_size).
class chunk_checker {
public:
    chunk_checker(hid_t ds, const pipeline &p, std::vector<hsize_t> chunk, std::vector<hsize_t> dims,
                  std::size_t chunk_bytes, const std::string &what)
        : ds_(ds), p_(p), chunk_(std::move(chunk)), dims_(std::move(dims)), chunk_bytes_(chunk_bytes), what_(what) {
        // zlib's bound is chunk + chunk/4096 + chunk/16384 + 13: larger is
        // a damaged size, which the library would allocate and read.
        max_stored_ = chunk_bytes + chunk_bytes / 1024 + 4096 + checksum_bytes;
        filtered_ = p_.deflate >= 0 || p_.shuffle >= 0 || p_.fletcher >= 0;
    }

    // Lists and checks every entry of the index at once when there are few
    // of them (a sparse dataset of many chunks, most never written, or any
    // dataset of few chunks); true when it did, and the blocks then need no
    // check of their own. Only this listing sees the size an unfiltered
    // chunk was stored in: for one the search reports the declared size.
    bool check_all_if_few(hid_t space) {
        hsize_t written = 0;
        if (H5Dget_num_chunks(ds_, space, &written) < 0) fail("H5Dget_num_chunks", "H5Dget_num_chunks failed");
        if (written > listed_chunks) return false;
        inflating.clear();
        std::vector<hsize_t> offset(chunk_.size());
        for (hsize_t i = 0; i < written; ++i) {
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t size = 0;
            if (H5Dget_chunk_info(ds_, space, i, offset.data(), &mask, &addr, &size) < 0)
                fail("H5Dget_chunk_info", "H5Dget_chunk_info failed");
            if (addr == HADDR_UNDEF) continue;  // never written: the fill value
            if (check_entry(offset, mask, size)) inflating.push_back(offset);
        }
        return true;
    }

    // Whether blocks of chunks not listed are checked one chunk at a time:
    // without filters the search tells nothing but the declared size, and
    // the library, reading such a chunk straight from the file (no chunk
    // cache, see open_dataset_inside), reads that many bytes of the file.
    bool checks_blocks() const noexcept { return filtered_; }

    // The written chunks of the block [first, first + count) of chunk
    // indices, checked; those the library will inflate kept in `inflating`.
    void check_block(const std::vector<hsize_t> &first, const std::vector<hsize_t> &count) {
        inflating.clear();
        const std::size_t rank = first.size();
        std::vector<hsize_t> idx(first);
        std::vector<hsize_t> offset(rank);
        while (true) {
            for (std::size_t i = 0; i < rank; ++i) offset[i] = idx[i] * chunk_[i];
            const raw_chunk c = read_raw(offset);
            if (c.written) {
                if (c.size == 0) fail("H5Dread", what_ + ": " + chunk_text(offset, chunk_, dims_) + " stores 0 bytes");
                if (check_entry(offset, c.mask, c.size)) inflating.push_back(offset);
            }
            std::size_t i = rank;
            while (i > 0) {
                --i;
                if (++idx[i] < first[i] + count[i]) break;
                idx[i] = first[i];
                if (i == 0) return;
            }
        }
    }

    // After a read the expectation refused: the first chunk kept in
    // `inflating` that does not inflate to a chunk's size, inflated here
    // once more to name it. Also the whole check where the filter could not
    // be replaced. Each is read as the library's search finds it, which is
    // checked again: the listing may have seen another entry at its offset.
    void find_bad_inflation() {
        if (scratch_.size() < chunk_bytes_) scratch_ = buffer<unsigned char>(chunk_bytes_);
        for (const std::vector<hsize_t> &offset : inflating) {
            const raw_chunk c = read_raw(offset);
            if (!c.written || !check_entry(offset, c.mask, c.size)) continue;
            const std::size_t n = c.size - (p_.active(p_.fletcher, c.mask) ? checksum_bytes : 0);
            const inflated r = inflate_exact(raw_.data(), n, scratch_.data(), chunk_bytes_);
            if (r != inflated::ok) refuse(offset, r);
        }
    }

    [[noreturn]] void refuse(const std::vector<hsize_t> &offset, inflated r) const {
        const std::string where = what_ + ": " + chunk_text(offset, chunk_, dims_);
        if (r == inflated::damaged) fail("H5Dread", where + " is damaged (its deflate stream does not inflate)");
        fail("H5Dread", where + " does not inflate to the " + std::to_string(chunk_bytes_) + " bytes of a chunk");
    }

    [[noreturn]] void refuse_unplaced(inflated r) const {
        if (r == inflated::damaged) fail("H5Dread", what_ + ": a chunk is damaged (its deflate stream does not inflate)");
        fail("H5Dread", what_ + ": a chunk does not inflate to the " + std::to_string(chunk_bytes_) + " bytes of a chunk");
    }

    // Offsets of the chunks the library inflates.
    std::vector<std::vector<hsize_t>> inflating;

private:
    struct raw_chunk {
        bool written = false;
        unsigned mask = 0;
        std::size_t size = 0;
    };

    // The stored bytes (into raw_) and filter mask of a chunk of a filtered
    // dataset, sized and read by the one search; the mask comes only with
    // the bytes.
    raw_chunk read_raw(const std::vector<hsize_t> &offset) {
        const std::optional<std::size_t> size = filtered_chunk_size(ds_, offset.data());
        if (!size) return {};
        if (*size > max_stored_) too_large(offset, *size);
        if (raw_.size() < std::max<std::size_t>(*size, 1)) raw_ = buffer<unsigned char>(std::max<std::size_t>(*size, 1));
        uint32_t filters = 0;
        if (H5Dread_chunk(ds_, H5P_DEFAULT, offset.data(), &filters, raw_.data()) < 0)
            fail("H5Dread_chunk", "H5Dread_chunk failed");
        return {true, filters, *size};
    }

    [[noreturn]] void too_large(const std::vector<hsize_t> &offset, hsize_t size) const {
        fail("H5Dread", what_ + ": " + chunk_text(offset, chunk_, dims_) + " stores " + std::to_string(size) +
                            " bytes, more than a chunk of " + std::to_string(chunk_bytes_) + " bytes can take");
    }

    // Checks a written chunk's stored size against its filter mask; true
    // when the library inflates it.
    bool check_entry(const std::vector<hsize_t> &offset, unsigned mask, hsize_t size) const {
        const auto where = [&] { return what_ + ": " + chunk_text(offset, chunk_, dims_); };
        const bool inflates = p_.active(p_.deflate, mask);
        const bool sums = p_.active(p_.fletcher, mask);
        if (inflates) {
            if (size > max_stored_) too_large(offset, size);
            if (sums && size < checksum_bytes)
                fail("H5Dread", where() + " stores " + std::to_string(size) + " bytes, too few for its checksum");
            return true;
        }
        const std::size_t want = chunk_bytes_ + (sums ? checksum_bytes : 0);
        if (size == want) return false;
        const bool filtered = p_.active(p_.shuffle, mask) || sums;
        fail("H5Dread", where() + (filtered ? " is stored in " : " is stored unfiltered in ") + std::to_string(size) +
                            " bytes instead of " + std::to_string(want));
    }

    hid_t ds_;
    pipeline p_;
    std::vector<hsize_t> chunk_, dims_;
    std::size_t chunk_bytes_;
    std::size_t max_stored_ = 0;
    bool filtered_ = false;
    std::string what_;
    buffer<unsigned char> scratch_, raw_;
};

bool has_variable_length(hid_t type) {
    const htri_t vl = H5Tdetect_class(type, H5T_VLEN);
    if (vl < 0) fail("H5Tdetect_class", "H5Tdetect_class failed");
    if (vl > 0) return true;
    const int cls = H5Tget_class(type);
    if (cls == H5T_STRING) {
        const htri_t vs = H5Tis_variable_str(type);
        if (vs < 0) fail("H5Tis_variable_str", "H5Tis_variable_str failed");
        return vs > 0;
    }
    return false;
}

// Whether the innermost entry of the calling thread's error stack was
// raised by `function` itself, with `words` in its description.
bool innermost_failure_is(const char *function, const char *words) {
    struct wanted {
        const char *function, *words;
        bool first = true, match = false;
    } w{function, words};
    const auto visit = [](unsigned, const H5E_error2_t *e, void *p) -> herr_t {
        auto &w = *static_cast<wanted *>(p);
        if (w.first)
            w.match = e->func_name && e->desc && std::strcmp(e->func_name, w.function) == 0 &&
                      std::strstr(e->desc, w.words) != nullptr;
        w.first = false;
        return 0;
    };
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, visit, &w) < 0) return false;
    return w.match;
}

// A compact member's bytes lie in its layout message, and the library
// copies as many as its dataspace and type take out of a buffer of the size
// that message gives: anything else is damage.
void check_compact_size(hid_t ds, hid_t ftype, std::size_t points, std::size_t fsize, const std::string &what) {
    std::size_t elem = fsize;
    if (has_variable_length(ftype)) {
        // Stored, each element is a reference into the file's heap: its
        // length, the heap's address and an index, 4 bytes each but the
        // address.
        const id_handle file(H5Iget_file_id(ds), H5Fclose);
        if (file.get() < 0) fail("H5Iget_file_id", "H5Iget_file_id failed");
        const id_handle fcpl(H5Fget_create_plist(file.get()), H5Pclose);
        if (fcpl.get() < 0) fail("H5Fget_create_plist", "H5Fget_create_plist failed");
        std::size_t addr = 0, lengths = 0;
        if (H5Pget_sizes(fcpl.get(), &addr, &lengths) < 0) fail("H5Pget_sizes", "H5Pget_sizes failed");
        elem = 4 + addr + 4;
    }
    const std::size_t need = checked_mul(points, elem, what + ": size overflows size_t");
    const hsize_t stored = H5Dget_storage_size(ds);
    if (stored != need)
        fail("H5Dread", what + ": stored compact in " + std::to_string(stored) + " bytes instead of the " +
                            std::to_string(need) + " its elements take");
}

}  // namespace

std::optional<std::size_t> filtered_chunk_size(hid_t ds, const hsize_t *offset) {
    hsize_t size = 0;
    // Once a dataset has an index, a chunk it does not hold fails the call;
    // any other failure is the library's to report, by the call made again
    // with the error handler at work.
    herr_t r = 0;
    {
        const quiet_failures quiet;
        r = H5Dget_chunk_storage_size(ds, offset, &size);
    }
    if (r < 0) {
        const bool absent = innermost_failure_is("H5D__get_chunk_storage_size", "not allocated");
        H5Eclear2(H5E_DEFAULT);
        if (absent) return std::nullopt;
        if (H5Dget_chunk_storage_size(ds, offset, &size) < 0)
            fail("H5Dget_chunk_storage_size", "H5Dget_chunk_storage_size failed");
    }
    if (size > 0) return static_cast<std::size_t>(size);
    // No index at all, or a chunk written with no bytes: only a direct read
    // tells (it fails for a chunk without an address, and copies the 0
    // bytes the same search found for one with an address).
    uint32_t filters = 0;
    unsigned char none[1];
    {
        const quiet_failures quiet;
        r = H5Dread_chunk(ds, H5P_DEFAULT, offset, &filters, none);
    }
    if (r < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return std::size_t(0);
}

H5D_fill_time_t checked_fill_time(hid_t dcpl, const std::string &what) {
    // The library hands over the byte of the fill-value message as it
    // stands: it is taken into an integer of the enumeration's size and
    // held in the enumeration only once it is one of its values.
    std::underlying_type_t<H5D_fill_time_t> raw = 0;
    static_assert(sizeof raw == sizeof(H5D_fill_time_t));
    if (H5Pget_fill_time(dcpl, reinterpret_cast<H5D_fill_time_t *>(&raw)) < 0)
        fail("H5Pget_fill_time", "H5Pget_fill_time failed");
    if (raw != H5D_FILL_TIME_ALLOC && raw != H5D_FILL_TIME_NEVER && raw != H5D_FILL_TIME_IFSET)
        fail("H5Dread", what + ": its fill-value message gives an unknown fill time (" + std::to_string(raw) + ")");
    return static_cast<H5D_fill_time_t>(raw);
}

void check_number_type(hid_t type, const std::string &what) {
    const int cls = H5Tget_class(type);
    if (cls == H5T_NO_CLASS) fail("H5Tget_class", "H5Tget_class failed");
    if (cls != H5T_INTEGER && cls != H5T_FLOAT) type_fault(what, "is not an integer or floating-point number");
    const std::size_t size = H5Tget_size(type);
    if (size != 1 && size != 2 && size != 4 && size != 8)
        type_fault(what, "has " + std::to_string(size) + " bytes (1, 2, 4 or 8 are read)");
    const int order = H5Tget_order(type);
    if (order != H5T_ORDER_LE && order != H5T_ORDER_BE) type_fault(what, "has an unknown byte order");
    const std::size_t prec = H5Tget_precision(type);
    const int offset = H5Tget_offset(type);
    if (prec == 0 || offset < 0 || static_cast<std::size_t>(offset) + prec > 8 * size)
        type_fault(what, "has a precision of " + std::to_string(prec) + " bits at bit " + std::to_string(offset) +
                             ", outside its " + std::to_string(size) + " bytes");
    if (cls == H5T_INTEGER) {
        if (H5Tget_sign(type) == H5T_SGN_ERROR) type_fault(what, "has an unknown sign");
        return;
    }
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) < 0) fail("H5Tget_fields", "H5Tget_fields failed");
    // Within the precision, apart from each other; exponents up to those of
    // a 16-byte float.
    const bool inside = spos < prec && esize >= 1 && esize <= 15 && epos + esize <= prec && msize >= 1 &&
                        mpos + msize <= prec;
    const bool apart = inside && (mpos + msize <= epos || epos + esize <= mpos) &&
                       (spos < epos || spos >= epos + esize) && (spos < mpos || spos >= mpos + msize);
    if (!apart) type_fault(what, "has its sign, exponent or mantissa outside its precision");
    if (H5Tget_norm(type) == H5T_NORM_ERROR) type_fault(what, "has an unknown mantissa normalisation");
}

namespace {

void read_impl(const H5::DataSet &dset, hid_t mem, void *dest, const std::string &what, bool numeric,
               bool first_only) {
    const hid_t ds = dset.getId();
    const id_handle ftype(H5Dget_type(ds), H5Tclose);
    if (ftype.get() < 0) fail("H5Dget_type", "H5Dget_type failed");
    if (numeric) check_number_type(ftype.get(), what);
    const std::size_t fsize = H5Tget_size(ftype.get());
    if (fsize == 0) fail("H5Tget_size", "H5Tget_size failed");

    const id_handle fspace(H5Dget_space(ds), H5Sclose);
    if (fspace.get() < 0) fail("H5Dget_space", "H5Dget_space failed");
    const int rank = H5Sget_simple_extent_ndims(fspace.get());
    if (rank < 0) fail("H5Sget_simple_extent_ndims", "H5Sget_simple_extent_ndims failed");
    const hssize_t points = H5Sget_simple_extent_npoints(fspace.get());
    if (points < 0) fail("H5Sget_simple_extent_npoints", "H5Sget_simple_extent_npoints failed");
    if (points == 0) return;  // also a null dataspace, whose rank is 0 too

    const id_handle dcpl(H5Dget_create_plist(ds), H5Pclose);
    if (dcpl.get() < 0) fail("H5Dget_create_plist", "H5Dget_create_plist failed");
    // Held as an integer until it is known to be a layout (see the fill
    // time).
    const int layout = H5Pget_layout(dcpl.get());
    if (layout < 0) fail("H5Pget_layout", "H5Pget_layout failed");
    if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED)
        fail("H5Dread", what + ": stored in a layout this reader does not read (" + std::to_string(layout) + ")");
    const bool chunked = layout == H5D_CHUNKED;
    checked_fill_time(dcpl.get(), what);
    if (layout == H5D_COMPACT) check_compact_size(ds, ftype.get(), static_cast<std::size_t>(points), fsize, what);

    if (rank == 0) {
        // A scalar is one element, stored contiguous or compact; chunks of
        // no dimensions (which only damage makes) send the library's read
        // through gigabytes of allocations.
        if (chunked) fail("H5Dread", what + ": a single element stored in chunks");
        if (H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest) < 0) fail("H5Dread", "H5Dread failed");
        return;
    }
    const std::size_t r = static_cast<std::size_t>(rank);
    std::vector<hsize_t> dims(r);
    if (H5Sget_simple_extent_dims(fspace.get(), dims.data(), nullptr) < 0)
        fail("H5Sget_simple_extent_dims", "H5Sget_simple_extent_dims failed");
    // The first element alone: the block of the first index of every
    // dimension, checked as any other read (its chunk included).
    if (first_only)
        for (hsize_t &d : dims) d = std::min<hsize_t>(d, 1);
    std::size_t n = 1;
    for (hsize_t d : dims) n = checked_mul(n, static_cast<std::size_t>(d), what + ": element count overflows size_t");
    if (n == 0) return;

    // The unit of a batch: a chunk, or for unchunked storage one index of
    // the first dimension.
    std::vector<hsize_t> unit(dims);
    unit[0] = 1;
    pipeline pipe;
    std::size_t unit_bytes = 0;
    if (chunked) {
        if (H5Pget_chunk(dcpl.get(), rank, unit.data()) != rank) fail("H5Pget_chunk", "H5Pget_chunk failed");
        std::size_t elems = 1;
        for (hsize_t c : unit) {
            if (c == 0) fail("H5Dread", what + ": a chunk dimension is 0");
            elems = checked_mul(elems, static_cast<std::size_t>(c), what + ": chunk size overflows size_t");
        }
        unit_bytes = checked_mul(elems, fsize, what + ": chunk size overflows size_t");
        const std::size_t own = checked_mul(n, fsize, what + ": size overflows size_t");
        if (unit_bytes > free_chunk_bytes && unit_bytes / 2 > own)
            fail("H5Dread", what + ": declares chunks of " + std::to_string(unit_bytes) + " bytes for " +
                                std::to_string(own) + " bytes of data");
        pipe = read_pipeline(dcpl.get(), what);
    } else {
        unit_bytes = checked_mul(n / static_cast<std::size_t>(dims[0]), fsize, what + ": size overflows size_t");
    }
    // Variable-length elements are references into the file's heap: their
    // stored size is not that of the memory type, and the heap is the
    // library's to check (see the README's limits).
    const bool check_chunks = chunked && !has_variable_length(ftype.get());
    const bool inflates = check_chunks && pipe.deflate >= 0;
    const bool filter_checks = inflates && install_deflate_filter();

    // Chunks per batch along each dimension, the last dimensions first, so
    // that a batch is as close to whole rows of the result as it can be.
    std::vector<hsize_t> per(r), blocks(r), nunits(r);
    std::size_t budget = std::max<std::size_t>(1, std::min(chunked ? batch_chunks : SIZE_MAX, batch_bytes / unit_bytes));
    for (std::size_t i = r; i-- > 0;) {
        nunits[i] = dims[i] / unit[i] + (dims[i] % unit[i] != 0 ? 1 : 0);
        per[i] = std::min<hsize_t>(nunits[i], budget);
        budget = std::max<std::size_t>(1, budget / static_cast<std::size_t>(per[i]));
        blocks[i] = nunits[i] / per[i] + (nunits[i] % per[i] != 0 ? 1 : 0);
    }

    const id_handle mspace(H5Screate_simple(rank, dims.data(), nullptr), H5Sclose);
    if (mspace.get() < 0) fail("H5Screate_simple", "H5Screate_simple failed");
    std::unique_ptr<chunk_checker> checker;
    bool listed = false;
    if (check_chunks) {
        checker = std::make_unique<chunk_checker>(ds, pipe, unit, dims, unit_bytes, what);
        listed = checker->check_all_if_few(fspace.get());
        if (listed && inflates && !filter_checks) checker->find_bad_inflation();
    }

    std::vector<hsize_t> block(r, 0), first(r), count(r), start(r), extent(r);
    bool more = true;
    bool started = false;
    while (more) {
        if (started) check_interrupt();
        started = true;
        for (std::size_t i = 0; i < r; ++i) {
            first[i] = block[i] * per[i];
            count[i] = std::min<hsize_t>(per[i], nunits[i] - first[i]);
            start[i] = first[i] * unit[i];
            extent[i] = std::min<hsize_t>(count[i] * unit[i], dims[i] - start[i]);
        }
        if (checker && !listed && checker->checks_blocks()) {
            checker->check_block(first, count);
            if (inflates && !filter_checks) checker->find_bad_inflation();
        }
        if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(), nullptr, extent.data(), nullptr) < 0 ||
            H5Sselect_hyperslab(mspace.get(), H5S_SELECT_SET, start.data(), nullptr, extent.data(), nullptr) < 0)
            fail("H5Sselect_hyperslab", "H5Sselect_hyperslab failed");
        herr_t status = 0;
        inflated refused = inflated::ok;
        if (filter_checks) {
            const expecting guard(unit_bytes);
            status = H5Dread(ds, mem, mspace.get(), fspace.get(), H5P_DEFAULT, dest);
            refused = expected.failure;
        } else {
            status = H5Dread(ds, mem, mspace.get(), fspace.get(), H5P_DEFAULT, dest);
        }
        if (status < 0) {
            if (refused != inflated::ok) {
                checker->find_bad_inflation();
                checker->refuse_unplaced(refused);
            }
            fail("H5Dread", "H5Dread failed");
        }
        // The next block, the last dimension fastest.
        more = false;
        for (std::size_t i = r; i-- > 0;) {
            if (++block[i] < blocks[i]) {
                more = true;
                break;
            }
            block[i] = 0;
        }
    }
}

}  // namespace

void read_checked(const H5::DataSet &ds, hid_t mem, void *dest, const std::string &what, bool numeric) {
    read_impl(ds, mem, dest, what, numeric, false);
}

void read_first_checked(const H5::DataSet &ds, hid_t mem, void *dest, const std::string &what) {
    read_impl(ds, mem, dest, what, true, true);
}

}  // namespace duroviz::h5

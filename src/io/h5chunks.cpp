#include "io/h5chunks.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "io/h5common.hpp"

namespace duroviz::h5 {

namespace {

// A chunk is up to 1 MiB of deflate work: two of them already pay for a
// second worker.
constexpr std::size_t serial_chunks = 1;
// Uncompressed bytes one worker takes per batch (at least one chunk). This
// bounds the stored bytes in flight: with 1 MiB chunks a batch holds one
// chunk per worker, so an eager open stays within a few MiB of its samples.
constexpr std::size_t read_batch_bytes = std::size_t(1) << 20;
constexpr std::size_t write_batch_bytes = std::size_t(2) << 20;
// Chunks beyond this are left to the library's ordinary read and write,
// which hold one chunk at a time.
constexpr std::size_t max_chunk_bytes = std::size_t(64) << 20;
// Stored bytes a writer lets pile up in the page cache before it starts
// their writeback: the sync before the file replaces its target then waits
// for the last few batches only, not for the whole file.
constexpr std::size_t writeback_bytes = std::size_t(32) << 20;

template <class T>
hid_t native_type();
template <>
hid_t native_type<int8_t>() {
    return H5T_NATIVE_INT8;
}
template <>
hid_t native_type<float>() {
    return H5T_NATIVE_FLOAT;
}

template <class T>
const H5::PredType &native_pred();
template <>
const H5::PredType &native_pred<int8_t>() {
    return H5::PredType::NATIVE_INT8;
}
template <>
const H5::PredType &native_pred<float>() {
    return H5::PredType::NATIVE_FLOAT;
}

template <class T>
struct matrix_layout {
    std::size_t chunk_rows = 0;
    int level = 0;
    T fill{};
};

// The engine's form (see is_deflate_matrix), with what the engine needs of
// it. A query the library refuses means "not this form": the ordinary path
// then meets the same refusal and reports it. A fill time that is none of
// the library's is refused here, as the ordinary path refuses it.
template <class T>
bool deflate_layout(const H5::DataSet &dset, std::size_t rows, std::size_t cols, matrix_layout<T> &out) {
    const hid_t ds = dset.getId();
    {
        id_handle type(H5Dget_type(ds), H5Tclose);
        if (type.get() < 0 || H5Tequal(type.get(), native_type<T>()) <= 0) return false;
    }
    {
        id_handle space(H5Dget_space(ds), H5Sclose);
        if (space.get() < 0 || H5Sget_simple_extent_ndims(space.get()) != 2) return false;
        hsize_t dims[2] = {0, 0};
        if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2) return false;
        if (dims[0] != rows || dims[1] != cols) return false;
    }
    id_handle dcpl(H5Dget_create_plist(ds), H5Pclose);
    if (dcpl.get() < 0 || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return false;
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl.get(), 2, chunk) != 2) return false;
    if (chunk[0] == 0 || chunk[1] != cols || cols == 0) return false;
    if (chunk[0] > max_chunk_bytes / (cols * sizeof(T))) return false;
    if (H5Pget_nfilters(dcpl.get()) != 1) return false;
    unsigned flags = 0, cd[4] = {0, 0, 0, 0}, config = 0;
    std::size_t ncd = 4;
    char name[16];
    if (H5Pget_filter2(dcpl.get(), 0, &flags, &ncd, cd, sizeof name, name, &config) != H5Z_FILTER_DEFLATE) return false;
    if (ncd != 1 || cd[0] > 9) return false;
    H5D_fill_value_t status = H5D_FILL_VALUE_ERROR;
    if (H5Pfill_value_defined(dcpl.get(), &status) < 0 || status == H5D_FILL_VALUE_UNDEFINED ||
        status == H5D_FILL_VALUE_ERROR)
        return false;
    if (checked_fill_time(dcpl.get(), dataset_label(dset)) == H5D_FILL_TIME_NEVER) return false;
    T fill{};
    if (H5Pget_fill_value(dcpl.get(), native_type<T>(), &fill) < 0) return false;
    out.chunk_rows = static_cast<std::size_t>(chunk[0]);
    out.level = static_cast<int>(cd[0]);
    out.fill = fill;
    return true;
}

// A reusable byte buffer that grows to the largest size asked of it; its
// memory is not touched before it is written.
class byte_store {
public:
    unsigned char *get(std::size_t n) {
        n = std::max<std::size_t>(n, 1);
        if (n > cap_) {
            p_.reset();
            p_.reset(new unsigned char[n]);
            cap_ = n;
        }
        return p_.get();
    }
    // What the last get() returned; never allocates, so workers may call it.
    unsigned char *data() const noexcept { return p_.get(); }

private:
    std::unique_ptr<unsigned char[]> p_;
    std::size_t cap_ = 0;
};

// body(worker) on min(threads, items) workers, which share the items out
// among themselves as they finish the ones they took: chunks differ in how
// long they take, and on a busy machine a worker may be held up, so a fixed
// split would leave the others waiting.
template <class Body>
void for_workers(std::size_t items, std::size_t threads, Body &&body) {
    const std::size_t workers = std::min(items, threads);
    for_blocks(workers, workers, [&](std::size_t w, std::size_t, std::size_t) { body(w); });
}

std::size_t chunk_count(std::size_t rows, std::size_t chunk_rows) noexcept {
    return rows / chunk_rows + (rows % chunk_rows != 0 ? 1 : 0);
}

std::string row_text(std::size_t row) { return "the chunk at row " + std::to_string(row); }

// --- reading -----------------------------------------------------------------

enum class unpacked : unsigned char { ok, damaged, wrong_size, raw_size };

struct stored_chunk {
    bool present = false;
    unsigned mask = 0;
    std::size_t size = 0;
    unpacked result = unpacked::ok;
};

struct decompressors {
    std::vector<libdeflate_decompressor *> d;
    explicit decompressors(std::size_t n) {
        d.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            libdeflate_decompressor *p = libdeflate_alloc_decompressor();
            if (!p) throw std::bad_alloc();
            d.push_back(p);
        }
    }
    ~decompressors() {
        for (libdeflate_decompressor *p : d) libdeflate_free_decompressor(p);
    }
    decompressors(const decompressors &) = delete;
    decompressors &operator=(const decompressors &) = delete;
};

}  // namespace

template <class T>
bool is_deflate_matrix(const H5::DataSet &ds, std::size_t rows, std::size_t cols) {
    matrix_layout<T> lay;
    return deflate_layout(ds, rows, cols, lay);
}

template <class T>
bool try_read_deflate_matrix(const H5::DataSet &dset, T *dest, std::size_t rows, std::size_t cols) {
    const hid_t ds = dset.getId();
    matrix_layout<T> lay;
    if (!deflate_layout(dset, rows, cols, lay)) return false;
    if (rows == 0) return true;

    const std::size_t cr = lay.chunk_rows;
    const std::size_t chunk_elems = cr * cols;
    const std::size_t chunk_bytes = chunk_elems * sizeof(T);
    // More than any deflate stream of a chunk needs (zlib's own bound is
    // chunk + chunk/4096 + chunk/16384 + 13): larger is a damaged size.
    const std::size_t max_stored = chunk_bytes + chunk_bytes / 1024 + 4096;
    const std::size_t nchunks = chunk_count(rows, cr);
    const std::size_t per_worker = std::max<std::size_t>(1, read_batch_bytes / chunk_bytes);
    // Workers by the batches of deflate work rather than by the chunks: tens
    // of thousands of one-row chunks are a MiB or two to inflate, less work
    // than waking every core costs.
    const std::size_t work = chunk_count(nchunks, per_worker);
    const std::size_t threads = std::min(loop_threads(work, serial_chunks), work);
    const std::size_t batch = std::min(nchunks, threads * per_worker);
    const std::string what = dataset_label(dset);

    std::vector<byte_store> stored(batch);
    std::vector<stored_chunk> info(batch);
    decompressors dec(threads);
    // Only the last chunk can reach past the matrix; it is inflated whole
    // here and its rows inside the matrix copied out.
    buffer<unsigned char> edge(rows % cr != 0 ? chunk_bytes : 0);

    for (std::size_t first = 0; first < nchunks; first += batch) {
        // A pending Ctrl-C stops a long read between batches.
        if (first > 0) check_interrupt();
        const std::size_t count = std::min(batch, nchunks - first);
        for (std::size_t k = 0; k < count; ++k) {
            stored_chunk &c = info[k];
            c = stored_chunk{};
            const hsize_t offset[2] = {static_cast<hsize_t>((first + k) * cr), 0};
            // Sized by the search that H5Dread_chunk makes too, in a time
            // that does not grow with the chunk count.
            const std::optional<std::size_t> size = filtered_chunk_size(ds, offset);
            if (!size) continue;  // never written: the fill value
            if (*size > max_stored)
                fail("H5Dread_chunk", what + ": " + row_text(offset[0]) + " stores " + std::to_string(*size) +
                                          " bytes, more than a chunk of " + std::to_string(chunk_bytes) +
                                          " bytes can take");
            uint32_t filters = 0;
            if (H5Dread_chunk(ds, H5P_DEFAULT, offset, &filters, stored[k].get(*size)) < 0)
                fail("H5Dread_chunk", "H5Dread_chunk failed");
            c.present = true;
            c.mask = filters;
            c.size = *size;
        }

        std::atomic<std::size_t> next{0};
        for_workers(count, threads, [&](std::size_t w) {
            for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
                stored_chunk &c = info[k];
                const std::size_t r0 = (first + k) * cr;
                const std::size_t n = std::min(cr, rows - r0) * cols;
                T *out = dest + r0 * cols;
                if (!c.present) {
                    std::fill_n(out, n, lay.fill);
                    continue;
                }
                const unsigned char *src = stored[k].data();
                if (c.mask & 1u) {  // stored as it was: the filter was skipped
                    if (c.size != chunk_bytes) {
                        c.result = unpacked::raw_size;
                        continue;
                    }
                    std::memcpy(out, src, n * sizeof(T));
                    continue;
                }
                void *target = n == chunk_elems ? static_cast<void *>(out) : static_cast<void *>(edge.data());
                const libdeflate_result r =
                    libdeflate_zlib_decompress(dec.d[w], src, c.size, target, chunk_bytes, nullptr);
                if (r == LIBDEFLATE_BAD_DATA) {
                    c.result = unpacked::damaged;
                    continue;
                }
                if (r != LIBDEFLATE_SUCCESS) {
                    c.result = unpacked::wrong_size;
                    continue;
                }
                if (target != out) std::memcpy(out, target, n * sizeof(T));
            }
        });

        for (std::size_t k = 0; k < count; ++k) {
            const stored_chunk &c = info[k];
            const std::string where = what + ": " + row_text((first + k) * cr);
            switch (c.result) {
                case unpacked::ok: break;
                case unpacked::damaged:
                    fail("H5Dread_chunk", where + " is damaged (its deflate stream does not inflate)");
                case unpacked::wrong_size:
                    fail("H5Dread_chunk",
                         where + " does not inflate to the " + std::to_string(chunk_bytes) + " bytes of a chunk");
                case unpacked::raw_size:
                    fail("H5Dread_chunk", where + " is stored unfiltered in " + std::to_string(c.size) +
                                              " bytes instead of " + std::to_string(chunk_bytes));
            }
        }
    }
    return true;
}

// --- writing -----------------------------------------------------------------

template <class T>
struct deflate_matrix_writer<T>::impl {
    hid_t ds = -1;
    std::size_t rows = 0, cols = 0, cr = 0, chunk_elems = 0, chunk_bytes = 0;
    matrix_layout<T> lay;
    std::string what;
    std::size_t threads = 1, batch = 1;
    std::size_t appended = 0;    // rows taken so far
    std::size_t next_chunk = 0;  // index of the first chunk not yet written
    bool finished = false;

    // Rows of a chunk that an append left unfinished; while a queued chunk
    // points into it, it is not written to before the batch is flushed.
    buffer<T> staging;
    std::size_t staged = 0;

    std::vector<const T *> src;
    std::vector<byte_store> out;
    std::vector<std::size_t> out_size;
    std::vector<int> status;
    std::size_t queued = 0;
    std::size_t out_cap = 0;
    int fd = -1;               // the file's descriptor, for its writeback
    const write_fault *fault = nullptr;  // what its driver remembers, if it is ours
    std::size_t unsynced = 0;  // stored bytes written since the last writeback

    // One deflate state per worker, reset for every chunk: the same stream
    // as compress2 (deflateInit at the level, one Z_FINISH call) makes.
    std::vector<z_stream> streams;
    std::size_t live_streams = 0;

    ~impl() {
        for (std::size_t i = 0; i < live_streams; ++i) deflateEnd(&streams[i]);
    }

    void queue(const T *p) {
        src[queued++] = p;
        if (queued == batch) flush();
    }

    void flush() {
        if (queued == 0) return;
        const std::size_t count = queued;
        std::atomic<std::size_t> next{0};
        for_workers(count, threads, [&](std::size_t w) {
            z_stream &s = streams[w];
            for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
                int r = deflateReset(&s);
                if (r == Z_OK) {
                    s.next_in = reinterpret_cast<Bytef *>(const_cast<T *>(src[k]));
                    s.avail_in = static_cast<uInt>(chunk_bytes);
                    s.next_out = out[k].data();
                    s.avail_out = static_cast<uInt>(out_cap);
                    r = deflate(&s, Z_FINISH);
                    if (r == Z_STREAM_END)
                        r = Z_OK;
                    else if (r == Z_OK)
                        r = Z_BUF_ERROR;
                }
                status[k] = r;
                out_size[k] = static_cast<std::size_t>(s.total_out);
            }
        });
        queued = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const hsize_t offset[2] = {static_cast<hsize_t>((next_chunk + k) * cr), 0};
            if (status[k] != Z_OK)
                fail("deflate", what + ": " + row_text(offset[0]) + " does not compress (zlib error " +
                                    std::to_string(status[k]) + ")");
            if (H5Dwrite_chunk(ds, H5P_DEFAULT, 0, offset, out_size[k], out[k].data()) < 0)
                fail("H5Dwrite_chunk", "H5Dwrite_chunk failed");
            // A write the system refused stops the writer at once.
            check_written(fault);
            unsynced += out_size[k];
        }
        next_chunk += count;
        if (unsynced >= writeback_bytes) {
            start_writeback(fd);
            unsynced = 0;
        }
        // Between batches, with every queued chunk written: a long write
        // stops here when the caller asks (its owner removes the file).
        check_interrupt();
    }
};

template <class T>
deflate_matrix_writer<T>::deflate_matrix_writer(H5::DataSet &ds, std::size_t rows, std::size_t cols) : p_(new impl) {
    impl &m = *p_;
    if (!deflate_layout(ds, rows, cols, m.lay))
        throw std::invalid_argument("deflate_matrix_writer: dataset is not a chunked deflate matrix of rows x cols");
    m.ds = ds.getId();
    m.rows = rows;
    m.cols = cols;
    m.cr = m.lay.chunk_rows;
    m.chunk_elems = m.cr * cols;
    m.chunk_bytes = m.chunk_elems * sizeof(T);
    m.what = dataset_label(ds);
    m.fd = file_descriptor(ds.getId());
    m.fault = write_fault_of(ds.getId());
    const std::size_t nchunks = rows == 0 ? 0 : chunk_count(rows, m.cr);
    m.threads = loop_threads(nchunks, serial_chunks);
    const std::size_t per_worker = std::max<std::size_t>(1, write_batch_bytes / m.chunk_bytes);
    m.batch = std::max<std::size_t>(1, std::min(nchunks, m.threads * per_worker));
    m.out_cap = static_cast<std::size_t>(compressBound(static_cast<uLong>(m.chunk_bytes)));
    m.src.assign(m.batch, nullptr);
    m.out.resize(m.batch);
    for (byte_store &b : m.out) b.get(m.out_cap);
    m.out_size.assign(m.batch, 0);
    m.status.assign(m.batch, Z_OK);
    m.staging = buffer<T>(m.chunk_elems);
    m.streams.resize(m.threads);
    for (z_stream &s : m.streams) {
        std::memset(&s, 0, sizeof s);
        const int r = deflateInit(&s, m.lay.level);
        if (r == Z_MEM_ERROR) throw std::bad_alloc();
        if (r != Z_OK) fail("deflateInit", m.what + ": deflateInit failed (zlib error " + std::to_string(r) + ")");
        ++m.live_streams;
    }
}

template <class T>
deflate_matrix_writer<T>::~deflate_matrix_writer() = default;

template <class T>
void deflate_matrix_writer<T>::append(const T *src, std::size_t n) {
    impl &m = *p_;
    if (m.finished) throw std::invalid_argument("deflate_matrix_writer: append after finish");
    if (n > m.rows - m.appended) throw std::invalid_argument("deflate_matrix_writer: more rows than the dataset has");
    if (n == 0) return;
    const std::size_t row_bytes = m.cols * sizeof(T);
    std::size_t i = 0;
    if (m.staged > 0) {
        const std::size_t take = std::min(n, m.cr - m.staged);
        std::memcpy(m.staging.data() + m.staged * m.cols, src, take * row_bytes);
        m.staged += take;
        i = take;
        if (m.staged == m.cr) {
            m.staged = 0;
            m.queue(m.staging.data());
        }
    }
    while (n - i >= m.cr) {
        m.queue(src + i * m.cols);
        i += m.cr;
    }
    // The caller's rows may go once append returns, and the staging rows
    // are refilled below: everything queued is written first.
    m.flush();
    if (i < n) {
        std::memcpy(m.staging.data(), src + i * m.cols, (n - i) * row_bytes);
        m.staged = n - i;
    }
    m.appended += n;
}

template <class T>
void deflate_matrix_writer<T>::finish() {
    impl &m = *p_;
    if (m.finished) return;
    if (m.appended != m.rows) throw std::invalid_argument("deflate_matrix_writer: fewer rows than the dataset has");
    if (m.staged > 0) {
        // The library pads an edge chunk with the fill value before it
        // compresses it.
        std::fill(m.staging.data() + m.staged * m.cols, m.staging.data() + m.chunk_elems, m.lay.fill);
        m.staged = 0;
        m.queue(m.staging.data());
        m.flush();
    }
    m.finished = true;
}

template <class T>
void write_deflate_matrix(H5::DataSet &ds, const T *data, std::size_t rows, std::size_t cols) {
    if (rows == 0 || cols == 0) return;
    if (!is_deflate_matrix<T>(ds, rows, cols)) {
        ds.write(data, native_pred<T>());
        return;
    }
    deflate_matrix_writer<T> w(ds, rows, cols);
    w.append(data, rows);
    w.finish();
}

template bool is_deflate_matrix<int8_t>(const H5::DataSet &, std::size_t, std::size_t);
template bool is_deflate_matrix<float>(const H5::DataSet &, std::size_t, std::size_t);
template class deflate_matrix_writer<int8_t>;
template class deflate_matrix_writer<float>;
template void write_deflate_matrix<int8_t>(H5::DataSet &, const int8_t *, std::size_t, std::size_t);
template void write_deflate_matrix<float>(H5::DataSet &, const float *, std::size_t, std::size_t);
template bool try_read_deflate_matrix<int8_t>(const H5::DataSet &, int8_t *, std::size_t, std::size_t);
template bool try_read_deflate_matrix<float>(const H5::DataSet &, float *, std::size_t, std::size_t);

}  // namespace duroviz::h5

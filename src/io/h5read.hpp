// The one checked way every member of both file formats is read.
//
// HDF5 1.10 trusts what a file says about a dataset: it converts from any
// element type the datatype message describes (an integer of 5889 bytes
// crashes its conversion), it copies a whole chunk's worth of bytes out of a
// chunk that stores or inflates to fewer (bytes of the process's heap then
// reach the result), and it keeps a few KiB of bookkeeping for every chunk
// that one read touches (a million one-element chunks cost gigabytes). So a
// member is read here:
// - after its element type is checked (numbers only: integer or floating
//   point, 1, 2, 4 or 8 bytes, precision and fields inside that size, little
//   or big endian);
// - in batches of whole chunks (a few MiB and at most a few thousand chunks
//   per library call), so that a read needs little beyond its result,
//   whatever the chunking, and pending signals are acted on between batches;
// - with every chunk of a batch checked before the library reads it: a chunk
//   stored unfiltered must hold exactly a chunk's bytes, and a deflated chunk
//   must inflate to exactly that many (the library's deflate filter is
//   replaced by one that knows the size the reader expects).
// Only the filters deflate, shuffle and fletcher32 (last) are read; a
// dataset stored through any other is refused. Before any of that, the
// member's storage must make sense: a single element (a scalar) is stored
// contiguous or compact, never in chunks; a compact member holds exactly
// the bytes its elements take (the library copies that many out of the
// stored ones); its fill time is one of the library's values.
//
// Failures are HDF5-family exceptions (H5::Exception) naming the member and,
// where one is at fault, the chunk, so that each operation wraps them in its
// own context; check_interrupt() may throw the interpreter's exception.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <optional>
#include <string>

namespace duroviz::h5 {

// Refuses an element type that is not a plain number: "<what>: ..." naming
// the fault. `type` is a datatype identifier (a dataset's or an attribute's).
void check_number_type(hid_t type, const std::string &what);

// Every element of `ds` (any rank, storage order) into `dest`, converted by
// the library to the memory type `mem`; `dest` holds the dataset's element
// count of `mem` elements. `numeric`: the stored type must pass
// check_number_type (false for string datasets, read with their own type).
void read_checked(const H5::DataSet &ds, hid_t mem, void *dest, const std::string &what, bool numeric = true);

// The stored size of the chunk at `offset` (one index per dimension, on a
// chunk's corner) of a chunked dataset with at least one filter, as the
// library's search of the chunk index finds it: the entry, and so the size,
// that H5Dread_chunk then copies. std::nullopt for a chunk never written.
// Without filters the library reports the declared chunk size here, while a
// direct read copies the size the index records: never size one by it.
// Each call takes a time that does not grow with the chunk count (the
// chunk information of this library release walks the index from its
// start).
std::optional<std::size_t> filtered_chunk_size(hid_t ds, const hsize_t *offset);

// The fill time of the creation properties `dcpl`, refused unless it is one
// of the library's values (the byte of a damaged fill-value message may be
// anything): "<what>: its fill-value message gives an unknown fill time
// (255)".
H5D_fill_time_t checked_fill_time(hid_t dcpl, const std::string &what);

// The first element in storage order alone (nothing when there is none),
// with the same checks: a dataset may declare far more elements than the
// one a reader needs.
void read_first_checked(const H5::DataSet &ds, hid_t mem, void *dest, const std::string &what);

}  // namespace duroviz::h5

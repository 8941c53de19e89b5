// Conversions between numpy arrays and the native containers.
//
// Export: a finished container is moved to the heap and a capsule that owns
// it becomes the numpy array's base; no element is copied.
// Views of stored arrays: the numpy array's base owns a share of the stored
// buffer and a reference to the Python owner, so the view keeps the owner
// alive and never reaches released memory, whatever the owner does later.
#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

// Every unit converts integer lists through the same (snapshot) caster.
#include "python/list_snapshot.hpp"

#include "core/array.hpp"
#include "core/labels.hpp"

namespace duroviz::py {

namespace nb = nanobind;

// Argument forms: the dtype, dimension count and C order that a binding
// declares; read-only arrays accepted.
template <class T, std::size_t N>
using in_array = nb::ndarray<const T, nb::ndim<N>, nb::c_contig, nb::device::cpu>;

template <class T>
using out_vector = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

// --- export of freshly computed results (the numpy array owns them) -------
nb::object to_numpy_u8(std::vector<uint8_t> &&v);
nb::object to_numpy_i8(std::vector<int8_t> &&v);
nb::object to_numpy_i32(std::vector<int32_t> &&v);
nb::object to_numpy_f32(std::vector<float> &&v);
nb::object to_numpy_f64(std::vector<double> &&v);
nb::object to_numpy_array2d_i8(array2d<int8_t> &&a);
nb::object to_numpy_array2d_f32(array2d<float> &&a);
nb::object to_numpy_array3d_f32(array3d<float> &&a);
nb::object to_numpy_array3d_c64(array3d<std::complex<float>> &&a);

// Handles returned by value from a binding: nanobind then hands Python its
// own copy, so every access gives an independent array.
out_vector<int32_t> to_ndarray_i32(std::vector<int32_t> &&v);
out_vector<int64_t> to_ndarray_i64(std::vector<int64_t> &&v);

// --- import of arguments that the system keeps beyond the call ------------
array2d<int8_t> array2d_i8_from_ndarray(const in_array<int8_t, 2> &a);
array2d<float> array2d_f32_from_ndarray(const in_array<float, 2> &a);
std::vector<float> vec_f32_from_ndarray(const in_array<float, 1> &a);

// Read-only borrowed view of a float32 matrix argument, for one call.
inline array2d<float> borrow_array2d_f32(const in_array<float, 2> &a) {
    return array2d<float>::view(a.shape(0), a.shape(1), a.data());
}

// --- writable views of stored arrays --------------------------------------
namespace detail {
template <class T>
nb::object stored_view(nb::handle owner, std::shared_ptr<T> mem, T *first, std::size_t ndim,
                       const std::size_t *shape);
}

// A view of `n` elements of `buf` from `first` (default: the buffer's start),
// shaped `shape`, tied to the Python object `owner`.
template <class T>
nb::object stored_view(nb::handle owner, const buffer<T> &buf, std::initializer_list<std::size_t> shape,
                       const T *first = nullptr) {
    T *p = const_cast<T *>(first ? first : buf.data());
    return detail::stored_view<T>(owner, buf.share(), p, shape.size(), shape.begin());
}

// --- other argument and result forms -------------------------------------

// A relabelling dict, item by item in the dict's order: an int (bool and
// int subclasses included) stands for a value, a str for a name; any other
// key or value raises std::bad_cast. The first of two equal keys stays.
relabel_map relabel_map_from_dict(const nb::dict &mapping);

// Every element of an int64 array of any shape and layout, in row-major
// order of the indices.
std::vector<int64_t> flatten_i64(const nb::ndarray<const int64_t, nb::device::cpu> &a);

// A list of str decoded from UTF-8; a text that does not decode raises the
// interpreter's decoding error.
nb::list decoded_list(const std::vector<std::string> &texts);
nb::str decoded_str(const std::string &text);

}  // namespace duroviz::py

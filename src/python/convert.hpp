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
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

// Every unit converts integer lists through the same (snapshot) caster.
#include "python/list_snapshot.hpp"

#include "core/array.hpp"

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

// A float32 signal matrix argument for one call: a borrowed view of the
// caller's buffer, or an owning copy when that buffer is not aligned for
// float (numpy allows such arrays; they cannot be read in place).
array2d<float> signal_matrix_f32(const in_array<float, 2> &a);

// A float32 argument of N dimensions in C order, taken as in_array<float, N>
// takes it, and otherwise, on the converting pass, from numpy's float32
// C-order copy of any numpy array of N dimensions: this also covers arrays
// that the binding library cannot read itself, such as big-endian ones.
template <std::size_t N>
struct f32_array_arg {
    in_array<float, N> a;
};

namespace detail {
// numpy.ascontiguousarray(src, dtype=float32) when src is a numpy array of
// `ndim` dimensions; an invalid object otherwise (no Python error is left).
nb::object native_f32_copy(nb::handle src, std::size_t ndim) noexcept;
}  // namespace detail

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

}  // namespace duroviz::py

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <std::size_t N>
struct type_caster<duroviz::py::f32_array_arg<N>> {
    using inner_caster = make_caster<duroviz::py::in_array<float, N>>;
    NB_TYPE_CASTER(duroviz::py::f32_array_arg<N>, inner_caster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        inner_caster inner;
        if (!inner.from_python(src, flags, cleanup)) {
            if (!(flags & static_cast<uint32_t>(cast_flags::convert)) || src.is_none()) return false;
            object conv = duroviz::py::detail::native_f32_copy(src, N);
            if (!conv.is_valid()) return false;
            // The array handle keeps the converted copy alive for the call.
            if (!inner.from_python(conv, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup))
                return false;
        }
        value.a = std::move(inner.value);
        return true;
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

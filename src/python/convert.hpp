// Conversions between numpy arrays and the native containers.
//
// Export: a finished container is moved to the heap and a capsule that owns
// it becomes the numpy array's base; no element is copied.
// Views of stored arrays: the numpy array's base owns a share of the stored
// buffer and a reference to the Python owner, so the view keeps the owner
// alive and never reaches released memory, whatever the owner does later.
#pragma once

#include <Python.h>

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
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
// declares; read-only arrays accepted. In the converting pass any object
// with the buffer protocol or DLPack that has N dimensions of real numbers
// (bool, integer, floating) and another dtype, layout or byte order, or
// whose data is not aligned for T, is converted by numpy for the call (see
// the caster below), so the native side always reads aligned elements in
// native byte order. Complex arrays are refused: converting them would drop
// the imaginary part.
template <class T, std::size_t N>
struct in_array : nb::ndarray<const T, nb::ndim<N>, nb::c_contig, nb::device::cpu> {
    using base = nb::ndarray<const T, nb::ndim<N>, nb::c_contig, nb::device::cpu>;
    using base::base;
    in_array() = default;
    explicit in_array(base &&b) noexcept : base(std::move(b)) {}
};

// An argument converted only when the body asks for it (get()), with the
// rules of the pass that matched the call. Converting a number or a
// sequence can run the caller's code (__float__, __index__), and that code
// can resize or free an array; so the bindings convert every other argument
// first and borrow array memory last. A value that does not convert makes
// the overload not match, exactly as if the binding library had refused it.
template <class T>
class late {
public:
    late() = default;
    late(nb::handle src, uint32_t flags, nb::detail::cleanup_list *cleanup) noexcept
        : src_(src), flags_(flags), cleanup_(cleanup) {}

    T get() const {
        nb::detail::make_caster<T> c;
        if (!c.from_python(src_, flags_, cleanup_) || !c.template can_cast<T>()) {
            PyErr_Clear();
            throw nb::next_overload();
        }
        return c.operator nb::detail::cast_t<T>();
    }

private:
    nb::handle src_;
    uint32_t flags_ = 0;
    nb::detail::cleanup_list *cleanup_ = nullptr;
};

// A sequence of bound instances (rendered as a sequence of `Item`), read
// once into a tuple that holds every item for the whole call: a sequence
// that makes its items on demand, or a list that the caller's code clears
// while other arguments convert, cannot free an instance under us. Any
// object with the sequence protocol but str and bytes is taken; the binding
// checks the items.
template <class Item>
struct held_sequence {
    nb::tuple items;
};

// A grid position (line, col): a real tuple of two ints. Lists and arrays
// are not positions (a numpy user means rows by them).
struct grid_position {
    int64_t line = 0, col = 0;
};

// The elements of an int32 array of any shape and memory layout, in
// row-major index order. In the converting pass any numpy array is taken
// element by element under the int32 rules: floats and values outside int32
// are refused, never truncated or wrapped.
struct int32_elements {
    std::vector<int32_t> values;
};

// Every element of an int32 array of any shape and layout, in row-major
// index order; elements are read bytewise, so misaligned data is fine.
std::vector<int32_t> flatten(const nb::ndarray<const int32_t, nb::device::cpu> &a);

// A slice's bounds as the interpreter reads them (this may run the caller's
// __index__ code; its errors propagate), before they meet a length.
struct unpacked_slice {
    Py_ssize_t start, stop, step;
};
unpacked_slice unpack_slice(const nb::slice &sl);

// The slice adjusted to `n` rows by the interpreter's own rules.
struct resolved_slice {
    Py_ssize_t start, step, count;
};
resolved_slice adjust_slice(unpacked_slice u, std::size_t n) noexcept;

namespace detail {
// numpy's form of `src` as a C-ordered array of `dtype` (a numpy type name),
// or an invalid object when `src` offers neither the buffer protocol nor
// DLPack, has another number of dimensions than `ndim`, or holds anything
// but bool, integer or floating values. Never raises.
nb::object numpy_form(nb::handle src, const char *dtype, std::size_t ndim) noexcept;

template <class T>
constexpr const char *numpy_name() noexcept {
    if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else static_assert(sizeof(T) == 0, "no numpy name for this element type");
}
// An aligned, C-ordered copy of an array (numpy.array(src, copy=True)), or
// an invalid object. Never raises.
nb::object aligned_copy(nb::handle src) noexcept;
// Every element of a numpy array in row-major order, each converted under
// the int32 rules of `flags`; false when one is refused. Never raises.
bool int32_elements_of(nb::handle src, uint32_t flags, std::vector<int32_t> &out) noexcept;
}  // namespace detail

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

// --- writable views of stored arrays --------------------------------------
namespace detail {
template <class T>
nb::object stored_view(nb::handle owner, std::shared_ptr<T> mem, T *first, std::size_t ndim, const std::size_t *shape);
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

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <class T, std::size_t N>
struct type_caster<duroviz::py::in_array<T, N>> {
    using array_t = duroviz::py::in_array<T, N>;
    using base_caster = make_caster<typename array_t::base>;
    NB_TYPE_CASTER(array_t, base_caster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        const bool convert = flags & (uint32_t)cast_flags::convert;
        base_caster c;
        if (!c.from_python(src, flags, cleanup)) {
            // The binding library converts only plain arrays of a framework
            // it knows, in native byte order; numpy converts the rest (its
            // subclasses, other buffers, other byte orders).
            if (!convert) return false;
            object converted = duroviz::py::detail::numpy_form(src, duroviz::py::detail::numpy_name<T>(), N);
            if (!converted.is_valid() || !c.from_python(converted, flags, cleanup)) return false;
        }
        if (!aligned(c.value)) {
            if (!convert) return false;
            object copy = duroviz::py::detail::aligned_copy(src);
            if (!copy.is_valid() || !c.from_python(copy, flags, cleanup) || !aligned(c.value)) return false;
        }
        value = array_t(std::move(c.value));
        return true;
    }

private:
    static bool aligned(const typename array_t::base &a) noexcept {
        return a.size() == 0 || reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0;
    }
};

template <class T>
struct type_caster<duroviz::py::late<T>> {
    NB_TYPE_CASTER(duroviz::py::late<T>, make_caster<T>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        value = duroviz::py::late<T>(src, flags, cleanup);
        return true;
    }
};

template <class Item>
struct type_caster<duroviz::py::held_sequence<Item>> {
    NB_TYPE_CASTER(duroviz::py::held_sequence<Item>, make_caster<std::vector<Item *>>::Name)

    bool from_python(handle src, uint32_t, cleanup_list *) noexcept {
        PyObject *o = src.ptr();
        if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || !PySequence_Check(o)) return false;
        PyObject *items = PySequence_Tuple(o);
        if (!items) {
            PyErr_Clear();
            return false;
        }
        value.items = steal<nanobind::tuple>(items);
        return true;
    }
};

template <>
struct type_caster<duroviz::py::grid_position> {
    NB_TYPE_CASTER(duroviz::py::grid_position, const_name("tuple[int, int]"))

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        if (!PyTuple_Check(src.ptr()) || PyTuple_GET_SIZE(src.ptr()) != 2) return false;
        // A tuple cannot change, and it holds both items while their
        // __index__ runs.
        make_caster<int64_t> line, col;
        if (!line.from_python(PyTuple_GET_ITEM(src.ptr(), 0), flags, cleanup) ||
            !col.from_python(PyTuple_GET_ITEM(src.ptr(), 1), flags, cleanup))
            return false;
        value = {line.value, col.value};
        return true;
    }
};

template <>
struct type_caster<duroviz::py::int32_elements> {
    using exact_caster = make_caster<ndarray<const int32_t, device::cpu>>;
    NB_TYPE_CASTER(duroviz::py::int32_elements, exact_caster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        if (!ndarray_check(src)) return false;
        exact_caster exact;
        if (exact.from_python(src, flags & ~(uint32_t)cast_flags::convert, cleanup)) {
            try {
                value.values = duroviz::py::flatten(exact.value);
            } catch (...) {
                return false;
            }
            return true;
        }
        if (!(flags & (uint32_t)cast_flags::convert)) return false;
        return duroviz::py::detail::int32_elements_of(src, flags, value.values);
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

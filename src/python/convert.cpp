/*
 * Moves finished native containers into numpy arrays without copying their elements, and turns
 * numpy arguments into native containers by copying or borrowing. It also holds the slow paths of
 * the argument casters declared in the header. Each to_numpy_ and to_ndarray_ function goes
 * through hand_over: the container is moved to a heap block, and a capsule whose deleter destroys
 * that block becomes the array's base. Imports memcpy from C-contiguous, aligned in_array
 * arguments, except that signal_matrix_f32 borrows when it can. The detail helpers call numpy and
 * swallow every exception, so a failed conversion simply means the caster does not match.
 */
#include "python/convert.hpp"

#include <Python.h>

#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

namespace duroviz::py {

namespace {

// The deleter casts back to C so that the right destructor runs. It is noexcept because it runs
// when Python drops the capsule, where no exception can propagate.
template <class C>
nb::capsule owning_capsule(C *block) {
    return nb::capsule(block, [](void *p) noexcept { delete static_cast<C *>(p); });
}

// Moves the container to the heap; the capsule frees it with the last array.
template <class T, class Array = nb::ndarray<nb::numpy, T>, class C>
Array hand_over(C &&c, std::size_t ndim, const std::size_t *shape, const T *(*base)(const C &)) {
    // base is read from the heap copy, not from c, because after the move c's storage is gone. A
    // moved-from vector, for example, is empty.
    auto block = std::make_unique<C>(std::move(c));
    const T *first = base(*block);
    nb::capsule owner = owning_capsule(block.get());
    // The block is released only after the capsule exists. If making the capsule throws, the
    // unique_ptr still frees the block; once the capsule owns it, release() prevents a double
    // delete.
    block.release();
    // The numpy-facing array type takes a non-const pointer. The block belongs to this array
    // alone, so writes through it touch no other data.
    return Array(const_cast<T *>(first), ndim, shape, owner);
}

template <class T>
const T *vector_base(const std::vector<T> &v) {
    // An empty vector yields nullptr, so a zero-length array never carries a pointer into storage
    // that does not exist.
    return v.empty() ? nullptr : v.data();
}

template <class T>
nb::object export_vector(std::vector<T> &&v) {
    const std::size_t shape[1] = {v.size()};
    return hand_over<T>(std::move(v), 1, shape, &vector_base<T>).cast(nb::rv_policy::automatic_reference);
}

template <class T>
const T *array2d_base(const array2d<T> &a) {
    return a.base();
}

template <class T>
nb::object export_array2d(array2d<T> &&a) {
    // A borrowed view is the caller's memory: never hand that to numpy.
    a.make_owning();
    // The sizes are read after make_owning and before a is moved into the heap block.
    const std::size_t shape[2] = {a.rows, a.cols};
    return hand_over<T>(std::move(a), 2, shape, &array2d_base<T>).cast(nb::rv_policy::automatic_reference);
}

template <class T>
const T *array3d_base(const array3d<T> &a) {
    return a.data.data();
}

template <class T>
nb::object export_array3d(array3d<T> &&a) {
    const std::size_t shape[3] = {a.d0, a.d1, a.d2};
    return hand_over<T>(std::move(a), 3, shape, &array3d_base<T>).cast(nb::rv_policy::automatic_reference);
}

template <class T>
out_vector<T> vector_handle(std::vector<T> &&v) {
    const std::size_t shape[1] = {v.size()};
    return hand_over<T, out_vector<T>>(std::move(v), 1, shape, &vector_base<T>);
}

template <class T>
array2d<T> array2d_from(const in_array<T, 2> &a) {
    array2d<T> out(a.shape(0), a.shape(1));
    // One memcpy of rows * cols elements is correct because in_array is C-contiguous. The copy is
    // skipped when the array is empty, so memcpy never receives a null pointer.
    if (out.size()) std::memcpy(out.data.data(), a.data(), out.size() * sizeof(T));
    return out;
}

// What a view's numpy base owns: the stored memory and the Python owner.
template <class T>
struct view_owner {
    // mem keeps the stored buffer alive and owner holds a reference to the Python object. The
    // capsule deletes both when the view dies.
    std::shared_ptr<T> mem;
    nb::object owner;
};

}  // namespace

nb::object to_numpy_u8(std::vector<uint8_t> &&v) { return export_vector(std::move(v)); }
nb::object to_numpy_i8(std::vector<int8_t> &&v) { return export_vector(std::move(v)); }
nb::object to_numpy_i32(std::vector<int32_t> &&v) { return export_vector(std::move(v)); }
nb::object to_numpy_f32(std::vector<float> &&v) { return export_vector(std::move(v)); }
nb::object to_numpy_f64(std::vector<double> &&v) { return export_vector(std::move(v)); }
nb::object to_numpy_array2d_i8(array2d<int8_t> &&a) { return export_array2d(std::move(a)); }
nb::object to_numpy_array2d_f32(array2d<float> &&a) { return export_array2d(std::move(a)); }
nb::object to_numpy_array3d_f32(array3d<float> &&a) { return export_array3d(std::move(a)); }
nb::object to_numpy_array3d_c64(array3d<std::complex<float>> &&a) { return export_array3d(std::move(a)); }

out_vector<int32_t> to_ndarray_i32(std::vector<int32_t> &&v) { return vector_handle(std::move(v)); }
out_vector<int64_t> to_ndarray_i64(std::vector<int64_t> &&v) { return vector_handle(std::move(v)); }

array2d<int8_t> array2d_i8_from_ndarray(const in_array<int8_t, 2> &a) { return array2d_from(a); }
array2d<float> array2d_f32_from_ndarray(const in_array<float, 2> &a) { return array2d_from(a); }

array2d<float> signal_matrix_f32(const in_array<float, 2> &a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    // Empty matrices become views with a null pointer, so the data pointer of a zero-sized array
    // is never used.
    if (rows == 0 || cols == 0) return array2d<float>::view(rows, cols, nullptr);
    // A buffer that starts 2 bytes past a 4-byte boundary leaves a remainder of 2 and is copied by
    // array2d_from. A remainder of 0 is borrowed in place.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) == 0)
        return array2d<float>::view(rows, cols, a.data());
    return array2d_from(a);
}

std::vector<float> vec_f32_from_ndarray(const in_array<float, 1> &a) {
    const std::size_t n = a.shape(0);
    // The length is checked before the vector is sized.
    if (n > max_elements<float>()) throw_vector_length();
    std::vector<float> out(n);
    if (n) std::memcpy(out.data(), a.data(), n * sizeof(float));
    return out;
}

namespace {

// Every element in C order, whatever the strides; elements are copied byte
// for byte, since a caller's array need not be aligned.
template <class T>
std::vector<T> flatten_elements(const nb::ndarray<const T, nb::device::cpu> &a) {
    const std::size_t nd = a.ndim();
    std::size_t total = 1;
    for (std::size_t d = 0; d < nd; ++d) total *= a.shape(d);
    std::vector<T> out;
    // Any zero dimension gives total 0. The return happens here, before resize, and before any
    // stride is read.
    if (total == 0) return out;
    out.resize(total);
    std::vector<std::size_t> idx(nd, 0);
    const unsigned char *base = reinterpret_cast<const unsigned char *>(a.data());
    for (std::size_t k = 0; k < total; ++k) {
        int64_t off = 0;
        // Strides count elements, not bytes; they are scaled by sizeof(T) below, and int64 keeps
        // negative strides signed. For shape (2,3) with strides (1,2), k = 0..3 visit the offsets
        // 0, 2, 4 and 1.
        for (std::size_t d = 0; d < nd; ++d) off += static_cast<int64_t>(idx[d]) * a.stride(d);
        std::memcpy(&out[k], base + off * static_cast<int64_t>(sizeof(T)), sizeof(T));
        // Odometer step: the last index moves fastest and carries into the one before it. After
        // the final element, every index wraps back to 0.
        for (std::size_t d = nd; d-- > 0;) {
            if (++idx[d] < a.shape(d)) break;
            idx[d] = 0;
        }
    }
    return out;
}

}  // namespace

std::vector<int32_t> flatten(const nb::ndarray<const int32_t, nb::device::cpu> &a) { return flatten_elements(a); }

std::vector<int64_t> flatten_i64(const nb::ndarray<const int64_t, nb::device::cpu> &a) { return flatten_elements(a); }

unpacked_slice unpack_slice(const nb::slice &sl) {
    unpacked_slice u{};
    // A negative return means a Python error is set, for example one raised from the caller's
    // __index__, and it is rethrown as it is.
    if (PySlice_Unpack(sl.ptr(), &u.start, &u.stop, &u.step) < 0) throw nb::python_error();
    return u;
}

resolved_slice adjust_slice(unpacked_slice u, std::size_t n) noexcept {
    // n is clamped to PY_SSIZE_T_MAX because the interpreter takes a Py_ssize_t. With n = 5,
    // slice(-2, None) resolves to start 3, step 1, count 2, and slice(None, None, -1) resolves to
    // start 4, step -1, count 5.
    const Py_ssize_t len = n > static_cast<std::size_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(n);
    const Py_ssize_t count = PySlice_AdjustIndices(len, &u.start, &u.stop, u.step);
    return {u.start, u.step, count};
}

namespace detail {

nb::object numpy_form(nb::handle src, const char *dtype, std::size_t ndim) noexcept {
    try {
        // Only objects that offer an array (a Python list does not).
        if (!nb::ndarray_check(src)) return nb::object();
        nb::module_ np = nb::module_::import_("numpy");
        nb::object a = np.attr("asarray")(src);
        nb::object kind = a.attr("dtype").attr("kind");
        // An object with DLPack alone: numpy reads it through DLPack.
        if (kind.equal(nb::str("O")) && nb::hasattr(src, "__dlpack__")) {
            a = np.attr("from_dlpack")(src);
            kind = a.attr("dtype").attr("kind");
        }
        if (nb::cast<std::size_t>(a.attr("ndim")) != ndim) return nb::object();
        const std::string k = nb::cast<std::string>(kind);
        // Only the kinds bool, signed, unsigned and float pass. Complex, object and string arrays
        // give an invalid object.
        if (k != "b" && k != "i" && k != "u" && k != "f") return nb::object();
        return np.attr("asarray")(a, nb::arg("dtype") = dtype, nb::arg("order") = "C");
    } catch (...) {
        // The function is noexcept and signals failure with an invalid object, so no Python error
        // may be left set for the caller to trip over.
        PyErr_Clear();
        return nb::object();
    }
}

nb::object aligned_copy(nb::handle src) noexcept {
    try {
        nb::module_ np = nb::module_::import_("numpy");
        // numpy allocates the buffer of a fresh copy itself, aligned for its dtype, which is why
        // this copy cures misalignment.
        return np.attr("array")(src, nb::arg("copy") = true, nb::arg("order") = "C");
    } catch (...) {
        PyErr_Clear();
        return nb::object();
    }
}

bool int32_elements_of(nb::handle src, uint32_t flags, std::vector<int32_t> &out) noexcept {
    try {
        nb::module_ np = nb::module_::import_("numpy");
        if (!nb::isinstance(src, np.attr("ndarray"))) return false;
        // A list of Python scalars that only this call holds.
        nb::object items = np.attr("ravel")(src).attr("tolist")();
        // ravel gives a 1-d array, whose tolist is a list. Anything else, such as a subclass
        // overriding tolist, is refused.
        if (!PyList_CheckExact(items.ptr())) return false;
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        std::vector<int32_t> values(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::detail::make_caster<int32_t> c;
            // Each item goes through the binding library's int32 caster with the call's flags, so
            // a float or an out-of-range value is refused, not truncated.
            if (!c.from_python(PyList_GET_ITEM(items.ptr(), i), flags, nullptr)) return false;
            values[static_cast<std::size_t>(i)] = c.value;
        }
        // out is assigned only after every element has converted, so a refusal leaves it
        // untouched.
        out = std::move(values);
        return true;
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

template <class T>
nb::object stored_view(nb::handle owner, std::shared_ptr<T> mem, T *first, std::size_t ndim, const std::size_t *shape) {
    // nb::borrow adds a reference to owner, so the view keeps the Python owner alive as well as
    // the buffer share.
    auto keep = std::make_unique<view_owner<T>>(view_owner<T>{std::move(mem), nb::borrow(owner)});
    nb::capsule cap = owning_capsule(keep.get());
    keep.release();
    return nb::ndarray<nb::numpy, T>(first, ndim, shape, cap).cast(nb::rv_policy::reference);
}

// The template is defined only in this unit. The header's stored_view wrapper can therefore link
// only for int8_t and float.
template nb::object stored_view<int8_t>(nb::handle, std::shared_ptr<int8_t>, int8_t *, std::size_t,
                                        const std::size_t *);
template nb::object stored_view<float>(nb::handle, std::shared_ptr<float>, float *, std::size_t, const std::size_t *);

}  // namespace detail

namespace {

label_ref label_ref_from(nb::handle h) {
    if (PyLong_Check(h.ptr())) {
        int overflow = 0;
        // An overflowing int becomes std::bad_cast, the same as a wrong type.
        const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow != 0) throw std::bad_cast();
        // -1 is also the error return, so PyErr_Occurred tells a real label -1 apart from a
        // failure.
        if (v == -1 && PyErr_Occurred()) nb::raise_python_error();
        return label_ref(std::in_place_index<0>, static_cast<int64_t>(v));
    }
    if (PyUnicode_Check(h.ptr())) {
        Py_ssize_t n = 0;
        // The explicit length keeps embedded NUL characters. A str that cannot be encoded to UTF-8
        // returns null and raises the interpreter's error.
        const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
        if (!s) nb::raise_python_error();
        return label_ref(std::in_place_index<1>, std::string(s, static_cast<std::size_t>(n)));
    }
    throw std::bad_cast();
}

}  // namespace

relabel_map relabel_map_from_dict(const nb::dict &mapping) {
    relabel_map map;
    // Key then value are converted for each item in the dict's order, and a bad item aborts the
    // whole map.
    for (auto [key, value] : mapping) map.emplace(label_ref_from(key), label_ref_from(value));
    return map;
}

nb::str decoded_str(const std::string &text) {
    // A null errors argument means strict decoding. The new reference is then taken over by
    // nb::steal.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (!s) nb::raise_python_error();
    return nb::steal<nb::str>(s);
}

nb::list decoded_list(const std::vector<std::string> &texts) {
    nb::list out;
    // The first text that fails to decode raises, and the partly filled list is dropped.
    for (const std::string &t : texts) out.append(decoded_str(t));
    return out;
}

}  // namespace duroviz::py

// Integer sequences taken from a Python list are read from a snapshot of the
// list. Converting an element may run the caller's code (an object with
// __index__), and that code may shrink or clear the list; reading the list's
// own item array afterwards would touch freed memory. A tuple copy holds a
// reference to every item for the whole conversion. Tuples and other
// sequences are already read safely and pass through unchanged.
//
// python/convert.hpp includes it, so that every binding unit uses the same
// caster.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <typename Int>
struct list_snapshot_caster : list_caster<std::vector<Int>, Int> {
    using base = list_caster<std::vector<Int>, Int>;

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        if (!PyList_CheckExact(src.ptr())) return base::from_python(src, flags, cleanup);
        PyObject *snapshot = PyList_AsTuple(src.ptr());
        if (!snapshot) {
            PyErr_Clear();
            return false;
        }
        const bool ok = base::from_python(handle(snapshot), flags, cleanup);
        Py_DECREF(snapshot);
        return ok;
    }
};

template <>
struct type_caster<std::vector<int8_t>> : list_snapshot_caster<int8_t> {};
template <>
struct type_caster<std::vector<int32_t>> : list_snapshot_caster<int32_t> {};
template <>
struct type_caster<std::vector<int64_t>> : list_snapshot_caster<int64_t> {};
template <>
struct type_caster<std::vector<uint64_t>> : list_snapshot_caster<uint64_t> {};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

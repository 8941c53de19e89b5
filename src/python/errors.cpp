#include "python/errors.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "core/errors.hpp"

namespace duroviz::py {

namespace nb = nanobind;

namespace {

// The Python exception type of a standard exception, as the binding library
// translates it.
PyObject *python_type_of(const full_text &e) {
    const auto *std_e = dynamic_cast<const std::exception *>(&e);
    if (dynamic_cast<const std::bad_alloc *>(std_e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::invalid_argument *>(std_e) || dynamic_cast<const std::domain_error *>(std_e) ||
        dynamic_cast<const std::length_error *>(std_e) || dynamic_cast<const std::range_error *>(std_e))
        return PyExc_ValueError;
    if (dynamic_cast<const std::out_of_range *>(std_e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error *>(std_e)) return PyExc_OverflowError;
    return PyExc_RuntimeError;
}

// Sets `type` with `text`. A text without NUL bytes takes the same path as
// every other message, so such messages are exactly what they always were.
void set_error(PyObject *type, const std::string &text) noexcept {
    if (std::memchr(text.data(), '\0', text.size()) == nullptr) {
        PyErr_SetString(type, text.c_str());
        return;
    }
    const auto n = static_cast<Py_ssize_t>(text.size());
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), n, nullptr);
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(text.data(), n, "backslashreplace");
    }
    if (!s) return;  // the decoding error stays set
    PyErr_SetObject(type, s);
    Py_DECREF(s);
}

void translate(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const full_text &e) {
        set_error(python_type_of(e), e.text());
    }
}

}  // namespace

void register_full_text_translation() { nb::register_exception_translator(&translate); }

void raise_with_message(PyObject *type, const std::exception &e) {
    if (const auto *full = dynamic_cast<const full_text *>(&e))
        set_error(type, full->text());
    else
        PyErr_SetString(type, e.what());
    throw nb::python_error();
}

}  // namespace duroviz::py

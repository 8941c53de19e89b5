// The Python side of the exceptions that carry their full text (see
// core/errors.hpp): they reach Python as their standard kind would, with
// the whole message instead of what() cut at its first NUL byte.
#pragma once

#include <Python.h>

#include <exception>

namespace duroviz::py {

// Installs the translation; called once, when the module loads.
void register_full_text_translation();

// Raises the Python exception `type` whose text is the full message of `e`
// (what() for an exception that carries no full text).
[[noreturn]] void raise_with_message(PyObject *type, const std::exception &e);

}  // namespace duroviz::py

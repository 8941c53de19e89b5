// Entry point of the extension: sets the module docstring and registers the
// classes and submodules in their fixed order.
#include <nanobind/nanobind.h>

#include "core/interrupt.hpp"
#include "python/errors.hpp"
#include "python/registry.hpp"

namespace nb = nanobind;

namespace {

// Every call holds the interpreter lock, so pending signals can be acted on
// here; PyErr_CheckSignals runs the Python handlers (KeyboardInterrupt for
// SIGINT) and the exception they raise travels up as python_error.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace

NB_MODULE(_duroviz, m) {
    duroviz::py::register_full_text_translation();
    m.attr("__doc__") = nb::str("tavrino: C++ (zozavivuzo) backend for SAM data processing");
    duroviz::py::register_sam_header(m);
    duroviz::py::register_sam_labels(m);
    duroviz::py::register_sam_scan(m);
    duroviz::py::register_sam_dataset(m);
    duroviz::py::register_preprocessing(m);
    duroviz::py::register_utils(m);
    duroviz::py::register_io(m);
    duroviz::set_interrupt_hook(check_signals);
}

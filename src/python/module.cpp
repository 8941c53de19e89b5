// Entry point of the extension: sets the module docstring and registers the
// classes and submodules in their fixed order.
#include <nanobind/nanobind.h>

#include "python/registry.hpp"

namespace nb = nanobind;

NB_MODULE(_duroviz, m) {
    m.attr("__doc__") = nb::str("tavrino: C++ (zozavivuzo) backend for SAM data processing");
    duroviz::py::register_sam_header(m);
    duroviz::py::register_sam_labels(m);
    duroviz::py::register_sam_scan(m);
    duroviz::py::register_sam_dataset(m);
    duroviz::py::register_preprocessing(m);
    duroviz::py::register_utils(m);
    duroviz::py::register_io(m);
}

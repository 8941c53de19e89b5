// Registration functions of the binding units, called once at start-up.
#pragma once

#include <nanobind/nanobind.h>

namespace duroviz::py {

void register_sam_header(nanobind::module_ &m);
void register_sam_labels(nanobind::module_ &m);  // also merge_labels
void register_sam_scan(nanobind::module_ &m);
void register_sam_dataset(nanobind::module_ &m);
void register_preprocessing(nanobind::module_ &m);  // submodule preprocessing
void register_utils(nanobind::module_ &m);          // submodule utils
// The submodule io (the last one registered).
void register_io(nanobind::module_ &m);

}  // namespace duroviz::py

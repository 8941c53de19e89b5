// The header's free-form metadata and JSON forms as Python objects. These
// run with the interpreter lock held and let Python errors propagate as
// nanobind::python_error.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "core/header.hpp"

namespace duroviz {

// json.dumps(obj, sort_keys=True, separators=(",", ":")).
nanobind::str json_dumps_compact(nanobind::handle obj);

// None or a dict (str keys; bool, int, float, str, list or dict values) to a
// new map; lists and dicts are kept as their compact JSON text.
extra_map dict_to_extra(nanobind::handle value);

// A new dict; texts beginning with "[" or "{" that parse as JSON come back
// as the parsed object.
nanobind::dict extra_to_dict(const extra_map &extra);

// The thirteen fields followed by the extra entries (an entry named like a
// field replaces its value); texts are not parsed.
nanobind::dict sam_header_to_json_dict(const sam_header &h);

// The compact JSON text of sam_header_to_json_dict (pure ASCII).
std::string sam_header_to_json_string(const sam_header &h);

}  // namespace duroviz

// The header's free-form metadata and JSON forms as Python objects.
#include "core/header_forms.hpp"

#include <Python.h>

#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <variant>

namespace duroviz {

namespace nb = nanobind;

namespace {

// Keys and texts are built from their full length: a key holding a NUL byte
// must stay distinct from its prefix (and from the fixed field names).
nb::str utf8_str(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

std::string utf8_text(nb::handle str) {
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(size));
}

nb::module_ json_module() { return nb::module_::import_("json"); }

// A stored text that looks like a JSON array or object is read back as one;
// if anything in that attempt fails, the text stays a str.
nb::object text_value(const std::string &s) {
    if (!s.empty() && (s[0] == '[' || s[0] == '{')) {
        try {
            return json_module().attr("loads")(utf8_str(s));
        } catch (nb::python_error &) {
            // discarded: the text is handed back as it is
        }
    }
    return utf8_str(s);
}

struct plain_value {
    nb::object operator()(int64_t v) const { return nb::steal(PyLong_FromLongLong(v)); }
    nb::object operator()(double v) const { return nb::steal(PyFloat_FromDouble(v)); }
    nb::object operator()(bool v) const { return nb::bool_(v); }
    nb::object operator()(const std::string &v) const { return utf8_str(v); }
};

void check_new(nb::handle o) {
    if (!o.is_valid()) throw nb::python_error();
}

}  // namespace

nb::str json_dumps_compact(nb::handle obj) {
    using namespace nb::literals;
    nb::object text = json_module().attr("dumps")(obj, "sort_keys"_a = true, "separators"_a = nb::make_tuple(",", ":"));
    if (!PyUnicode_Check(text.ptr())) throw std::bad_cast();
    return nb::borrow<nb::str>(text);
}

extra_map dict_to_extra(nb::handle value) {
    extra_map out;
    if (value.is_none()) return out;
    if (!PyDict_Check(value.ptr())) throw std::bad_cast();
    // A snapshot of the entries in the dict's own order: the json module may
    // run caller code (a dict subclass's items()) that changes the dict.
    nb::object entries = nb::steal(PyDict_Items(value.ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *pair = PyList_GET_ITEM(entries.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *item = PyTuple_GET_ITEM(pair, 1);
        nb::handle k(key), v(item);
        if (!PyUnicode_Check(key)) throw std::bad_cast();
        std::string name = utf8_text(k);
        extra_value ev;
        if (PyBool_Check(item)) {
            ev = static_cast<bool>(item == Py_True);
        } else if (PyLong_Check(item)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) throw std::bad_cast();
            if (x == -1 && PyErr_Occurred()) throw nb::python_error();
            ev = static_cast<int64_t>(x);
        } else if (PyFloat_Check(item)) {
            double x = PyFloat_AsDouble(item);
            if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
            ev = x;
        } else if (PyUnicode_Check(item)) {
            ev = utf8_text(v);
        } else if (PyList_Check(item) || PyDict_Check(item)) {
            ev = utf8_text(json_dumps_compact(v));
        } else {
            throw std::invalid_argument("cannot convert value to JSON");
        }
        out.insert_or_assign(std::move(name), std::move(ev));
    }
    return out;
}

nb::dict extra_to_dict(const extra_map &extra) {
    // json.loads is Python code: it may run the caller's code or let another
    // thread run, and either may replace the map being read. Walk a copy.
    const extra_map snapshot = extra;
    nb::dict d;
    for (const auto &[key, value] : snapshot) {
        nb::object v = std::holds_alternative<std::string>(value) ? text_value(std::get<std::string>(value))
                                                                  : std::visit(plain_value{}, value);
        check_new(v);
        d[utf8_str(key)] = v;
    }
    return d;
}

nb::dict sam_header_to_json_dict(const sam_header &header) {
    // Building Python objects can run the caller's code (a collection that
    // runs finalizers) or let another thread run; read a copy of the header.
    const sam_header h = header;
    nb::dict d;
    d["scanspline"] = nb::int_(h.scanspline);
    d["nlines"] = nb::int_(h.nlines);
    d["interpolated"] = nb::bool_(h.interpolated);
    d["scanlen"] = nb::int_(h.scanlen);
    d["samplerate"] = nb::float_(h.samplerate);
    d["tzero"] = nb::int_(h.tzero);
    d["quality"] = nb::bool_(h.quality);
    d["resolution"] = nb::float_(h.resolution);
    d["mode"] = utf8_str(h.mode);
    d["transducer_in"] = utf8_str(h.transducer_in);
    d["transducer_through"] = utf8_str(h.transducer_through);
    d["cellid"] = utf8_str(h.cellid);
    d["downsample_factor"] = nb::int_(h.downsample_factor);
    for (const auto &[key, value] : h.extra) {
        nb::object v = std::visit(plain_value{}, value);
        check_new(v);
        d[utf8_str(key)] = v;
    }
    return d;
}

std::string sam_header_to_json_string(const sam_header &h) {
    return utf8_text(json_dumps_compact(sam_header_to_json_dict(h)));
}

}  // namespace duroviz

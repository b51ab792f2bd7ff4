// Functions and methods in the vectorcall convention, and their table entries.
//
//   VORNA_FASTCALL(sync_time) {
//       static const Signature sig{"sync_time", {"device_id"}};
//       std::string id;
//       if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
//       ...
//   }
//   PyMethodDef device_functions[] = {VORNA_METHOD(sync_time, "sync_time(device_id)\n--\n\n..."), {}};
//
// `self` is the module for a module function, the instance for a method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorna::py {

using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The function as the PyCFunction a method table holds (METH_FASTCALL | METH_KEYWORDS).
inline PyCFunction as_method(FastCall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

}  // namespace vorna::py

#define VORNA_FASTCALL(name) \
    PyObject* name([[maybe_unused]] PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// A table entry whose help text `doc` starts with the text signature ("name(args)\n--\n\n").
#define VORNA_METHOD(name, doc) \
    PyMethodDef { #name, ::vorna::py::as_method(name), METH_FASTCALL | METH_KEYWORDS, doc }

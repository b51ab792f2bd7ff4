#include "python/bind/errors.hpp"

#include <string>

namespace vorna::py {
namespace {
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error ? g_internal_error : PyExc_RuntimeError; }

bool init_internal_error_type() {
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc("vorna_sdk.InternalError",
                                                 "An unrecoverable error inside the SDK.", PyExc_RuntimeError, nullptr);
    return g_internal_error != nullptr;
}

void raise_internal_error(std::string_view message) {
    PyErr_SetString(internal_error_type(), std::string(message).c_str());
}

std::string take_exception_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    std::string text;
    if (value) {
        PyObject* s = PyObject_Str(value);
        const char* utf8 = s ? PyUnicode_AsUTF8(s) : nullptr;
        if (utf8) text = utf8;
        Py_XDECREF(s);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return name + ": " + text;
}

}  // namespace vorna::py

/*
 * Creates and raises the SDK's InternalError and renders a pending exception as text.
 * raise_internal_error falls back to RuntimeError when the module state or its type is gone.
 * take_exception_text fetches and normalizes the exception, keeps only the last dotted part of the
 * type name, and leaves no error set.
 */
#include "python/bind/errors.hpp"

#include "python/module_state.hpp"

#include <string>

namespace vorna::py {

PyObject* make_internal_error_type() {
    return PyErr_NewExceptionWithDoc("vorna_sdk.InternalError", "An unrecoverable error inside the SDK.",
                                     PyExc_RuntimeError, nullptr);
}

void raise_internal_error(std::string_view message) {
    ModuleState* state = module_state();
    PyObject* type = state && state->internal_error ? state->internal_error : PyExc_RuntimeError;
    PyErr_SetString(type, std::string(message).c_str());
}

std::string take_exception_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    // For example, "vorna_sdk.InternalError" becomes "InternalError".
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    std::string text;
    if (value) {
        PyObject* s = PyObject_Str(value);
        const char* utf8 = s ? PyUnicode_AsUTF8(s) : nullptr;
        // If str() fails the text stays empty, giving "Name: ", and the error it raised is cleared
        // below.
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

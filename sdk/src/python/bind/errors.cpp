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

}  // namespace vorna::py

// The binding layer's exception for internal errors (a RuntimeError subclass).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace vorna::py {

// vorna_sdk.InternalError (a new reference, or null with an exception).
PyObject* make_internal_error_type();
// Raises the module's InternalError (RuntimeError once the module is torn down).
void raise_internal_error(std::string_view message);

// "ValueError: text" for the pending exception, which is cleared.
std::string take_exception_text();

}  // namespace vorna::py

// The binding layer's exception for internal errors (a RuntimeError subclass).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace vorna::py {

// Created once at import; the type object lives until the process exits.
PyObject* internal_error_type();
bool init_internal_error_type();
void raise_internal_error(std::string_view message);

// "ValueError: text" for the pending exception, which is cleared.
std::string take_exception_text();

}  // namespace vorna::py

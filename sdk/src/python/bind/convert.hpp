// Native values to Python objects (new references, or null with an exception).
#pragma once

#include "python/bind/ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::py {

inline PyObject* to_py(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
// Text from a headset may be broken UTF-8: bad bytes become U+FFFD, never an error.
inline PyObject* to_py(std::string_view v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
// Without this a string literal would pick the bool overload.
inline PyObject* to_py(const char* v) { return to_py(std::string_view(v)); }

inline PyObject* to_py_bytes(std::string_view v) {
    return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
inline PyObject* to_py_bytes(const std::vector<uint8_t>& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

// A list of make(item) for each item.
template <class T, class Make>
PyObject* list_of(const std::vector<T>& items, Make make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = make(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// A dict with the keys in the given order; takes ownership of the values.
inline PyObject* make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref dict = Ref::steal(PyDict_New());
    bool ok = static_cast<bool>(dict);
    for (auto& [key, value] : items) {
        Ref owned = Ref::steal(value);
        if (ok && (!owned || PyDict_SetItemString(dict.get(), key, owned.get()) < 0)) ok = false;
    }
    return ok ? dict.release() : nullptr;
}

}  // namespace vorna::py

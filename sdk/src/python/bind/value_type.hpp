// Extension types whose objects wrap one native value.
//
//   using EEGDataObject = ValueObject<model::EEGData>;
//   PyGetSetDef getset[] = {
//       getter<model::EEGData, [](const model::EEGData& d) { return PyLong_FromUnsignedLong(d.seq_num); }>("seq_num", "..."),
//       {}};
//
// Attributes are computed from the value on every access.
#pragma once

#include "python/bind/ref.hpp"

#include <new>
#include <utility>

namespace vorna::py {

template <class T>
struct ValueObject {
    PyObject_HEAD
    T value;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self)->value;
}

// A new instance of `type` holding `value` (new reference, or null with an exception).
template <class T>
PyObject* wrap_value(PyTypeObject* type, T value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&value_of<T>(self)) T(std::move(value));
    return self;
}

template <class T>
void dealloc_value(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    value_of<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T, PyObject* (*Get)(const T&)>
PyObject* get_field(PyObject* self, void*) {
    return Get(value_of<T>(self));
}

template <class T, PyObject* (*Get)(const T&)>
constexpr PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &get_field<T, Get>, nullptr, doc, nullptr};
}

// Builds a heap type from a spec and keeps it for the life of the process.
inline PyTypeObject* make_type(PyType_Spec* spec) {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

}  // namespace vorna::py

// Extension types whose objects wrap one native value, and the one builder of
// the module's types.
//
//   PyGetSetDef getset[] = {
//       getter<EEGData, [](const EEGData& d) { return to_py(d.seq_num); }>("seq_num", "..."),
//       {}};
//   PyTypeObject* type = make_value_type<EEGData>(module, {.name = "vorna_sdk.EEGData", .getset = getset});
//
// Attributes are computed from the value on every access.
#pragma once

#include "python/bind/ref.hpp"

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorna::py {

template <class T>
struct ValueObject {
    PyObject_HEAD T value;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self)->value;
}

// A new instance of `type` holding `value`, copied or moved in (new
// reference, or null with an exception).
template <class V>
PyObject* wrap_value(PyTypeObject* type, V&& value) {
    using T = std::remove_cvref_t<V>;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&value_of<T>(self)) T(std::forward<V>(value));
    return self;
}

template <class T>
void dealloc_value(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    value_of<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// For instances the collector tracks: they visit their class, which a heap
// type's instances hold a reference to.
template <class T>
int traverse_value(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <class T>
void dealloc_tracked_value(PyObject* self) {
    PyObject_GC_UnTrack(self);
    dealloc_value<T>(self);
}

template <class T, PyObject* (*Get)(const T&)>
PyObject* get_field(PyObject* self, void*) {
    return Get(value_of<T>(self));
}

template <class T, PyObject* (*Get)(const T&)>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
    return PyGetSetDef{name, &get_field<T, Get>, nullptr, doc, nullptr};
}

struct ValueTypeSpec {
    const char* name;  // qualified, "vorna_sdk.EEGData"
    const char* doc = nullptr;
    PyGetSetDef* getset = nullptr;
    PyMethodDef* methods = nullptr;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    newfunc construct = nullptr;      // without it Python code cannot create instances (TypeError)
    bool in_cycles = false;           // instances may sit in reference cycles: let the collector track them
    destructor dealloc = nullptr;     // in place of dealloc_value<T> (untracked instances only), which it must end with
    std::vector<PyType_Slot> more{};  // any further slots
};

// A new heap type of `module` whose objects hold a T (new reference, or null
// with an exception). The type keeps a reference to the module.
template <class T>
PyTypeObject* make_value_type(PyObject* module, const ValueTypeSpec& spec) {
    std::vector<PyType_Slot> slots;
    if (spec.in_cycles) {
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_tracked_value<T>)});
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse_value<T>)});
    } else {
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc ? spec.dealloc : dealloc_value<T>)});
    }
    auto add = [&](int slot, void* p) {
        if (p != nullptr) slots.push_back({slot, p});
    };
    add(Py_tp_doc, const_cast<char*>(spec.doc));
    add(Py_tp_getset, spec.getset);
    add(Py_tp_methods, spec.methods);
    add(Py_tp_repr, reinterpret_cast<void*>(spec.repr));
    add(Py_tp_str, reinterpret_cast<void*>(spec.str));
    add(Py_tp_new, reinterpret_cast<void*>(spec.construct));
    slots.insert(slots.end(), spec.more.begin(), spec.more.end());
    slots.push_back({0, nullptr});
    const unsigned flags = Py_TPFLAGS_DEFAULT | (spec.construct ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION) |
                           (spec.in_cycles ? Py_TPFLAGS_HAVE_GC : 0);
    PyType_Spec type_spec = {spec.name, static_cast<int>(sizeof(ValueObject<T>)), 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace vorna::py

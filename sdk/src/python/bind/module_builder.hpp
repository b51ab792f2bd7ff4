// Adds attributes to the module and records each name in `__all__`, in order.
#pragma once

#include "python/bind/ref.hpp"

namespace vorna::py {

class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module) : module_(module) {}

    bool add(const char* name, PyObject* value_new_ref) {
        Ref value = Ref::steal(value_new_ref);
        if (!value) return false;
        if (!all_) {
            all_ = Ref::steal(PyList_New(0));
            if (!all_ || PyModule_AddObjectRef(module_, "__all__", all_.get()) < 0) return false;
        }
        Ref key = Ref::steal(PyUnicode_FromString(name));
        return key && PyModule_AddObjectRef(module_, name, value.get()) == 0 &&
               PyList_Append(all_.get(), key.get()) == 0;
    }

    // Adds a function from its method definition (vectorcall or noargs).
    bool add_function(PyMethodDef* def) {
        Ref name = Ref::steal(PyModule_GetNameObject(module_));
        return add(def->ml_name, PyCMethod_New(def, module_, name.get(), nullptr));
    }

    // Keeps a new type in `owner` (a field of the module state) and adds it
    // under `name`.
    bool add_type(const char* name, PyTypeObject*& owner, PyTypeObject* type_new_ref) {
        owner = type_new_ref;
        return type_new_ref != nullptr && add(name, Py_NewRef(reinterpret_cast<PyObject*>(type_new_ref)));
    }

    PyObject* module() const { return module_; }

private:
    PyObject* module_;
    Ref all_;
};

}  // namespace vorna::py

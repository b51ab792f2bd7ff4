// Module entry: multi-phase initialisation of vorna_sdk. Importing starts no
// thread and opens no bus; the runtime comes up with the first operation.
#include "ble/defs.hpp"
#include "core/version.hpp"
#include "core/wiring.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/module_builder.hpp"
#include "python/delivery.hpp"
#include "python/logging_bridge.hpp"
#include "python/module_state.hpp"
#include "python/registry.hpp"

namespace vorna::py {
namespace {

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
    mark_interpreter_exiting();
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook = {"_on_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// From interpreter exit on, SDK threads stop calling into Python.
bool register_exit_hook() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook, nullptr));
    if (!hook) return false;
    return Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())).get() != nullptr;
}

int exec_module(PyObject* module) {
    if (!init_module_state(module)) return -1;
    if (!install_logging_bridge()) return -1;
    if (!register_exit_hook()) return -1;
    ModuleBuilder builder(module);
    if (!builder.add("__version__", PyUnicode_FromString(core::VERSION))) return -1;
    const auto uuid = ble::defs::kPrimaryServiceUuid;
    if (!builder.add("VORNA_SERVICE_UUID",
                     PyUnicode_FromStringAndSize(uuid.data(), static_cast<Py_ssize_t>(uuid.size()))))
        return -1;
    if (!add_classes(builder)) return -1;
    if (!add_functions(builder)) return -1;
    if (!add_dfu_classes(builder)) return -1;
    core::wire();
    install_delivery_guard();
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "vorna_sdk._native",
    "Python module definition",
    sizeof(ModuleState),
    nullptr,
    g_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace vorna::py

// Imported as vorna_sdk._native; the package vorna_sdk publishes its surface.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&vorna::py::g_module); }

// Module entry: multi-phase initialisation of vorna_sdk.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int exec_module(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", "0.1.5") < 0) return -1;
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "vorna_sdk", "Python module definition", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vorna_sdk() { return PyModuleDef_Init(&g_module); }

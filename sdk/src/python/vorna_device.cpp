// VornaDevice: the entry point for injecting received bytes.
#include "model/device.hpp"
#include "python/bind/args.hpp"
#include "python/bind/gil.hpp"
#include "python/registry.hpp"

namespace vorna::py {
namespace {

PyObject* receive_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"receive_data", {"id", "data"}};
    std::string id;
    std::vector<uint8_t> data;
    if (!parse_args(sig, args, nargs, kwnames, id, data)) return nullptr;
    {
        // Parsing takes the device's locks and may log from other threads.
        AllowThreads unlocked;
        model::receive_data(id, data);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"receive_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_data)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "receive_data(id, data)\n--\n\nReceive and parse device data\n\n"
     "This is primarily used for testing to inject mock data.\n"
     "For real device communication, use BLE functions."},
    {},
};

PyObject* vorna_device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"VornaDevice", {}};
    PyObject* unused[1] = {};
    if (!match_tuple_args(sig, args, kwargs, unused, SIZE_MAX)) return nullptr;
    return type->tp_alloc(type, 0);
}

void vorna_device_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

bool add_vorna_device_class(ModuleBuilder& module) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(vorna_device_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(vorna_device_dealloc)},
        {Py_tp_methods, g_methods},
        {Py_tp_doc, const_cast<char*>("VornaDevice()\n--\n\nVornaDevice class for Python\n\n"
                                      "This class provides a minimal interface for device data injection,\n"
                                      "primarily used for testing. Most device operations are available as\n"
                                      "module-level functions (e.g., `vorna_sdk.sync_time()`).")},
        {0, nullptr},
    };
    PyType_Spec spec = {"vorna_sdk.VornaDevice", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return false;
    Py_INCREF(type);  // kept for the life of the process
    return module.add("VornaDevice", type);
}

}  // namespace vorna::py

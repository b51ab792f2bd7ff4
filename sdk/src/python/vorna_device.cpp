// VornaDevice: the entry point for injecting received bytes.
#include "model/delivery.hpp"
#include "model/device.hpp"
#include "python/bind/args.hpp"
#include "python/bind/fastcall.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/value_type.hpp"
#include "python/module_state.hpp"
#include "python/registry.hpp"
#include "utils/runtime.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace vorna::py {
namespace {

VORNA_FASTCALL(receive_data) {
    static const Signature sig{"receive_data", {"id", "data"}};
    std::string_view id;  // the str's own text: no copy per call
    ByteView data;
    if (!parse_args(sig, args, nargs, kwnames, id, data)) return nullptr;
    // Most feeds need not wait for anything: they run without handing the
    // interpreter lock to the delivery threads and back for every chunk (the
    // callbacks then run in batches, when this thread lets go of it).
    if (model::try_receive_data(id, data.bytes)) Py_RETURN_NONE;
    // A caller's own thread waits for room when the device's callbacks fall
    // behind; inside an SDK callback (a write callback answering a command, a
    // data callback) it must not wait for itself, so overflow is counted as
    // for a notification.
    const auto feeder =
        rt::on_worker() || delivery::on_lane_thread() ? model::Feeder::Notification : model::Feeder::WaitingCaller;
    {
        // Parsing takes the device's locks and may log from other threads.
        AllowThreads unlocked;
        model::receive_data(std::string(id), data.bytes, feeder);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"receive_data", as_method(receive_data), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "receive_data(id, data)\n--\n\nReceive and parse device data\n\n"
     "This is primarily used for testing to inject mock data.\n"
     "For real device communication, use BLE functions."},
    {},
};

PyObject* vorna_device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"VornaDevice", {}};
    PyObject* unused[1] = {};
    if (!match_tuple_args(sig, args, kwargs, unused, SIZE_MAX)) return nullptr;
    return wrap_value(type, std::monostate{});
}

}  // namespace

bool add_vorna_device_class(ModuleBuilder& module) {
    return module.add_type(
        "VornaDevice", state_of(module.module()).vorna_device,
        make_value_type<std::monostate>(module.module(),
                                        {.name = "vorna_sdk.VornaDevice",
                                         .doc = "VornaDevice()\n--\n\nVornaDevice class for Python\n\n"
                                                "This class provides a minimal interface for device data injection,\n"
                                                "primarily used for testing. Most device operations are available as\n"
                                                "module-level functions (e.g., `vorna_sdk.sync_time()`).",
                                         .methods = g_methods,
                                         .construct = vorna_device_new}));
}

}  // namespace vorna::py

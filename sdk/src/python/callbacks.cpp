// The callback setters and the Python side of every slot.
#include "python/callbacks.hpp"

#include "model/callbacks.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/convert.hpp"
#include "python/enum_types.hpp"
#include "python/functions.hpp"
#include "python/record_types.hpp"
#include "utils/log.hpp"

namespace vorna::py {
namespace {

constexpr std::string_view kTarget = "vorna_sdk::python::callbacks";
constexpr std::string_view kTestingTarget = "vorna_sdk::python::testing";


std::shared_ptr<PyCallback> make_callback(PyObject* callable, const char* name,
                                          std::string_view target = kTarget) {
    return std::make_shared<PyCallback>(Ref::borrow(callable), name, target);
}

PyObject* device_id_arg(const std::string& id) { return to_py(id); }

// Each setter: one required argument `callback`, stored unchecked.
template <class Install>
PyObject* setter(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Install install) {
    const Signature sig{fname, {"callback"}};
    Ref callable;
    if (!parse_args(sig, args, nargs, kwnames, callable)) return nullptr;
    install(callable.get());
    Py_RETURN_NONE;
}

#define VORNA_SETTER(fn, body)                                                                  \
    PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
        return setter(#fn, args, nargs, kwnames, [](PyObject* callable) { body; });             \
    }

VORNA_SETTER(set_adapter_state_callback, {
    auto cb = make_callback(callable, "adapter_state_callback");
    callbacks::adapter_state().set([cb](const std::string& state) {
        cb->call([&] { return Py_BuildValue("(N)", to_py(state)); });
    });
})

VORNA_SETTER(set_device_discovered_callback, {
    auto cb = make_callback(callable, "device_discovered_callback");
    callbacks::device_discovered().set([cb](const model::ScanResult& result) {
        cb->call([&] { return Py_BuildValue("(N)", new_scan_result(result)); });
    });
})

VORNA_SETTER(set_connection_state_callback, {
    auto cb = make_callback(callable, "connection_state_callback");
    callbacks::connection_state().set([cb](const std::string& id, model::ConnectionState state) {
        cb->call([&] {
            return Py_BuildValue("(NN)", device_id_arg(id),
                                 enum_member(model::kConnectionState, static_cast<size_t>(state)));
        });
    });
})

VORNA_SETTER(set_battery_level_callback, {
    auto cb = make_callback(callable, "battery_level_callback");
    callbacks::battery_level().set([cb](const std::string& id, uint8_t level) {
        cb->call([&] { return Py_BuildValue("(NN)", device_id_arg(id), to_py(uint32_t{level})); });
    });
})

VORNA_SETTER(set_eeg_data_callback, {
    auto cb = make_callback(callable, "eeg_data_callback");
    callbacks::eeg_data().set([cb](const std::string& id, const model::EEGData& data) {
        cb->call([&] { return Py_BuildValue("(NN)", device_id_arg(id), new_eeg_data(data)); });
    });
})

VORNA_SETTER(set_imu_data_callback, {
    auto cb = make_callback(callable, "imu_data_callback");
    callbacks::imu_data().set([cb](const std::string& id, const model::IMUData& data) {
        cb->call([&] { return Py_BuildValue("(NN)", device_id_arg(id), new_imu_data(data)); });
    });
})

VORNA_SETTER(set_ppg_data_callback, {
    auto cb = make_callback(callable, "ppg_data_callback");
    callbacks::ppg_data().set([cb](const std::string& id, const model::PPGData& data) {
        cb->call([&] { return Py_BuildValue("(NN)", device_id_arg(id), new_ppg_data(data)); });
    });
})

VORNA_SETTER(set_device_event_callback, {
    auto cb = make_callback(callable, "device_event_callback");
    callbacks::device_event().set([cb](const std::string& id, uint32_t timestamp, uint8_t type) {
        cb->call([&] { return Py_BuildValue("(NNN)", device_id_arg(id), to_py(timestamp), to_py(uint32_t{type})); });
    });
})

VORNA_SETTER(set_write_callback, {
    auto cb = make_callback(callable, "write_callback", kTestingTarget);
    callbacks::write().set([cb](const std::string& id, const std::vector<uint8_t>& data) {
        cb->call([&] {
            return Py_BuildValue("(Ny#)", device_id_arg(id), reinterpret_cast<const char*>(data.data()),
                                 static_cast<Py_ssize_t>(data.size()));
        });
    });
})

#undef VORNA_SETTER

}  // namespace

PyCallback::~PyCallback() {
    Gil gil;
    if (gil)
        callable_.reset();
    else
        callable_.release();  // the interpreter is gone: leave the object to it
}

void PyCallback::call(const std::function<PyObject*()>& make_args) const {
    Gil gil;
    if (!gil) return;
    Ref args = Ref::steal(make_args());
    Ref result;
    if (args) result = Ref::steal(PyObject_Call(callable_.get(), args.get(), nullptr));
    if (!result) {
        std::string err = take_exception_text();
        LOG_ERROR(target_, "Error calling {}: {}", name_, err);
    }
}

PyMethodDef def_set_adapter_state_callback() {
    return VORNA_METHOD(set_adapter_state_callback, "set_adapter_state_callback(callback)\n--\n\n");
}
PyMethodDef def_set_device_discovered_callback() {
    return VORNA_METHOD(set_device_discovered_callback, "set_device_discovered_callback(callback)\n--\n\n");
}
PyMethodDef def_set_connection_state_callback() {
    return VORNA_METHOD(set_connection_state_callback, "set_connection_state_callback(callback)\n--\n\n");
}
PyMethodDef def_set_battery_level_callback() {
    return VORNA_METHOD(set_battery_level_callback, "set_battery_level_callback(callback)\n--\n\n");
}
PyMethodDef def_set_eeg_data_callback() {
    return VORNA_METHOD(set_eeg_data_callback, "set_eeg_data_callback(callback)\n--\n\n");
}
PyMethodDef def_set_imu_data_callback() {
    return VORNA_METHOD(set_imu_data_callback, "set_imu_data_callback(callback)\n--\n\nSet IMU data callback");
}
PyMethodDef def_set_ppg_data_callback() {
    return VORNA_METHOD(set_ppg_data_callback, "set_ppg_data_callback(callback)\n--\n\nSet PPG data callback");
}
PyMethodDef def_set_device_event_callback() {
    return VORNA_METHOD(set_device_event_callback, "set_device_event_callback(callback)\n--\n\nSet device event callback");
}
PyMethodDef def_set_write_callback() {
    return VORNA_METHOD(set_write_callback,
                    "set_write_callback(callback)\n--\n\nSet write callback (for testing and custom transport)");
}

}  // namespace vorna::py

// The callback setters: each wraps a Python callable into the native callback
// its slot holds. The records and events a device's listener produces are
// delivered on the device's lane (see delivery.hpp), off the runtime's
// workers. Adapter, scan, connection and battery callbacks still run where
// BLE raises them: callers rely on a connection state having been reported
// when connect() completes, and on one order across headsets.
#include "model/callbacks.hpp"
#include "python/bind/args.hpp"
#include "python/bind/callback.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/delivery.hpp"
#include "python/enum_types.hpp"
#include "python/record_types.hpp"
#include "python/registry.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace vorna::py {
namespace {

constexpr std::string_view kTarget = "vorna_sdk::python::callbacks";

// The device id as a str (a new reference), made once per thread and device:
// a lane's thread delivers one device's records. Needs the interpreter lock.
PyObject* device_id_str(const std::string& id) {
    thread_local std::string last_id;
    thread_local PyObject* last = nullptr;  // one small str a thread, kept for the thread's life
    if (last == nullptr || last_id != id) {
        PyObject* made = to_py(id);
        if (made == nullptr) return nullptr;
        Py_XSETREF(last, made);
        last_id = id;
    }
    return Py_NewRef(last);
}

// Calls `cb` with (device_id, record) for each record of a run, the record
// wrapped by `Wrap`; made once per setter call, so that runs share one of it.
template <class Record, PyObject* (*Wrap)(Record&&)>
struct RecordCallback {
    std::shared_ptr<PyCallback> cb;

    void operator()(const std::string& device_id, std::span<Record> records) const {
        cb->call_each(
            records.size(), [&] { return device_id_str(device_id); },
            [&](std::size_t i) { return Wrap(std::move(records[i])); });
    }
};

// The slot's callable: hands each record to `callback` on the device's lane.
template <class Record, PyObject* (*Wrap)(Record&&)>
auto delivering(std::shared_ptr<PyCallback> cb) {
    auto callback = std::make_shared<const RecordCallback<Record, Wrap>>(RecordCallback<Record, Wrap>{std::move(cb)});
    return
        [callback](const std::string& id, Record&& record) { deliver_record<Record>(id, callback, std::move(record)); };
}

template <class Slot>
PyObject* cleared(Slot& slot) {
    slot.clear();
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_adapter_state_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_adapter_state_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::adapter_state());
    callbacks::adapter_state().set(
        [cb](const std::string& state) { cb->call([&] { return Py_BuildValue("(N)", to_py(state)); }); });
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_device_discovered_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_device_discovered_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::device_discovered());
    callbacks::device_discovered().set([cb](const model::ScanResult& result) {
        cb->call([&] { return Py_BuildValue("(N)", new_scan_result(result)); });
    });
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_connection_state_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_connection_state_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::connection_state());
    callbacks::connection_state().set([cb](const std::string& id, model::ConnectionState state) {
        cb->call([&] {
            return Py_BuildValue("(NN)", to_py(id), enum_member(model::kConnectionState, static_cast<size_t>(state)));
        });
    });
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_battery_level_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_battery_level_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::battery_level());
    callbacks::battery_level().set([cb](const std::string& id, uint8_t level) {
        cb->call([&] { return Py_BuildValue("(NN)", to_py(id), to_py(uint32_t{level})); });
    });
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_eeg_data_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_eeg_data_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::eeg_data());
    callbacks::eeg_data().set(delivering<model::EEGData, new_eeg_data>(std::move(cb)));
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_imu_data_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_imu_data_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::imu_data());
    callbacks::imu_data().set(delivering<model::IMUData, new_imu_data>(std::move(cb)));
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_ppg_data_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_ppg_data_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::ppg_data());
    callbacks::ppg_data().set(delivering<model::PPGData, new_ppg_data>(std::move(cb)));
    Py_RETURN_NONE;
}

VORNA_FASTCALL(set_device_event_callback) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kTarget, "set_device_event_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) return cleared(callbacks::device_event());
    callbacks::device_event().set([cb](const std::string& id, uint32_t timestamp, uint8_t type) {
        deliver(id, [cb, id, timestamp, type] {
            cb->call([&] { return Py_BuildValue("(NNN)", to_py(id), to_py(timestamp), to_py(uint32_t{type})); });
        });
    });
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef callback_functions[] = {
    VORNA_METHOD(set_adapter_state_callback,
                 "set_adapter_state_callback(callback)\n--\n\n"
                 "Register callback(state), called when the Bluetooth adapter's state changes; state is the str "
                 "\"Unknown\", \"PoweredOn\" or \"PoweredOff\"." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_device_discovered_callback,
                 "set_device_discovered_callback(callback)\n--\n\n"
                 "Register callback(scan_result), called with a new ScanResult for each peripheral seen while a scan "
                 "runs. stop_scan() forgets the callback: set it again before the next scan." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_connection_state_callback,
                 "set_connection_state_callback(callback)\n--\n\n"
                 "Register callback(device_id, state), called at each step of a headset's connection (Connecting, "
                 "Connected, Disconnecting, Disconnected); state is the shared ConnectionState member, so "
                 "`state is ConnectionState.Connected` works." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_battery_level_callback,
                 "set_battery_level_callback(callback)\n--\n\n"
                 "Register callback(device_id, level), called for each battery level notification of a connected "
                 "headset; level is the int the Battery Level characteristic carries (0-255, a percentage by the "
                 "Bluetooth standard)." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_eeg_data_callback,
                 "set_eeg_data_callback(callback)\n--\n\n"
                 "Register callback(device_id, eeg_data), called with a new EEGData for each decoded EEG packet, in "
                 "the order the packets arrive from that headset." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_imu_data_callback, "set_imu_data_callback(callback)\n--\n\nSet IMU data callback"),
    VORNA_METHOD(set_ppg_data_callback, "set_ppg_data_callback(callback)\n--\n\nSet PPG data callback"),
    VORNA_METHOD(set_device_event_callback, "set_device_event_callback(callback)\n--\n\nSet device event callback"),
    {},
};

}  // namespace vorna::py

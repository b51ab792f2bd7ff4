// The BLE module functions: adapter, scanning, connections and writes.
#include "ble/central.hpp"
#include "python/bind/args.hpp"
#include "python/bind/awaitable.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/registry.hpp"

namespace vorna::py {
namespace {

// A failure of the operation becomes RuntimeError with its text.
Converter none_or_runtime_error(const ble::BleResult<Unit>& result) {
    // A successful result needs no error text, so it becomes the plain None converter.
    if (result) return none_result();
    // The error text is copied into the lambda because the converter is returned and used after
    // `result`, which is only borrowed here, has gone out of scope.
    return [text = result.error()]() -> PyObject* {
        // Setting the exception and returning null is how a CPython call reports a raised error,
        // so the awaitable raises RuntimeError with the operation's own message.
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    };
}

// Every function here checks its arguments at once and raises synchronously on a bad call; only
// the BLE work itself runs inside the returned awaitable.
VORNA_FASTCALL(initialize_central_adapter) {
    // The empty parameter list makes any argument, positional or keyword, a TypeError.
    static const Signature sig{"initialize_central_adapter", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    // The coroutine lambda is called right away, and make_awaitable receives the coroutine object
    // it returns.
    return make_awaitable([]() -> asio::awaitable<Converter> {
        co_return none_or_runtime_error(co_await ble::initialize_central_adapter());
    }());
}

VORNA_FASTCALL(start_scan_with_uuids) {
    static const Signature sig{"start_scan_with_uuids", {"service_uuids"}};
    std::vector<std::string> uuids;
    if (!parse_args(sig, args, nargs, kwnames, uuids)) return nullptr;
    // The vector is passed as a parameter rather than captured: parameters are moved into the
    // coroutine frame, while captures live in the temporary lambda object, which is destroyed at
    // the end of this full expression, before the coroutine resumes.
    return make_awaitable([](std::vector<std::string> uuids) -> asio::awaitable<Converter> {
        co_return none_or_runtime_error(co_await ble::start_scan_with_uuids(std::move(uuids)));
    }(std::move(uuids)));
}

VORNA_FASTCALL(stop_scan) {
    static const Signature sig{"stop_scan", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    return make_awaitable([]() -> asio::awaitable<Converter> {
        // stop_scan's result, if any, is not inspected, so the awaitable always ends in None.
        co_await ble::stop_scan();
        co_return none_result();
    }());
}

VORNA_FASTCALL(is_scanning) {
    static const Signature sig{"is_scanning", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    // is_scanning is answered synchronously as a bool rather than through an awaitable.
    return to_py(ble::is_scanning());
}

VORNA_FASTCALL(connect_ble) {
    static const Signature sig{"connect_ble", {"device_id", "reconnect"}};
    // Rejecting a second positional argument up front makes reconnect keyword-only, with Python's
    // own wording. For example, connect_ble("id", True) has nargs 2 and raises "takes 1 positional
    // argument but 2 were given".
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "connect_ble() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    }
    std::string id;
    bool reconnect = false;
    if (!parse_args_with_defaults(sig, 1, args, nargs, kwnames, id, reconnect)) return nullptr;
    return make_awaitable([](std::string id, bool reconnect) -> asio::awaitable<Converter> {
        // No connection result is returned here; success or failure reaches Python only through
        // the connection state callback.
        co_await ble::connect(std::move(id), reconnect);
        co_return none_result();
    }(std::move(id), reconnect));
}

VORNA_FASTCALL(disconnect_ble) {
    static const Signature sig{"disconnect_ble", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    // The id is moved into the coroutine as a parameter for the same lifetime reason as in
    // start_scan_with_uuids.
    return make_awaitable([](std::string id) -> asio::awaitable<Converter> {
        co_await ble::disconnect(std::move(id));
        co_return none_result();
    }(std::move(id)));
}

VORNA_FASTCALL(ble_write_value) {
    static const Signature sig{"ble_write_value", {"device_id", "data", "with_response"}};
    std::string id;
    std::vector<uint8_t> data;
    bool with_response = false;
    // All three arguments go through the plain parse_args, without defaults, even though
    // with_response starts out false.
    if (!parse_args(sig, args, nargs, kwnames, id, data, with_response)) return nullptr;
    return make_awaitable(
        [](std::string id, std::vector<uint8_t> data, bool with_response) -> asio::awaitable<Converter> {
            // Failures are logged by the write; the caller always gets None.
            (void)co_await ble::write(std::move(id), std::move(data), with_response);
            // Because the write's result is discarded, callers cannot tell a failed write from a
            // successful one.
            co_return none_result();
        }(std::move(id), std::move(data), with_response));
}

}  // namespace

// The empty entry at the end terminates the table. Each docstring starts with
// "name(args)\n--\n\n", the CPython convention from which the function's `__text_signature__` is
// taken, so inspect can show the signature.
PyMethodDef ble_functions[] = {
    VORNA_METHOD(initialize_central_adapter,
                 "initialize_central_adapter()\n--\n\n"
                 "Open the system bus, take the first Bluetooth adapter and start reporting its events (adapter "
                 "state, discovered peripherals, disconnections) to the callbacks; received headset data goes to "
                 "the device parser from then on.\n\n"
                 "Awaitable; result None. Raises RuntimeError with the reason when the bus, BlueZ or an adapter is "
                 "missing (\"No Bluetooth adapters found.\"). A second call takes the adapter again and starts a "
                 "further listener."),
    VORNA_METHOD(start_scan_with_uuids,
                 "start_scan_with_uuids(service_uuids)\n--\n\n"
                 "Start discovery of peripherals that advertise one of the given service UUIDs (a list of str, for "
                 "example [VORNA_SERVICE_UUID]); strings that are not UUIDs are dropped, and an empty filter finds "
                 "every peripheral. Each peripheral found goes to the device discovered callback.\n\n"
                 "Awaitable; result None. Raises RuntimeError \"Scan already running.\" while a scan runs and "
                 "\"No central adapter available.\" before initialize_central_adapter(); a failure of BlueZ to "
                 "start the scan is not reported."),
    VORNA_METHOD(stop_scan,
                 "stop_scan()\n--\n\n"
                 "Stop discovery and forget the device discovered callback (set it again before the next scan).\n\n"
                 "Awaitable; result None; never raises."),
    VORNA_METHOD(is_scanning, "is_scanning()\n--\n\nTrue from start_scan_with_uuids() until stop_scan()."),
    VORNA_METHOD(connect_ble,
                 "connect_ble(device_id, *, reconnect=False)\n--\n\n"
                 "Connect to a headset (device_id as in ScanResult.id), subscribe to its data and battery "
                 "notifications and start passing its data to the device parser.\n\n"
                 "Awaitable; result None; never raises. Progress goes to the connection state callback: "
                 "Connecting, then Connected, or Disconnected when the connection fails (the reason is logged).\n\n"
                 "With reconnect=True, a link lost without disconnect_ble is reconnected: attempts after "
                 "0.5 s, then waits doubling up to 8 s, until one succeeds or disconnect_ble is called; each "
                 "attempt reports its states, and after a reconnection the sensor configurations last set "
                 "with set_eeg_config, set_imu_config and set_ppg_config are sent again."),
    VORNA_METHOD(disconnect_ble,
                 "disconnect_ble(device_id)\n--\n\n"
                 "Disconnect a headset. The connection state callback hears Disconnecting at once and "
                 "Disconnected when BlueZ reports the link down.\n\n"
                 "Awaitable; result None; never raises (a failure is logged)."),
    VORNA_METHOD(ble_write_value,
                 "ble_write_value(device_id, data, with_response)\n--\n\n"
                 "Write bytes to the headset's write characteristic in chunks of at most 514 bytes, in order. "
                 "with_response=True sends each chunk as a GATT write request (acknowledged by the headset); False "
                 "sends write commands (no acknowledgement, as the SDK's own commands go).\n\n"
                 "Awaitable; result None; never raises: a failure is logged and ends the write."),
    {},
};

}  // namespace vorna::py

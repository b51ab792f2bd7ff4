// The BLE module functions: adapter, scanning, connections, writes and the setup workflow.
#include "ble/central.hpp"
#include "core/setup_device.hpp"
#include "python/bind/args.hpp"
#include "python/bind/awaitable.hpp"
#include "python/functions.hpp"

namespace vorna::py {
namespace {

// A failure of the operation becomes RuntimeError with its text.
Converter none_or_runtime_error(const ble::BleResult<Unit>& result) {
    if (result) return none_result();
    return [text = result.error()]() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    };
}

#define VORNA_FASTCALL(name) PyObject* name(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k)

VORNA_FASTCALL(initialize_central_adapter) {
    static const Signature sig{"initialize_central_adapter", {}};
    if (!parse_args(sig, a, n, k)) return nullptr;
    return make_awaitable([]() -> asio::awaitable<Converter> {
        co_return none_or_runtime_error(co_await ble::initialize_central_adapter());
    }());
}

VORNA_FASTCALL(start_scan_with_uuids) {
    static const Signature sig{"start_scan_with_uuids", {"service_uuids"}};
    std::vector<std::string> uuids;
    if (!parse_args(sig, a, n, k, uuids)) return nullptr;
    return make_awaitable([](std::vector<std::string> uuids) -> asio::awaitable<Converter> {
        co_return none_or_runtime_error(co_await ble::start_scan_with_uuids(std::move(uuids)));
    }(std::move(uuids)));
}

VORNA_FASTCALL(stop_scan) {
    static const Signature sig{"stop_scan", {}};
    if (!parse_args(sig, a, n, k)) return nullptr;
    return make_awaitable([]() -> asio::awaitable<Converter> {
        co_await ble::stop_scan();
        co_return none_result();
    }());
}

VORNA_FASTCALL(is_scanning) {
    static const Signature sig{"is_scanning", {}};
    if (!parse_args(sig, a, n, k)) return nullptr;
    return PyBool_FromLong(ble::is_scanning());
}

VORNA_FASTCALL(connect_ble) {
    static const Signature sig{"connect_ble", {"device_id"}};
    std::string id;
    if (!parse_args(sig, a, n, k, id)) return nullptr;
    return make_awaitable([](std::string id) -> asio::awaitable<Converter> {
        co_await ble::connect(std::move(id));
        co_return none_result();
    }(std::move(id)));
}

VORNA_FASTCALL(disconnect_ble) {
    static const Signature sig{"disconnect_ble", {"device_id"}};
    std::string id;
    if (!parse_args(sig, a, n, k, id)) return nullptr;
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
    if (!parse_args(sig, a, n, k, id, data, with_response)) return nullptr;
    return make_awaitable(
        [](std::string id, std::vector<uint8_t> data, bool with_response) -> asio::awaitable<Converter> {
            // Failures are logged by the write; the caller always gets None.
            (void)co_await ble::write(std::move(id), std::move(data), with_response);
            co_return none_result();
        }(std::move(id), std::move(data), with_response));
}

VORNA_FASTCALL(setup_device) {
    static const Signature sig{"setup_device", {"device_id"}};
    std::string id;
    if (!parse_args(sig, a, n, k, id)) return nullptr;
    return make_awaitable([](std::string id) -> asio::awaitable<Converter> {
        co_await core::setup_device(std::move(id));
        co_return none_result();
    }(std::move(id)));
}

#undef VORNA_FASTCALL

}  // namespace

#define VORNA_DEF(name, doc) \
    PyMethodDef def_##name() { return VORNA_METHOD(name, doc); }

VORNA_DEF(initialize_central_adapter, "initialize_central_adapter()\n--\n\n")
VORNA_DEF(start_scan_with_uuids, "start_scan_with_uuids(service_uuids)\n--\n\n")
VORNA_DEF(stop_scan, "stop_scan()\n--\n\n")
VORNA_DEF(is_scanning, "is_scanning()\n--\n\n")
VORNA_DEF(connect_ble, "connect_ble(device_id)\n--\n\n")
VORNA_DEF(disconnect_ble, "disconnect_ble(device_id)\n--\n\n")
VORNA_DEF(ble_write_value, "ble_write_value(device_id, data, with_response)\n--\n\n")
VORNA_DEF(setup_device, "setup_device(device_id)\n--\n\nFull device setup workflow")

#undef VORNA_DEF

}  // namespace vorna::py

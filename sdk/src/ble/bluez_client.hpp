// Our BLE central library over BlueZ's D-Bus API.
//
// One Manager owns the system-bus connection and BlueZ's object tree (from
// ObjectManager.GetManagedObjects, kept current by signals). Adapter and
// Peripheral are cheap handles naming an object path; copies share the
// manager. Operations that talk to BlueZ are coroutines with time limits;
// events and notifications arrive as Streams. Nothing here throws: failures
// are error texts.
#pragma once

#include "ble/async.hpp"
#include "ble/dbus.hpp"
#include "ble/dbus_connection.hpp"
#include "ble/defs.hpp"
#include "ble/object_tree.hpp"
#include "utils/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::ble {

using Bytes = dbus::Bytes;
template <class T>
using BleResult = Result<T, std::string>;

enum class AdapterState { Unknown, PoweredOn, PoweredOff };
std::string_view adapter_state_name(AdapterState state);

enum class WriteType { WithResponse, WithoutResponse };

// A device id is the device's object path without "/org/bluez/".
std::string device_id_from_path(std::string_view path);
// The object path of a device id; nullopt when it would not be a valid object path.
std::optional<std::string> path_from_device_id(std::string_view device_id);

struct PeripheralProperties {
    std::string address;
    std::optional<std::string> local_name;
    std::optional<int16_t> rssi;
    std::optional<int16_t> tx_power;
    std::vector<std::string> services;  // lower-case hyphenated, in BlueZ's order
    std::map<uint16_t, Bytes> manufacturer_data;
    std::map<std::string, Bytes> service_data;
    bool connected = false;
    bool services_resolved = false;
};
// Whether the device advertises one of the service UUIDs (in UUIDs or as a
// ServiceData key); always true for an empty list, which is no filter.
bool advertises_any(const PeripheralProperties& properties, const std::vector<std::string>& uuids);

struct Characteristic {
    std::string path{};
    std::string uuid{};
    std::string service_uuid{};
    uint8_t properties = 0;  // GATT property bits (defs::kProp*)
};
std::string describe(const Characteristic& characteristic);
// BlueZ's Flags strings to GATT property bits.
uint8_t property_bits(const std::vector<std::string>& flags);

struct CentralEvent {
    enum class Kind {
        StateUpdate,
        DeviceDiscovered,
        DeviceUpdated,
        DeviceConnected,
        DeviceDisconnected,
        ManufacturerData,
        ServiceData,
        Services,
    };
    Kind kind = Kind::StateUpdate;
    std::string peripheral{};  // object path; empty for StateUpdate
    AdapterState state = AdapterState::Unknown;
    std::map<uint16_t, Bytes> manufacturer_data{};
    std::map<std::string, Bytes> service_data{};
    std::vector<std::string> services{};
};

struct Notification {
    std::string uuid;
    Bytes value;
};

struct Timeouts {
    std::chrono::milliseconds call = defs::kCallTimeout;
    std::chrono::milliseconds connect = defs::kConnectTimeout;
    std::chrono::milliseconds services = defs::kServicesTimeout;
};

class Adapter;
class Peripheral;

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // Connects to the system bus named by DBUS_SYSTEM_BUS_ADDRESS (read at every
    // call, unlike libdbus's process-wide cache) or the default system bus, and
    // loads BlueZ's objects. Fails when the bus or BlueZ is unavailable.
    static asio::awaitable<BleResult<std::shared_ptr<Manager>>> create(Timeouts timeouts = {});
    static asio::awaitable<BleResult<std::shared_ptr<Manager>>> create_at(std::string address, Timeouts timeouts = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    std::string description() const;
    // The adapters, hci0 before hci1 before hci10.
    BleResult<std::vector<Adapter>> adapters();
    bool connected() const { return bus_ && bus_->connected(); }

private:
    friend class Adapter;
    friend class Peripheral;
    using Self = std::shared_ptr<Manager>;
    using Actions = std::vector<std::function<void()>>;  // run after the lock is released, in order
    using Check = std::function<std::optional<BleResult<Unit>>(const ObjectTree&)>;

    struct Waiter {
        Check check;
        std::function<void(BleResult<Unit>)> complete;
    };
    struct DeviceNotifications {
        std::vector<std::weak_ptr<Stream<Notification>::State>> streams;
        std::deque<Notification> early;  // subscribed, no stream yet
        bool subscribed = false;
    };
    // A ReadValue in flight on a characteristic: Value changes are held until it
    // answers, so that BlueZ's echo of the value read can be told apart.
    struct Reading {
        int count = 0;
        std::deque<Bytes> held;
    };

    explicit Manager(Timeouts timeouts) : timeouts_(timeouts) {}

    // Method calls. `parse` runs on the dispatch thread, in order with the signals.
    template <class T>
    asio::awaitable<BleResult<T>> call(dbus::Message message, std::chrono::milliseconds timeout,
                                       std::function<BleResult<T>(dbus::Message&)> parse);
    asio::awaitable<BleResult<Unit>> call(dbus::Message message, std::chrono::milliseconds timeout);
    // The raw reply, error replies included.
    asio::awaitable<dbus::Message> exchange(dbus::Message message, std::chrono::milliseconds timeout);
    asio::awaitable<BleResult<Unit>> start(std::string address);
    // Resolves when `check` gives a result, re-evaluated after every change of the tree.
    asio::awaitable<BleResult<Unit>> wait_until(Check check, std::chrono::milliseconds timeout, std::string what);
    std::string call_error(const dbus::Message& reply, std::string_view what, std::chrono::milliseconds timeout) const;

    // Dispatch thread.
    void on_signal(const dbus::Message& signal);
    void on_disconnect();
    void on_owner_changed(const std::string& owner);
    void install_objects(dbus::Message& reply, bool announce);
    void object_added(const std::string& path, const dbus::Interfaces& interfaces, Actions& actions);
    void objects_removed(const std::string& path, const std::vector<std::string>& interfaces, Actions& actions);
    void properties_changed(const std::string& path, const std::string& interface, dbus::Properties changed,
                            const std::vector<std::string>& invalidated, Actions& actions);
    void device_gone(const std::string& device, Actions& actions);
    void emit(std::string_view adapter, const CentralEvent& event, Actions& actions);
    void deliver(const std::string& characteristic, const Bytes& value, Actions& actions);
    void read_done(const std::string& characteristic, const Bytes* value, Actions& actions);
    void check_waiters(Actions& actions);

    // Adapter and peripheral operations; the handles forward here. Coroutines
    // take everything by value so a handle may die while they run.
    BleResult<Stream<CentralEvent>> subscribe_events(const std::string& adapter);
    std::optional<PeripheralProperties> read_properties(const std::string& device) const;
    std::vector<Characteristic> list_characteristics(const std::string& device) const;
    BleResult<Stream<Notification>> subscribe_notifications(const std::string& device);
    static asio::awaitable<BleResult<Unit>> start_scan(Self self, std::string adapter, std::vector<std::string> uuids);
    static asio::awaitable<BleResult<Unit>> stop_scan(Self self, std::string adapter);
    static asio::awaitable<BleResult<Unit>> connect(Self self, std::string device);
    static asio::awaitable<BleResult<Unit>> disconnect(Self self, std::string device);
    static asio::awaitable<BleResult<Unit>> discover_services(Self self, std::string device);
    static asio::awaitable<BleResult<Unit>> set_notify(Self self, std::string characteristic, bool on);
    static asio::awaitable<BleResult<Bytes>> read(Self self, std::string characteristic);
    static asio::awaitable<BleResult<Unit>> write(Self self, std::string characteristic, Bytes data, WriteType type);

    Timeouts timeouts_;
    std::string address_;
    std::unique_ptr<dbus::Connection> bus_;

    mutable std::mutex mutex_;
    ObjectTree tree_;
    std::string bluez_owner_;  // unique name; signals from anyone else are ignored
    std::map<std::string, std::vector<std::weak_ptr<Stream<CentralEvent>::State>>, std::less<>> event_streams_;
    std::map<std::string, DeviceNotifications, std::less<>> notifications_;
    std::map<std::string, Reading, std::less<>> readings_;
    // Per adapter while a discovery of ours runs: the devices announced in it.
    // BlueZ adds a device object once; a device it knows from before comes back
    // in a later discovery only as property changes (RSSI, ManufacturerData),
    // so its first such change in a discovery is announced as a discovery.
    std::map<std::string, std::set<std::string>, std::less<>> discoveries_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

class Adapter {
public:
    const std::string& path() const { return path_; }
    // "hci0 (00:11:22:33:44:55)"; fails when the adapter is gone.
    BleResult<std::string> description() const;
    BleResult<AdapterState> state() const;
    // A new stream of this adapter's central events; fails when the bus is gone.
    // It ends when the bus connection ends.
    BleResult<Stream<CentralEvent>> events() const;
    // Discovery filtered to devices advertising one of the UUIDs (none: no filter).
    // Every device seen during it is announced once as DeviceDiscovered, also one
    // that BlueZ knew from before.
    asio::awaitable<BleResult<Unit>> start_scan(std::vector<std::string> service_uuids) const;
    asio::awaitable<BleResult<Unit>> stop_scan() const;
    // A device below this adapter, by object path.
    BleResult<Peripheral> peripheral(std::string_view path) const;
    std::vector<Peripheral> peripherals() const;

private:
    friend class Manager;
    Adapter(std::shared_ptr<Manager> manager, std::string path)
        : manager_(std::move(manager)), path_(std::move(path)) {}
    std::shared_ptr<Manager> manager_;
    std::string path_;
};

class Peripheral {
public:
    const std::string& path() const { return path_; }
    std::string id() const { return device_id_from_path(path_); }
    // nullopt when BlueZ no longer has the device.
    std::optional<PeripheralProperties> properties() const;
    bool is_connected() const;

    // Device1.Connect; a timed-out attempt is cancelled with Disconnect.
    asio::awaitable<BleResult<Unit>> connect() const;
    asio::awaitable<BleResult<Unit>> disconnect() const;
    // Waits for ServicesResolved; fails if the device disconnects or vanishes first.
    asio::awaitable<BleResult<Unit>> discover_services() const;
    // The device's characteristics in handle order.
    std::vector<Characteristic> characteristics() const;
    asio::awaitable<BleResult<Unit>> subscribe(const Characteristic& characteristic) const;
    asio::awaitable<BleResult<Unit>> unsubscribe(const Characteristic& characteristic) const;
    // ReadValue. BlueZ also reports the value read as a change of Value; that
    // echo is not passed on as a notification.
    asio::awaitable<BleResult<Bytes>> read(const Characteristic& characteristic) const;
    // WriteValue with "type" "request" (with response) or "command" (without).
    asio::awaitable<BleResult<Unit>> write(const Characteristic& characteristic, Bytes data, WriteType type) const;
    // Value notifications of this device until it disconnects; notifications
    // that arrived after a subscribe and before the first stream are kept for it.
    BleResult<Stream<Notification>> notifications() const;

private:
    friend class Adapter;
    Peripheral(std::shared_ptr<Manager> manager, std::string path)
        : manager_(std::move(manager)), path_(std::move(path)) {}
    std::shared_ptr<Manager> manager_;
    std::string path_;
};

}  // namespace vorna::ble

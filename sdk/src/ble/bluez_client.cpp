/*
 * Implements a BLE central on top of BlueZ's D-Bus API. Manager opens a bus connection, subscribes
 * to BlueZ signals, loads a snapshot of BlueZ's objects into tree_, and then keeps that tree up to
 * date from signals handled on the dispatch thread. Each signal handler takes mutex_, updates
 * tree_ and queues actions (stream pushes, stream closes, waiter completions), which run only
 * after the lock is released. Coroutine operations send method calls and resume through
 * suspend_until. wait_until parks a Check in waiters_, which is re-run after every tree change
 * until it gives a result or its timer fires. Adapter and Peripheral are handles that hold
 * manager_ plus a BlueZ object path and forward every call to the Manager.
 */
#include "ble/bluez_client.hpp"

#include "ble/uuid.hpp"
#include "utils/log.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vorna::ble {

using dbus::Message;
using dbus::Properties;
using defs::kLogTarget;
using std::chrono::milliseconds;
using Kind = CentralEvent::Kind;

namespace {

// Runs the queued actions in the order they were queued. Callers invoke it only after mutex_ is
// released, so stream pushes and completions never run under the manager lock.
void run_all(std::vector<std::function<void()>>& actions) {
    for (auto& action : actions) action();
}

// Each char is cast to unsigned char before std::tolower, because passing a negative char value to
// tolower is undefined behaviour. Only single-byte ASCII letters change case.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Linear exact-match search. Callers pass short lists such as interface names or filter UUIDs.
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Unknown covers an adapter whose Powered property is absent or is not a bool, so an adapter that
// is only partly reported is never shown as off.
AdapterState state_of(const Properties& adapter) {
    auto* powered = dbus::get<bool>(adapter, "Powered");
    if (!powered) return AdapterState::Unknown;
    return *powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
}

// A null pointer (no Device1 interface at the path) counts as not connected, as does a missing or
// non-bool Connected property.
bool is_connected(const Properties* device) {
    auto* connected = device ? dbus::get<bool>(*device, "Connected") : nullptr;
    return connected && *connected;
}

// "org.bluez.Device1" + "Connect" -> "Device1.Connect"
std::string describe_call(const Message& message) {
    // An interface with no dot is used whole. For example, "Hello" on "org.freedesktop.DBus"
    // becomes "DBus.Hello".
    auto interface = message.interface();
    auto dot = interface.rfind('.');
    if (dot != std::string_view::npos) interface.remove_prefix(dot + 1);
    return fmt::format("{}.{}", interface, message.member());
}

// Addresses a method call to the BlueZ service name rather than to its unique owner name.
Message bluez_call(std::string_view path, const char* interface, const char* method) {
    return Message::method_call(defs::kBluezService, path, interface, method);
}

// Saturates instead of wrapping. For example, 40000 becomes 32767 and -40000 becomes -32768.
int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// Device properties that change only when an advertisement is received.
bool is_advertised(std::string_view property) {
    // properties_changed uses this to decide whether a change on an already known device counts as
    // a fresh sighting during discovery.
    return property == "RSSI" || property == "TxPower" || property == "ManufacturerData" || property == "ServiceData" ||
           property == "AdvertisingData" || property == "AdvertisingFlags";
}

}  // namespace

// --- free functions ------------------------------------------------------------------

std::string_view adapter_state_name(AdapterState state) {
    // Every other value, Unknown included, maps to "Unknown".
    switch (state) {
    case AdapterState::PoweredOn: return "PoweredOn";
    case AdapterState::PoweredOff: return "PoweredOff";
    default: return "Unknown";
    }
}

// Strips the BlueZ path prefix when present. Any other path is returned unchanged, so this is the
// inverse of path_from_device_id only for device paths.
std::string device_id_from_path(std::string_view path) {
    if (path.starts_with(defs::kBluezPathPrefix)) path.remove_prefix(defs::kBluezPathPrefix.size());
    return std::string(path);
}

// Returns nullopt when the joined path is not a valid D-Bus object path, for example when the id
// contains a space or ends in '/'. This keeps ids from outside from reaching libdbus.
std::optional<std::string> path_from_device_id(std::string_view device_id) {
    std::string path = std::string(defs::kBluezPathPrefix) + std::string(device_id);
    if (!dbus::valid_path(path)) return std::nullopt;
    return path;
}

// Translates BlueZ's Flags strings into GATT property bits. Unknown strings are ignored and
// duplicates are harmless because the bits are ORed. For example, {"read", "notify"} gives
// kPropRead | kPropNotify.
uint8_t property_bits(const std::vector<std::string>& flags) {
    static const std::pair<std::string_view, uint8_t> kBits[] = {
        {"broadcast", defs::kPropBroadcast},
        {"read", defs::kPropRead},
        {"write-without-response", defs::kPropWriteWithoutResponse},
        {"write", defs::kPropWrite},
        {"notify", defs::kPropNotify},
        {"indicate", defs::kPropIndicate},
        {"authenticated-signed-writes", defs::kPropAuthenticatedSignedWrites},
        {"extended-properties", defs::kPropExtendedProperties},
    };
    uint8_t bits = 0;
    for (auto& flag : flags)
        for (auto& [name, bit] : kBits)
            if (flag == name) bits |= bit;
    return bits;
}

// An empty filter matches every peripheral. Service UUIDs are compared as stored (read_properties
// lowercases them), while service-data keys are lowercased here first. Filter entries therefore
// match only when given in lowercase.
bool advertises_any(const PeripheralProperties& properties, const std::vector<std::string>& uuids) {
    if (uuids.empty()) return true;
    if (std::any_of(properties.services.begin(), properties.services.end(),
                    [&](const std::string& uuid) { return contains(uuids, uuid); }))
        return true;
    return std::any_of(properties.service_data.begin(), properties.service_data.end(),
                       [&](const auto& entry) { return contains(uuids, lower(entry.first)); });
}

// The property bits are printed as two hex digits, for example 0x12.
std::string describe(const Characteristic& c) {
    return fmt::format("{} (service {}, properties 0x{:02x})", c.uuid, c.service_uuid, c.properties);
}

// --- creation ------------------------------------------------------------------------

asio::awaitable<BleResult<std::shared_ptr<Manager>>> Manager::create(Timeouts timeouts) {
    // The environment variable wins only when it is set and non-empty. Otherwise the default
    // system bus address is used.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    co_return co_await create_at(address && *address ? address : defs::kDefaultSystemBus, timeouts);
}

asio::awaitable<BleResult<std::shared_ptr<Manager>>> Manager::create_at(std::string address, Timeouts timeouts) {
    // If start fails, the manager is dropped here, and its destructor shuts down whatever bus
    // connection start had opened.
    std::shared_ptr<Manager> manager(new Manager(timeouts));
    auto started = co_await manager->start(std::move(address));
    if (!started) co_return Err(started.error());
    co_return manager;
}

// The steps run in a fixed order: open the bus, Hello, AddMatch rules, GetNameOwner, then
// GetManagedObjects. The first step that fails ends start with its error.
asio::awaitable<BleResult<Unit>> Manager::start(std::string address) {
    address_ = address;
    // The dispatch thread stops before any member dies (~Manager), so its callbacks may use `this`.
    auto opened = dbus::Connection::open(
        address, [this](const Message& signal) { on_signal(signal); }, [this] { on_disconnect(); });
    // Without an open bus nothing below can run, and bus_ stays empty.
    if (!opened) co_return Err(opened.error());
    bus_ = std::move(opened.value());

    // Hello registers the new connection with the bus daemon before any other call is sent.
    auto hello = co_await call(Message::method_call(defs::kDbusService, defs::kDbusPath, defs::kDbusInterface, "Hello"),
                               timeouts_.call);
    if (!hello) co_return Err(fmt::format("Failed to register on the system bus: {}", hello.error()));

    // Match rules first, then the snapshot, so no change falls between the two.
    static const char* kRules[] = {
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesAdded',arg0path='/org/bluez/'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesRemoved',arg0path='/org/bluez/'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='/org/bluez'",
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
    };
    // Each AddMatch is awaited in turn, so every rule is in place before the name owner and the
    // snapshot are read.
    for (const char* rule : kRules) {
        auto match = Message::method_call(defs::kDbusService, defs::kDbusPath, defs::kDbusInterface, "AddMatch");
        dbus::Writer(match).string(rule);
        auto added = co_await call(std::move(match), timeouts_.call);
        if (!added) co_return Err(fmt::format("Failed to subscribe to BlueZ signals: {}", added.error()));
    }

    // bluez_owner_ is what on_signal compares each sender against. Until it is set, every BlueZ
    // signal is dropped.
    auto owner_call = Message::method_call(defs::kDbusService, defs::kDbusPath, defs::kDbusInterface, "GetNameOwner");
    dbus::Writer(owner_call).string(defs::kBluezService);
    auto owner = co_await call<Unit>(std::move(owner_call), timeouts_.call, [this](Message& reply) -> BleResult<Unit> {
        DBusMessageIter iter;
        std::string name;
        if (!dbus_message_iter_init(reply.get(), &iter) || !dbus::read_string(&iter, name))
            return Err(std::string("GetNameOwner returned no name"));
        std::lock_guard lock(mutex_);
        bluez_owner_ = name;
        return Unit{};
    });
    if (!owner) co_return Err(fmt::format("BlueZ is not available on the system bus: {}", owner.error()));

    // The snapshot goes in with announce false: tree_ is replaced and no events are emitted for
    // objects that already existed.
    auto objects = co_await call<Unit>(
        Message::method_call(defs::kBluezService, "/", defs::kObjectManagerInterface, "GetManagedObjects"),
        timeouts_.call, [this](Message& reply) -> BleResult<Unit> {
            install_objects(reply, false);
            return Unit{};
        });
    if (!objects) co_return Err(fmt::format("Failed to read BlueZ's objects: {}", objects.error()));
    LOG_DEBUG(kLogTarget, "Connected to {}", description());
    co_return Unit{};
}

// Resetting bus_ first stops signal and reply callbacks. Only after that are the remaining streams
// closed and the parked waiters failed, so no callback can race these loops.
Manager::~Manager() {
    bus_.reset();  // joins the dispatch thread before anything it uses goes away
    for (auto& [adapter, streams] : event_streams_)
        for (auto& weak : streams)
            if (auto stream = weak.lock()) stream->close();
    for (auto& [device, entry] : notifications_)
        for (auto& weak : entry.streams)
            if (auto stream = weak.lock()) stream->close();
    for (auto& waiter : waiters_) waiter->complete(Err(std::string("The BLE manager was closed")));
}

// bluez_owner_ is read under mutex_ because the dispatch thread rewrites it in on_owner_changed.
std::string Manager::description() const {
    std::lock_guard lock(mutex_);
    return fmt::format("BlueZ ({}) on {}", bluez_owner_.empty() ? "absent" : bluez_owner_, address_);
}

// The lock covers only copying the paths. Sorting and building the Adapter handles happen after it
// is released.
BleResult<std::vector<Adapter>> Manager::adapters() {
    if (!connected()) return Err(std::string("Not connected to the system bus"));
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        paths = tree_.paths_with(defs::kAdapterInterface, defs::kBluezRoot);
    }
    // hci2 before hci10
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        // Shorter paths sort first, and paths of equal length sort lexically. That is what puts
        // hci2 before hci10.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<Adapter> adapters;
    for (auto& path : paths) adapters.push_back(Adapter(shared_from_this(), path));
    return adapters;
}

// --- calls ---------------------------------------------------------------------------

std::string Manager::call_error(const Message& reply, std::string_view what, milliseconds timeout) const {
    if (!bus_->connected()) return fmt::format("{}: the D-Bus connection was lost", what);
    if (reply.error_name() == defs::kErrorNoReply)
        return fmt::format("{} timed out after {} ms", what, timeout.count());
    return fmt::format("{}: {}", what, reply.error_text());
}

// Returns the raw reply, errors included, so callers can branch on error names such as InProgress
// or AlreadyConnected. message may be captured by reference because it lives in this coroutine's
// frame, which stays alive while the coroutine is suspended.
asio::awaitable<Message> Manager::exchange(Message message, milliseconds timeout) {
    auto* bus = bus_.get();
    co_return co_await suspend_until<Message>([bus, &message, timeout](std::function<void(Message)> complete) {
        bus->call(std::move(message), timeout, [complete](Message reply) { complete(std::move(reply)); });
    });
}

// Error replies go through call_error and never reach parse. parse runs inside the reply callback,
// so it must take mutex_ itself before touching shared state.
template <class T>
asio::awaitable<BleResult<T>> Manager::call(Message message, milliseconds timeout,
                                            std::function<BleResult<T>(Message&)> parse) {
    // The description is built before message is moved into the bus call, because message is no
    // longer available afterwards.
    std::string what = message ? describe_call(message) : std::string("D-Bus call");
    auto* bus = bus_.get();
    co_return co_await suspend_until<BleResult<T>>(
        [this, bus, &message, timeout, &parse, &what](std::function<void(BleResult<T>)> complete) {
            bus->call(std::move(message), timeout,
                      [this, complete, parse = std::move(parse), what = std::move(what), timeout](Message reply) {
                          if (reply.is_error())
                              complete(Err(call_error(reply, what, timeout)));
                          else
                              complete(parse(reply));
                      });
        });
}

// A call that only needs success or failure; the body of the reply is ignored.
asio::awaitable<BleResult<Unit>> Manager::call(Message message, milliseconds timeout) {
    co_return co_await call<Unit>(std::move(message), timeout, [](Message&) -> BleResult<Unit> { return Unit{}; });
}

// The check runs at once under mutex_. If it already has a result, the waiter completes right
// away. Otherwise it is parked in waiters_ and a timer is started. Whichever of check_waiters and
// the timer removes it from waiters_ first completes it, so each waiter completes exactly once.
asio::awaitable<BleResult<Unit>> Manager::wait_until(Check check, milliseconds timeout, std::string what) {
    co_return co_await suspend_until<BleResult<Unit>>(
        [this, &check, timeout, &what](std::function<void(BleResult<Unit>)> complete) {
            auto waiter = std::make_shared<Waiter>(Waiter{std::move(check), complete});
            std::optional<BleResult<Unit>> now;
            {
                std::lock_guard lock(mutex_);
                if (!connected())
                    now = Err(std::string("the D-Bus connection was lost"));
                else
                    now = waiter->check(tree_);
                // The waiter is added to waiters_ while still holding the lock that covered the
                // check. No tree change can fall between the check and the registration, so none
                // is missed.
                if (!now) waiters_.push_back(waiter);
            }
            if (now) {
                complete(std::move(*now));
                return;
            }
            // When the timer fires, it completes the waiter only if the waiter is still in
            // waiters_. A waiter already completed by check_waiters or on_disconnect is left
            // alone.
            bus_->after(timeout, [this, waiter, timeout, what = std::move(what)] {
                bool pending = false;
                {
                    std::lock_guard lock(mutex_);
                    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
                    if (it != waiters_.end()) {
                        waiters_.erase(it);
                        pending = true;
                    }
                }
                if (pending)
                    waiter->complete(Err(fmt::format("Timed out after {} ms waiting for {}", timeout.count(), what)));
            });
        });
}

// --- signals (dispatch thread) -----------------------------------------------------------

void Manager::on_signal(const Message& signal) {
    // has_args is false for a signal with no arguments. Each parse below checks it before reading.
    DBusMessageIter iter;
    bool has_args = dbus_message_iter_init(signal.get(), &iter);

    // The signal is accepted only when it comes from the bus daemon and concerns the BlueZ name.
    // old_owner is read only to step past it; only new_owner is used.
    if (signal.is_signal(defs::kDbusInterface, "NameOwnerChanged")) {
        std::string name, old_owner, new_owner;
        if (signal.sender() != defs::kDbusService || !has_args || !dbus::read_string(&iter, name) ||
            name != defs::kBluezService || !dbus_message_iter_next(&iter) || !dbus::read_string(&iter, old_owner) ||
            !dbus_message_iter_next(&iter) || !dbus::read_string(&iter, new_owner))
            return;
        on_owner_changed(new_owner);
        return;
    }

    // Any other signal, or one of these three with no arguments, is ignored.
    bool added = signal.is_signal(defs::kObjectManagerInterface, "InterfacesAdded");
    bool removed = signal.is_signal(defs::kObjectManagerInterface, "InterfacesRemoved");
    bool changed = signal.is_signal(defs::kPropertiesInterface, "PropertiesChanged");
    if (!(added || removed || changed) || !has_args) return;

    std::string path;
    dbus::Interfaces interfaces;
    std::vector<std::string> names;
    std::string interface;
    Properties properties;
    bool ok = false;
    if (added) {
        ok =
            dbus::read_string(&iter, path) && dbus_message_iter_next(&iter) && dbus::read_interfaces(&iter, interfaces);
    } else if (removed) {
        ok = dbus::read_string(&iter, path) && dbus_message_iter_next(&iter) && dbus::read_string_array(&iter, names);
    } else {
        // PropertiesChanged carries its object path in the message header, not in the arguments.
        path = std::string(signal.path());
        ok = dbus::read_string(&iter, interface) && dbus_message_iter_next(&iter) &&
             dbus::read_properties(&iter, properties);
        // A missing invalidated list is tolerated; names then stays empty.
        if (ok && dbus_message_iter_next(&iter)) dbus::read_string_array(&iter, names);
    }
    // Objects outside the BlueZ path prefix are never entered into tree_.
    if (!ok || !path.starts_with(defs::kBluezPathPrefix)) {
        LOG_TRACE(kLogTarget, "Ignoring malformed {} signal", signal.member());
        return;
    }

    Actions actions;
    {
        std::lock_guard lock(mutex_);
        // Signals are dropped until the owner is known, and when the sender is not the current
        // BlueZ owner. This keeps a stale or foreign sender from editing the tree.
        if (bluez_owner_.empty() || signal.sender() != bluez_owner_) return;
        if (added)
            object_added(path, interfaces, actions);
        else if (removed)
            objects_removed(path, names, actions);
        else
            properties_changed(path, interface, std::move(properties), names, actions);
        // Every tree change gives parked waiters a chance to finish.
        check_waiters(actions);
    }
    run_all(actions);
}

// Actions run in the order they are queued. Each connected device's DeviceDisconnected event is
// therefore pushed before its event stream is closed, so consumers see the disconnect before the
// end of the stream.
void Manager::on_disconnect() {
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        // The links are lost to us with the bus: say so before the event streams end.
        for (auto& [path, interfaces] : tree_.objects()) {
            auto device = interfaces.find(defs::kDeviceInterface);
            if (device != interfaces.end() && is_connected(&device->second))
                emit(parent_path(path), CentralEvent{.kind = Kind::DeviceDisconnected, .peripheral = path}, actions);
        }
        for (auto& [adapter, streams] : event_streams_)
            for (auto& weak : streams)
                if (auto stream = weak.lock()) actions.push_back([stream] { stream->close(); });
        event_streams_.clear();
        for (auto& [device, entry] : notifications_)
            for (auto& weak : entry.streams)
                if (auto stream = weak.lock()) actions.push_back([stream] { stream->close(); });
        notifications_.clear();
        // Parked waiters fail now instead of waiting for their timers.
        for (auto& waiter : waiters_)
            actions.push_back([waiter] { waiter->complete(Err(std::string("the D-Bus connection was lost"))); });
        waiters_.clear();
        discoveries_.clear();
        tree_.clear();  // nothing BlueZ told us can be trusted any more
    }
    run_all(actions);
}

// An empty owner means BlueZ left the bus. A different non-empty owner means BlueZ restarted. In
// both cases the old tree, pending reads and discoveries are dropped. BlueZ appearing for the
// first time (previous owner empty) clears nothing.
void Manager::on_owner_changed(const std::string& owner) {
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        if (!bluez_owner_.empty() && owner != bluez_owner_) {
            LOG_WARN(kLogTarget, "BlueZ left the system bus");
            for (auto& [path, interfaces] : tree_.objects()) {
                auto device = interfaces.find(defs::kDeviceInterface);
                if (device == interfaces.end()) continue;
                if (is_connected(&device->second))
                    emit(parent_path(path), CentralEvent{.kind = Kind::DeviceDisconnected, .peripheral = path},
                         actions);
                // Closes any notification streams for this device, because their characteristics
                // are gone with it.
                device_gone(path, actions);
            }
            tree_.clear();
            // Once readings_ is cleared, a read that completes later finds no entry, and its held
            // values are lost.
            readings_.clear();
            discoveries_.clear();  // a new BlueZ runs no discovery for us
        }
        bluez_owner_ = owner;
        check_waiters(actions);
    }
    run_all(actions);
    // With BlueZ gone there is nothing to reload.
    if (owner.empty()) return;
    LOG_INFO(kLogTarget, "BlueZ is on the system bus as {}", owner);
    // The reload uses announce true and does not clear tree_. Each object goes through
    // object_added, so subscribers get StateUpdate and DeviceDiscovered events for everything the
    // new BlueZ reports.
    bus_->call(Message::method_call(defs::kBluezService, "/", defs::kObjectManagerInterface, "GetManagedObjects"),
               timeouts_.call, [this](Message reply) {
                   if (reply.is_error())
                       LOG_WARN(kLogTarget, "Failed to reload BlueZ's objects: {}", reply.error_text());
                   else
                       install_objects(reply, true);
               });
}

// The reply is parsed before mutex_ is taken. Entries that fail to parse, and paths outside the
// BlueZ prefix, are skipped one by one.
void Manager::install_objects(Message& reply, bool announce) {
    DBusMessageIter iter, dict;
    if (!dbus_message_iter_init(reply.get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_DICT_ENTRY) {
        LOG_WARN(kLogTarget, "GetManagedObjects returned an unexpected shape");
        return;
    }
    ObjectTree::Objects objects;
    dbus_message_iter_recurse(&iter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        std::string path;
        dbus::Interfaces interfaces;
        if (dbus::read_string(&entry, path) && dbus_message_iter_next(&entry) &&
            dbus::read_interfaces(&entry, interfaces) && path.starts_with(defs::kBluezPathPrefix))
            objects[path] = std::move(interfaces);
        dbus_message_iter_next(&dict);
    }
    Actions actions;
    {
        std::lock_guard lock(mutex_);
        // A silent load replaces the tree as a whole. An announced load merges into the existing
        // tree and emits events.
        if (!announce) tree_.clear();
        for (auto& [path, interfaces] : objects) {
            if (announce)
                object_added(path, interfaces, actions);
            else
                tree_.add(path, interfaces);
        }
        check_waiters(actions);
    }
    run_all(actions);
}

// The helpers below run with mutex_ held; what must happen outside it goes to `actions`.

void Manager::object_added(const std::string& path, const dbus::Interfaces& interfaces, Actions& actions) {
    tree_.add(path, interfaces);
    if (auto adapter = interfaces.find(defs::kAdapterInterface); adapter != interfaces.end())
        emit(path, CentralEvent{.kind = Kind::StateUpdate, .state = state_of(adapter->second)}, actions);
    auto device = interfaces.find(defs::kDeviceInterface);
    if (device == interfaces.end()) return;
    auto adapter = parent_path(path);
    const Properties& p = device->second;
    if (auto discovery = discoveries_.find(adapter); discovery != discoveries_.end()) discovery->second.insert(path);
    emit(adapter, CentralEvent{.kind = Kind::DeviceDiscovered, .peripheral = path}, actions);
    if (auto* data = dbus::get<std::map<uint16_t, Bytes>>(p, "ManufacturerData"))
        emit(adapter, CentralEvent{.kind = Kind::ManufacturerData, .peripheral = path, .manufacturer_data = *data},
             actions);
    if (auto* data = dbus::get<std::map<std::string, Bytes>>(p, "ServiceData"))
        emit(adapter, CentralEvent{.kind = Kind::ServiceData, .peripheral = path, .service_data = *data}, actions);
    if (auto* uuids = dbus::get<std::vector<std::string>>(p, "UUIDs"))
        emit(adapter, CentralEvent{.kind = Kind::Services, .peripheral = path, .services = *uuids}, actions);
}

// When the Device1 interface is not among those removed, only the listed interfaces are dropped.
// When it is, the whole subtree (services and characteristics) goes, after a disconnect event if
// the device was connected, and after its notification streams are closed.
void Manager::objects_removed(const std::string& path, const std::vector<std::string>& interfaces, Actions& actions) {
    if (!contains(interfaces, defs::kDeviceInterface)) {
        tree_.remove(path, interfaces);
        return;
    }
    if (is_connected(tree_.find(path, defs::kDeviceInterface)))
        emit(parent_path(path), CentralEvent{.kind = Kind::DeviceDisconnected, .peripheral = path}, actions);
    device_gone(path, actions);
    if (auto discovery = discoveries_.find(parent_path(path)); discovery != discoveries_.end())
        discovery->second.erase(path);
    tree_.remove_subtree(path);
}

// Characteristic Value changes become notifications, Powered changes become StateUpdate events,
// and Device1 changes become central events. Any other interface only updates tree_.
void Manager::properties_changed(const std::string& path, const std::string& interface, Properties changed,
                                 const std::vector<std::string>& invalidated, Actions& actions) {
    if (interface == defs::kCharacteristicInterface) {
        // The value is copied out first because changed is moved into tree_ on the next line. When
        // tree_.change returns false, nothing is delivered.
        std::optional<Bytes> value;
        if (auto* v = dbus::get<Bytes>(changed, "Value")) value = *v;
        if (!tree_.change(path, interface, std::move(changed), invalidated)) return;
        if (value) deliver(path, *value, actions);
        return;
    }
    if (interface == defs::kAdapterInterface) {
        // Whether Powered changed is recorded before changed is moved. The state is then read back
        // from the updated tree.
        bool powered = changed.count("Powered") > 0;
        if (!tree_.change(path, interface, std::move(changed), invalidated)) return;
        if (powered)
            emit(path, CentralEvent{.kind = Kind::StateUpdate, .state = state_of(*tree_.find(path, interface))},
                 actions);
        return;
    }
    if (interface != defs::kDeviceInterface) {
        tree_.change(path, interface, std::move(changed), invalidated);
        return;
    }

    // The device's properties before the change decide whether a new RSSI counts as a first
    // sighting. A device unknown to tree_ is ignored.
    const Properties* before = tree_.find(path, interface);
    if (!before) return;
    bool had_rssi = before->count("RSSI") > 0;
    CentralEvent base{.kind = Kind::DeviceUpdated, .peripheral = path};
    auto adapter = std::string(parent_path(path));
    std::vector<CentralEvent> events;
    bool updated = false;
    // A device BlueZ knew before our discovery started is seen again in it.
    auto discovery = discoveries_.find(adapter);
    // This only applies during a discovery, to a device not yet counted in it, and only when at
    // least one changed property is one that an advertisement carries.
    if (discovery != discoveries_.end() && !discovery->second.contains(path) &&
        std::any_of(changed.begin(), changed.end(), [](auto& entry) { return is_advertised(entry.first); })) {
        discovery->second.insert(path);
        events.push_back(CentralEvent{.kind = Kind::DeviceDiscovered, .peripheral = path});
        had_rssi = true;  // announced: its RSSI is an update now
    }
    // Connected yields a connect or disconnect event. RSSI yields DeviceDiscovered or
    // DeviceUpdated. The data properties each yield their own event, provided the value has the
    // expected type. Every other change, mistyped data included, folds into at most one generic
    // DeviceUpdated, and none follows an RSSI event.
    for (auto& [name, value] : changed) {
        if (name == "Connected") {
            if (auto* on = std::get_if<bool>(&value)) {
                base.kind = *on ? Kind::DeviceConnected : Kind::DeviceDisconnected;
                events.push_back(base);
            }
        } else if (name == "RSSI") {
            // A device BlueZ knew from before shows up in another client's scan when it gets an RSSI.
            base.kind = had_rssi ? Kind::DeviceUpdated : Kind::DeviceDiscovered;
            events.push_back(base);
            updated = true;
        } else if (auto* data = std::get_if<std::map<uint16_t, Bytes>>(&value); data && name == "ManufacturerData") {
            events.push_back(
                CentralEvent{.kind = Kind::ManufacturerData, .peripheral = path, .manufacturer_data = *data});
        } else if (auto* data = std::get_if<std::map<std::string, Bytes>>(&value); data && name == "ServiceData") {
            events.push_back(CentralEvent{.kind = Kind::ServiceData, .peripheral = path, .service_data = *data});
        } else if (auto* uuids = std::get_if<std::vector<std::string>>(&value); uuids && name == "UUIDs") {
            events.push_back(CentralEvent{.kind = Kind::Services, .peripheral = path, .services = *uuids});
        } else if (!updated) {
            events.push_back(CentralEvent{.kind = Kind::DeviceUpdated, .peripheral = path});
            updated = true;
        }
    }
    // tree_ is updated only after the events are built, because had_rssi needed the old state. It
    // is updated before the events are emitted, so consumers who query see the new values.
    tree_.change(path, interface, std::move(changed), invalidated);
    for (auto& event : events) {
        // On a disconnect, the device's notification streams are queued to close before the
        // disconnect event is pushed.
        if (event.kind == Kind::DeviceDisconnected) device_gone(path, actions);
        emit(adapter, event, actions);
    }
}

// Closes and forgets the device's notification streams, including any buffered early
// notifications. A device with no entry is ignored.
void Manager::device_gone(const std::string& device, Actions& actions) {
    auto it = notifications_.find(device);
    if (it == notifications_.end()) return;
    for (auto& weak : it->second.streams)
        if (auto stream = weak.lock()) actions.push_back([stream] { stream->close(); });
    notifications_.erase(it);
}

// Expired streams, whose consumer dropped its Stream, are pruned here. An adapter with no
// subscribers drops the event. Each queued action carries its own copy of the event.
void Manager::emit(std::string_view adapter, const CentralEvent& event, Actions& actions) {
    auto it = event_streams_.find(adapter);
    if (it == event_streams_.end()) return;
    auto& streams = it->second;
    std::erase_if(streams, [](auto& weak) { return weak.expired(); });
    for (auto& weak : streams)
        if (auto stream = weak.lock()) actions.push_back([stream, event] { stream->push(event); });
}

// While a read of this characteristic is pending, values are held for read_done. Otherwise they go
// to the device's notification streams with the lowercased UUID, or an empty UUID if unknown. With
// no live stream, a value is buffered only after set_notify(on) and only up to
// kEarlyNotificationLimit; otherwise it is dropped.
void Manager::deliver(const std::string& characteristic, const Bytes& value, Actions& actions) {
    if (auto reading = readings_.find(characteristic); reading != readings_.end()) {
        reading->second.held.push_back(value);
        return;
    }
    auto entry = notifications_.find(device_path_of(characteristic));
    if (entry == notifications_.end()) return;
    auto* props = tree_.find(characteristic, defs::kCharacteristicInterface);
    auto* uuid = props ? dbus::get<std::string>(*props, "UUID") : nullptr;
    Notification notification{uuid ? lower(*uuid) : std::string(), value};
    auto& streams = entry->second.streams;
    std::erase_if(streams, [](auto& weak) { return weak.expired(); });
    if (streams.empty()) {
        if (entry->second.subscribed && entry->second.early.size() < defs::kEarlyNotificationLimit)
            entry->second.early.push_back(std::move(notification));
        return;
    }
    for (auto& weak : streams)
        if (auto stream = weak.lock()) actions.push_back([stream, notification] { stream->push(notification); });
}

// Replays the values that arrived during the read. At most one value equal to the read result is
// dropped as the read's own echo; a failed read (null value) drops none. While other reads of the
// same characteristic are still pending, the entry stays, so the replayed values go back into held
// until the last read ends.
void Manager::read_done(const std::string& characteristic, const Bytes* value, Actions& actions) {
    auto it = readings_.find(characteristic);
    if (it == readings_.end()) return;
    // The held values are moved out before the loop, because deliver may push back into the same
    // held vector.
    auto held = std::move(it->second.held);
    it->second.held.clear();
    if (--it->second.count <= 0) readings_.erase(it);
    bool echo_dropped = false;
    for (auto& v : held) {
        if (!echo_dropped && value && v == *value) {
            echo_dropped = true;
            continue;
        }
        deliver(characteristic, v, actions);
    }
}

// Each waiter whose check returns a result is removed here, and its completion is queued as an
// action. A waiter whose check returns nothing stays for the next change.
void Manager::check_waiters(Actions& actions) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (auto result = (*it)->check(tree_)) {
            actions.push_back([waiter = *it, result = std::move(*result)] { waiter->complete(result); });
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

// --- adapter and peripheral operations ---------------------------------------------------

BleResult<Stream<CentralEvent>> Manager::subscribe_events(const std::string& adapter) {
    if (!connected()) return Err(std::string("Not connected to the system bus"));
    auto state = std::make_shared<Stream<CentralEvent>::State>(defs::kEventQueueLimit, "Central event");
    std::lock_guard lock(mutex_);
    event_streams_[adapter].push_back(state);
    return Stream<CentralEvent>(state);
}

// Returns a copy taken under mutex_. UUIDs are lowercased, while service-data keys are kept as
// BlueZ sent them, which is why advertises_any lowercases them. nullopt means the path has no
// Device1 interface.
std::optional<PeripheralProperties> Manager::read_properties(const std::string& device) const {
    std::lock_guard lock(mutex_);
    const Properties* p = tree_.find(device, defs::kDeviceInterface);
    if (!p) return std::nullopt;
    PeripheralProperties out;
    if (auto* v = dbus::get<std::string>(*p, "Address")) out.address = *v;
    if (auto* v = dbus::get<std::string>(*p, "Name")) out.local_name = *v;
    if (auto* v = dbus::get<int64_t>(*p, "RSSI")) out.rssi = clamp16(*v);
    if (auto* v = dbus::get<int64_t>(*p, "TxPower")) out.tx_power = clamp16(*v);
    if (auto* v = dbus::get<std::vector<std::string>>(*p, "UUIDs"))
        for (auto& uuid : *v) out.services.push_back(lower(uuid));
    if (auto* v = dbus::get<std::map<uint16_t, Bytes>>(*p, "ManufacturerData")) out.manufacturer_data = *v;
    if (auto* v = dbus::get<std::map<std::string, Bytes>>(*p, "ServiceData")) out.service_data = *v;
    if (auto* v = dbus::get<bool>(*p, "Connected")) out.connected = *v;
    if (auto* v = dbus::get<bool>(*p, "ServicesResolved")) out.services_resolved = *v;
    return out;
}

// The service is found through the characteristic's Service property, or through its parent path
// when that property is missing. Without a matching service, service_uuid stays empty.
std::vector<Characteristic> Manager::list_characteristics(const std::string& device) const {
    std::lock_guard lock(mutex_);
    std::vector<Characteristic> out;
    for (auto& path : tree_.paths_with(defs::kCharacteristicInterface, device)) {
        const Properties& p = *tree_.find(path, defs::kCharacteristicInterface);
        Characteristic c{.path = path};
        if (auto* uuid = dbus::get<std::string>(p, "UUID")) c.uuid = lower(*uuid);
        auto* service_path = dbus::get<std::string>(p, "Service");
        auto* service =
            tree_.find(service_path ? std::string_view(*service_path) : parent_path(path), defs::kServiceInterface);
        if (auto* uuid = service ? dbus::get<std::string>(*service, "UUID") : nullptr) c.service_uuid = lower(*uuid);
        if (auto* flags = dbus::get<std::vector<std::string>>(p, "Flags")) c.properties = property_bits(*flags);
        out.push_back(std::move(c));
    }
    return out;
}

// The device must be connected. Early notifications move into the first stream opened afterwards,
// in arrival order, and are subject to that stream's queue limit. Later subscribers start with an
// empty stream.
BleResult<Stream<Notification>> Manager::subscribe_notifications(const std::string& device) {
    if (!connected()) return Err(std::string("Not connected to the system bus"));
    std::lock_guard lock(mutex_);
    if (!is_connected(tree_.find(device, defs::kDeviceInterface)))
        return Err(fmt::format("Peripheral not connected: {}", device_id_from_path(device)));
    auto state = std::make_shared<Stream<Notification>::State>(defs::kNotificationQueueLimit, "Notification");
    auto& entry = notifications_[device];
    for (auto& early : entry.early) state->push(std::move(early));
    entry.early.clear();
    entry.streams.push_back(state);
    return Stream<Notification>(state);
}

// Any invalid UUID rejects the whole request before anything is sent. The filter is set and then
// discovery is started. If either step fails, the discovery set opened here is removed again.
asio::awaitable<BleResult<Unit>> Manager::start_scan(Self self, std::string adapter, std::vector<std::string> uuids) {
    std::vector<std::string> normalized;
    for (auto& text : uuids) {
        auto uuid = normalize_uuid(text);
        if (!uuid) co_return Err(std::string("Invalid service UUID"));
        normalized.push_back(*uuid);
    }
    // An empty dictionary clears an earlier filter.
    std::vector<dbus::Writer::Option> filter;
    if (!normalized.empty()) filter.push_back({"UUIDs", normalized});
    auto set_filter = bluez_call(adapter, defs::kAdapterInterface, "SetDiscoveryFilter");
    dbus::Writer(set_filter).options(filter);
    {
        // Opened before StartDiscovery: BlueZ may report devices before it answers.
        std::lock_guard lock(self->mutex_);
        self->discoveries_[adapter].clear();
    }
    // The captured references point to coroutine parameters, which live in the frame until the
    // coroutine returns.
    auto end_discovery = [&self, &adapter] {
        std::lock_guard lock(self->mutex_);
        self->discoveries_.erase(adapter);
    };
    auto filtered = co_await self->call(std::move(set_filter), self->timeouts_.call);
    if (!filtered) {
        end_discovery();
        co_return filtered;
    }

    auto reply =
        co_await self->exchange(bluez_call(adapter, defs::kAdapterInterface, "StartDiscovery"), self->timeouts_.call);
    // Discovery running already (for this client) is what was asked for.
    if (reply.is_error() && reply.error_name() != defs::kErrorInProgress) {
        end_discovery();
        co_return Err(self->call_error(reply, "Adapter1.StartDiscovery", self->timeouts_.call));
    }
    co_return Unit{};
}

// Calls StopDiscovery after ending the discovery set. The StopDiscovery result is returned, but
// the set is gone either way.
asio::awaitable<BleResult<Unit>> Manager::stop_scan(Self self, std::string adapter) {
    {
        // Ended first: BlueZ drops RSSI values when discovery stops, which is no sighting.
        std::lock_guard lock(self->mutex_);
        self->discoveries_.erase(adapter);
    }
    co_return co_await self->call(bluez_call(adapter, defs::kAdapterInterface, "StopDiscovery"), self->timeouts_.call);
}

// AlreadyConnected counts as success. On a timeout, a Disconnect is sent without waiting for its
// reply, and the timeout error is still returned.
asio::awaitable<BleResult<Unit>> Manager::connect(Self self, std::string device) {
    auto timeout = self->timeouts_.connect;
    auto reply = co_await self->exchange(bluez_call(device, defs::kDeviceInterface, "Connect"), timeout);
    if (!reply.is_error() || reply.error_name() == defs::kErrorAlreadyConnected) co_return Unit{};
    if (reply.error_name() == defs::kErrorNoReply && self->connected()) {
        // BlueZ keeps trying after we stop waiting; cancel the attempt.
        self->bus_->call(bluez_call(device, defs::kDeviceInterface, "Disconnect"), self->timeouts_.call,
                         [](Message) {});
    }
    co_return Err(self->call_error(reply, "Device1.Connect", timeout));
}

asio::awaitable<BleResult<Unit>> Manager::disconnect(Self self, std::string device) {
    co_return co_await self->call(bluez_call(device, defs::kDeviceInterface, "Disconnect"), self->timeouts_.call);
}

// Waits on the tree instead of a call. The result is success once ServicesResolved is true, or an
// error if the device is removed or disconnects first, or a timeout after timeouts_.services.
asio::awaitable<BleResult<Unit>> Manager::discover_services(Self self, std::string device) {
    // A disconnect or the device's removal can come before ServicesResolved.
    Check check = [device](const ObjectTree& tree) -> std::optional<BleResult<Unit>> {
        const Properties* p = tree.find(device, defs::kDeviceInterface);
        if (!p) return Err(std::string("the peripheral disappeared while resolving services"));
        if (!is_connected(p)) return Err(std::string("the peripheral disconnected while resolving services"));
        auto* resolved = dbus::get<bool>(*p, "ServicesResolved");
        if (resolved && *resolved) return BleResult<Unit>(Unit{});
        return std::nullopt;
    };
    co_return co_await self->wait_until(std::move(check), self->timeouts_.services, "ServicesResolved");
}

// Turning notifications on marks the device entry as subscribed, even if StartNotify then fails.
// Turning them off leaves the entry unchanged.
asio::awaitable<BleResult<Unit>> Manager::set_notify(Self self, std::string characteristic, bool on) {
    if (on) {
        // Marked before StartNotify so the first notifications are kept for the stream.
        std::lock_guard lock(self->mutex_);
        self->notifications_[std::string(device_path_of(characteristic))].subscribed = true;
    }
    co_return co_await self->call(
        bluez_call(characteristic, defs::kCharacteristicInterface, on ? "StartNotify" : "StopNotify"),
        self->timeouts_.call);
}

// The pending-read count goes up before ReadValue is sent, so notifications that arrive meanwhile
// are held. read_done runs on every reply, errors included, which keeps the count balanced.
asio::awaitable<BleResult<Bytes>> Manager::read(Self self, std::string characteristic) {
    {
        std::lock_guard lock(self->mutex_);
        ++self->readings_[characteristic].count;
    }
    auto message = bluez_call(characteristic, defs::kCharacteristicInterface, "ReadValue");
    dbus::Writer(message).options({});
    auto timeout = self->timeouts_.call;
    Manager* m = self.get();
    co_return co_await suspend_until<BleResult<Bytes>>([m, &message, &characteristic,
                                                        timeout](std::function<void(BleResult<Bytes>)> complete) {
        m->bus_->call(std::move(message), timeout, [m, complete, characteristic, timeout](Message reply) {
            Bytes value;
            DBusMessageIter iter;
            // ok needs a non-error reply whose first argument reads as bytes. A failed read passes
            // a null value to read_done, so no held value is treated as its echo.
            bool ok = !reply.is_error() && dbus_message_iter_init(reply.get(), &iter) && dbus::read_bytes(&iter, value);
            Actions actions;
            {
                std::lock_guard lock(m->mutex_);
                m->read_done(characteristic, ok ? &value : nullptr, actions);
            }
            run_all(actions);
            if (reply.is_error())
                complete(Err(m->call_error(reply, "GattCharacteristic1.ReadValue", timeout)));
            else if (!ok)
                complete(Err(std::string("GattCharacteristic1.ReadValue returned no bytes")));
            else
                complete(std::move(value));
        });
    });
}

// Retries only InProgress errors, pausing kWriteRetryPause between tries, until kWriteRetryWindow
// has passed since the first attempt. Any other error returns at once. The deadline is checked
// after a failure, so the last retry can start just before it.
asio::awaitable<BleResult<Unit>> Manager::write(Self self, std::string characteristic, Bytes data, WriteType type) {
    auto deadline = std::chrono::steady_clock::now() + defs::kWriteRetryWindow;
    for (;;) {
        auto message = bluez_call(characteristic, defs::kCharacteristicInterface, "WriteValue");
        dbus::Writer(message).bytes(data).options(
            {{"type", std::string(type == WriteType::WithResponse ? "request" : "command")}});
        auto reply = co_await self->exchange(std::move(message), self->timeouts_.call);
        if (!reply.is_error()) co_return Unit{};
        // BlueZ refuses a write while an earlier one on the characteristic is in flight.
        if (reply.error_name() == defs::kErrorInProgress && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer pause(co_await asio::this_coro::executor, defs::kWriteRetryPause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        co_return Err(self->call_error(reply, "GattCharacteristic1.WriteValue", self->timeouts_.call));
    }
}

// --- handles --------------------------------------------------------------------------------

BleResult<std::string> Adapter::description() const {
    std::lock_guard lock(manager_->mutex_);
    const Properties* p = manager_->tree_.find(path_, defs::kAdapterInterface);
    if (!p) return Err(fmt::format("Adapter {} is gone", device_id_from_path(path_)));
    auto* address = dbus::get<std::string>(*p, "Address");
    return fmt::format("{} ({})", device_id_from_path(path_), address ? *address : std::string("no address"));
}

BleResult<AdapterState> Adapter::state() const {
    std::lock_guard lock(manager_->mutex_);
    const Properties* p = manager_->tree_.find(path_, defs::kAdapterInterface);
    if (!p) return Err(fmt::format("Adapter {} is gone", device_id_from_path(path_)));
    return state_of(*p);
}

// Forwards to the manager. The stream receives only events emitted for this adapter's path.
BleResult<Stream<CentralEvent>> Adapter::events() const { return manager_->subscribe_events(path_); }

asio::awaitable<BleResult<Unit>> Adapter::start_scan(std::vector<std::string> service_uuids) const {
    return Manager::start_scan(manager_, path_, std::move(service_uuids));
}

asio::awaitable<BleResult<Unit>> Adapter::stop_scan() const { return Manager::stop_scan(manager_, path_); }

// The path must be valid and lie strictly below this adapter. With adapter "/org/bluez/hci0",
// "/org/bluez/hci0/dev_x" passes, while "/org/bluez/hci01/dev_x" fails because the character at
// the adapter path's length is '1', not '/'. The path must also carry Device1 in tree_.
BleResult<Peripheral> Adapter::peripheral(std::string_view path) const {
    // Ids come from outside: libdbus aborts on an invalid path, so check before anything uses it.
    if (!dbus::valid_path(path)) return Err(std::string("Peripheral not found: invalid device id"));
    bool below = path.size() > path_.size() + 1 && path.starts_with(path_) && path[path_.size()] == '/';
    std::lock_guard lock(manager_->mutex_);
    if (!below || !manager_->tree_.find(path, defs::kDeviceInterface))
        return Err(fmt::format("Peripheral not found: {}", device_id_from_path(path)));
    return Peripheral(manager_, std::string(path));
}

// Lists the devices BlueZ reports under this adapter, whether or not they were seen in a
// discovery.
std::vector<Peripheral> Adapter::peripherals() const {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(manager_->mutex_);
        paths = manager_->tree_.paths_with(defs::kDeviceInterface, path_);
    }
    std::vector<Peripheral> out;
    for (auto& path : paths) out.push_back(Peripheral(manager_, path));
    return out;
}

std::optional<PeripheralProperties> Peripheral::properties() const { return manager_->read_properties(path_); }

// Reads the Connected property from tree_ under mutex_.
bool Peripheral::is_connected() const {
    std::lock_guard lock(manager_->mutex_);
    return ble::is_connected(manager_->tree_.find(path_, defs::kDeviceInterface));
}

asio::awaitable<BleResult<Unit>> Peripheral::connect() const { return Manager::connect(manager_, path_); }
asio::awaitable<BleResult<Unit>> Peripheral::disconnect() const { return Manager::disconnect(manager_, path_); }
asio::awaitable<BleResult<Unit>> Peripheral::discover_services() const {
    return Manager::discover_services(manager_, path_);
}
std::vector<Characteristic> Peripheral::characteristics() const { return manager_->list_characteristics(path_); }
// Subscribing only starts notifications on the characteristic. Values reach the caller through
// notifications(), and ones that arrive before it is called are kept as early notifications.
asio::awaitable<BleResult<Unit>> Peripheral::subscribe(const Characteristic& c) const {
    return Manager::set_notify(manager_, c.path, true);
}
asio::awaitable<BleResult<Unit>> Peripheral::unsubscribe(const Characteristic& c) const {
    return Manager::set_notify(manager_, c.path, false);
}
asio::awaitable<BleResult<Bytes>> Peripheral::read(const Characteristic& c) const {
    return Manager::read(manager_, c.path);
}
asio::awaitable<BleResult<Unit>> Peripheral::write(const Characteristic& c, Bytes data, WriteType type) const {
    return Manager::write(manager_, c.path, std::move(data), type);
}
BleResult<Stream<Notification>> Peripheral::notifications() const { return manager_->subscribe_notifications(path_); }

}  // namespace vorna::ble

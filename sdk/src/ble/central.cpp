/*
 * Runs the process-wide BLE central on top of the Manager, Adapter and Peripheral handles.
 * initialize_central_adapter must succeed first: it stores the first adapter in a leaked slot and
 * spawns a listener that turns its CentralEvents into application callbacks for adapter state,
 * filtered scan results and connection state. A connect goes from connect_once through
 * connect_peripheral to set_up_link, which resolves services, picks the RX and TX characteristics,
 * subscribes, reads battery and device information and starts one notification task per device.
 * Reconnection wishes are kept per device under generation numbers, so that a DeviceDisconnected
 * event can start a backoff loop that a later connect or disconnect call ends; writes are split
 * into chunks.
 */
#include "ble/central.hpp"

#include "ble/uuid.hpp"
#include "model/callbacks.hpp"
#include "model/device.hpp"
#include "utils/log.hpp"
#include "utils/log_lists.hpp"
#include "utils/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vorna::ble {
namespace {

// The procedures log as the library module; the callback dispatch as the core module.
constexpr std::string_view kLib = "vorna_sdk::ble::lib";
constexpr std::string_view kCore = "vorna_sdk::ble::core";

// Every public entry point uses this when get_central finds no adapter; start_scan_with_uuids and
// write also return it as their error, while connect and disconnect only log it.
constexpr std::string_view kNoCentral = "No central adapter available.";

// read_device_info finds these by exact string equality with Characteristic::uuid, so their
// spelling must match the form in which the manager reports uuids.
constexpr std::string_view kManufacturerNameUuid = "00002a29-0000-1000-8000-00805f9b34fb";
constexpr std::string_view kModelNumberUuid = "00002a24-0000-1000-8000-00805f9b34fb";
constexpr std::string_view kSerialNumberUuid = "00002a25-0000-1000-8000-00805f9b34fb";
constexpr std::string_view kHardwareRevisionUuid = "00002a27-0000-1000-8000-00805f9b34fb";
constexpr std::string_view kFirmwareRevisionUuid = "00002a26-0000-1000-8000-00805f9b34fb";

using model::ConnectionState;
using ReceivedDataSlot = callbacks::Slot<const std::string&, std::span<const uint8_t>>;
using Kind = CentralEvent::Kind;

// ---- process-wide state ----------------------------------------------------------

struct CentralSlot {
    // get_central takes this shared, so lookups run in parallel; initialize_central_adapter takes
    // it exclusively to swap the adapter.
    std::shared_mutex mutex;
    // Empty until initialize_central_adapter succeeds; every reader gets its own copy of the
    // handle, which shares the manager.
    std::optional<Adapter> adapter;
};

// Leaked on purpose: listeners and notification tasks may run while the process exits.
CentralSlot& central_slot() {
    static auto* slot = new CentralSlot();
    return *slot;
}

// Receives the RX notifications of every device as (device id, bytes); set_received_data_callback
// replaces the callback.
ReceivedDataSlot& received_data() {
    static auto* slot = new ReceivedDataSlot();
    return *slot;
}

// Invoked by set_up_link only for a link that was down before the connect, and before RX is
// subscribed.
callbacks::Slot<const std::string&>& link_starting() {
    static auto* slot = new callbacks::Slot<const std::string&>();
    return *slot;
}

// Invoked once a reconnection loop succeeds, and only if its generation is still the current wish.
callbacks::Slot<const std::string&>& reconnected() {
    static auto* slot = new callbacks::Slot<const std::string&>();
    return *slot;
}

// Set by start_scan_with_uuids through exchange and cleared when BlueZ refuses the scan or when
// stop_scan runs; report_discovered drops results while it is false.
std::atomic<bool> g_scanning{false};

// The service UUIDs of the running scan. BlueZ filters its discovery, but on the
// union of all its clients' filters, and a device known from before comes back
// as property changes: results are checked against the scan's own filter too.
struct ScanFilter {
    std::mutex mutex;
    // Normalized uuids of the current scan; an empty list lets every device through, because
    // advertises_any is true for an empty list.
    std::vector<std::string> uuids;
};

ScanFilter& scan_filter() {
    static auto* filter = new ScanFilter();
    return *filter;
}

// Devices connected with reconnect: each gets a new generation on every
// connect and disconnect call, so a reconnection loop started for an older
// wish sees that it is outdated and ends.
struct Reconnections {
    struct Wish {
        uint64_t generation = 0;
        // Checked and set under the mutex by on_link_lost, so that two link losses in a row start
        // only one loop; it is cleared when the loop ends.
        bool reconnecting = false;  // a loop runs for this generation
    };
    std::mutex mutex;
    // Only ever grows and is pre-incremented, so the first wish gets 1 and every wish gets a
    // generation no earlier wish had.
    uint64_t next_generation = 0;
    std::unordered_map<std::string, Wish> by_device;
};

Reconnections& reconnections() {
    static auto* all = new Reconnections();
    return *all;
}

// Called only after a successful connect with reconnect; the new generation makes any loop of an
// older wish see a mismatch and stop.
void keep_connected(const std::string& device_id) {
    auto& all = reconnections();
    std::lock_guard lock(all.mutex);
    all.by_device.insert_or_assign(device_id, Reconnections::Wish{++all.next_generation, false});
}

// With the entry erased, reconnection_wanted is false for every loop of this device and
// on_link_lost does nothing until keep_connected adds a new wish.
void stop_reconnecting(const std::string& device_id) {
    auto& all = reconnections();
    std::lock_guard lock(all.mutex);
    ++all.next_generation;
    all.by_device.erase(device_id);
}

// Whether the loop of `generation` is still wanted; when `done`, it also ends it.
bool reconnection_wanted(const std::string& device_id, uint64_t generation, bool done = false) {
    // Example: a loop started for generation 5 ends if disconnect erased the entry, and also if a
    // later connect re-added the device as generation 7.
    auto& all = reconnections();
    std::lock_guard lock(all.mutex);
    auto it = all.by_device.find(device_id);
    if (it == all.by_device.end() || it->second.generation != generation) return false;
    // Clearing the flag lets a later link loss of the same wish start a new loop.
    if (done) it->second.reconnecting = false;
    return true;
}

// handle_event calls it before its definition below.
void on_link_lost(const std::string& device_id);

// The notification stream of each connected device. Connecting a device that
// is connected already must not start a second task: the parser would get
// every chunk twice.
struct NotificationStreams {
    std::mutex mutex;
    // A stream reports closed once the device's notifications end, as they do when the device
    // disconnects; start_notification_task then replaces it.
    std::unordered_map<std::string, Stream<Notification>> by_device;
};

NotificationStreams& notification_streams() {
    static auto* streams = new NotificationStreams();
    return *streams;
}

// ---- helpers ----------------------------------------------------------------------

std::string state_name(ConnectionState state) {
    // Indexes the members by the enum's underlying value, so their order must follow the order of
    // the ConnectionState enumerators.
    return model::kConnectionState.members[static_cast<std::size_t>(state)].name;
}

// Ids come from Python: anything that does not make a valid object path is a failed look-up.
BleResult<Peripheral> find_peripheral(const Adapter& adapter, std::string_view device_id) {
    auto path = path_from_device_id(device_id);
    // An id that makes no valid object path gets the same "Peripheral not found" wording as an
    // unknown device.
    if (!path) return Err(std::string("Peripheral not found: invalid device id"));
    return adapter.peripheral(*path);
}

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(const Bytes& b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const uint8_t lead = b[i];
        // Expected sequence length from the lead byte; continuation bytes, C0, C1 and F5 to FF
        // give 0 and are never valid leads.
        const std::size_t len = lead < 0x80                    ? 1
                                : lead >= 0xC2 && lead <= 0xDF ? 2
                                : lead >= 0xE0 && lead <= 0xEF ? 3
                                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                               : 0;
        // k counts the bytes taken at i; it starts at 1, so an invalid lead takes exactly one byte
        // and gives one replacement.
        std::size_t k = 1;
        // Stops at the first continuation byte outside its allowed range or at the end of the
        // buffer; later bytes are left for the next round.
        while (len > 1 && k < len && i + k < b.size()) {
            const uint8_t c = b[i + k];
            uint8_t lo = 0x80, hi = 0xBF;
            // Only the second byte has narrower bounds, for these four leads; all other
            // continuation bytes must lie in 80 to BF.
            if (k == 1 && lead == 0xE0) lo = 0xA0;  // overlong
            if (k == 1 && lead == 0xED) hi = 0x9F;  // surrogates
            if (k == 1 && lead == 0xF0) lo = 0x90;  // overlong
            if (k == 1 && lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
            if (c < lo || c > hi) break;
            ++k;
        }
        // Example: E2 82 41 gives len 3, accepts 82 (k becomes 2), then rejects 41; k is not 3, so
        // one replacement is written, i moves on by 2 and 41 is then decoded as 'A'.
        if (len != 0 && k == len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

struct DeviceInfo {
    std::string manufacturer, model, serial, hardware, firmware;
};

std::string describe_info(const DeviceInfo& d) {
    // The {:?} specifier prints each string quoted and escaped, so empty or odd values stay
    // visible in the log.
    return fmt::format(
        "BLEDeviceInfo {{ manufacturer: {:?}, model: {:?}, serial: {:?}, hardware: {:?}, firmware: {:?} }}",
        d.manufacturer, d.model, d.serial, d.hardware, d.firmware);
}

// Returns the first match in vector order, or nullptr; the pointer points into `chars` and is
// valid only while that vector lives.
const Characteristic* first_where(const std::vector<Characteristic>& chars, auto predicate) {
    for (auto& c : chars)
        if (predicate(c)) return &c;
    return nullptr;
}

const Characteristic* first_in_primary_with(const std::vector<Characteristic>& chars, uint8_t property) {
    return first_where(chars, [property](const Characteristic& c) {
        // Only characteristics of the defs::kPrimaryServiceUuid service count, and any one of the
        // bits in `property` is enough, so a mask of two write bits accepts either kind.
        return c.service_uuid == defs::kPrimaryServiceUuid && (c.properties & property) != 0;
    });
}

const Characteristic* first_with_uuid(const std::vector<Characteristic>& chars, std::string_view uuid) {
    return first_where(chars, [uuid](const Characteristic& c) { return c.uuid == uuid; });
}

// A native callback that throws must not end a listener or a notification task.
template <class F>
void guarded(std::string_view what, F&& call) {
    // Exceptions are logged under the core module and swallowed, so the caller's loop goes on with
    // the next event or notification.
    try {
        call();
    } catch (const std::exception& e) {
        LOG_ERROR(kCore, "{} failed: {}", what, e.what());
    } catch (...) {
        LOG_ERROR(kCore, "{} failed", what);
    }
}

// ---- adapter event listener --------------------------------------------------------

void report_discovered(const Adapter& adapter, const std::string& path) {
    // stop_scan clears the discovery callback first, so results that arrive after it are dropped
    // here.
    if (!callbacks::device_discovered().present() || !g_scanning.load()) return;
    // Fails when the path does not name a device below this adapter.
    auto peripheral = adapter.peripheral(path);
    if (!peripheral) return;
    // Properties reported absent (the device vanished meanwhile) give no scan result.
    auto props = peripheral->properties();
    if (!props) return;
    {
        auto& filter = scan_filter();
        std::lock_guard lock(filter.mutex);
        // Applies the scan's own filter, because BlueZ's filtering alone lets other devices
        // through; the lock covers only this check.
        if (!advertises_any(*props, filter.uuids)) return;
    }
    // A device without a name is reported as "N/A" and one without an RSSI as 0.
    model::ScanResult result{
        .id = peripheral->id(),
        .name = props->local_name.value_or("N/A"),
        .rssi = props->rssi.value_or(0),
        .service_uuids = props->services,
    };
    callbacks::device_discovered().invoke(result);
}

void handle_event(const Adapter& adapter, const CentralEvent& event) {
    const std::string id = device_id_from_path(event.peripheral);
    switch (event.kind) {
    case Kind::StateUpdate: {
        const std::string state(adapter_state_name(event.state));
        LOG_INFO(kLib, "Central StateUpdate: {}", state);
        LOG_INFO(kCore, "run_adapter_state_callback: {}", state);
        // A false result from invoke is taken to mean that no adapter state callback is set.
        if (!callbacks::adapter_state().invoke(state)) {
            // An application that does not watch the adapter is told once, not at every change.
            static std::atomic<bool> told{false};
            // A single flag for the whole process: only the first miss logs as an error, every
            // later one at debug level.
            if (!told.exchange(true))
                LOG_ERROR(kCore, "Adapter state callback is not set");
            else
                LOG_DEBUG(kCore, "Adapter state callback is not set");
        }
        break;
    }
    case Kind::DeviceDiscovered:
        LOG_TRACE(kLib, "DeviceDiscovered: {}", id);
        report_discovered(adapter, event.peripheral);
        break;
    case Kind::DeviceUpdated: LOG_TRACE(kLib, "DeviceUpdated: {}", id); break;
    case Kind::DeviceConnected: LOG_INFO(kLib, "DeviceConnected: {}", id); break;
    case Kind::DeviceDisconnected:
        LOG_INFO(kLib, "DeviceDisconnected: {}", id);
        // The Disconnected state is reported before on_link_lost, which may start a reconnection
        // loop.
        report_connection_state(id, ConnectionState::Disconnected);
        on_link_lost(id);
        break;
    case Kind::ManufacturerData:
        LOG_DEBUG(kLib, "ManufacturerDataAdvertisement: {}, {}", id, event.manufacturer_data);
        break;
    case Kind::ServiceData: LOG_TRACE(kLib, "ServiceDataAdvertisement: {}, {}", id, event.service_data); break;
    case Kind::Services: LOG_TRACE(kLib, "ServicesAdvertisement: {}, {}", id, event.services); break;
    }
}

// The stream is opened by the caller, so that no event between initialisation
// and this task's first run is missed.
asio::awaitable<void> event_listener(Adapter adapter, BleResult<Stream<CentralEvent>> events) {
    LOG_INFO(kLib, "Starting central event listener...");
    LOG_INFO(kLib, "Initializing central event listener...");
    if (!events) {
        LOG_WARN(kLib, "Failed to initialize event listener: {}", events.error());
        co_return;
    }
    LOG_INFO(kLib, "central.events listener started.");
    // next() gives an empty result when the stream ends, that is when the bus connection ends, and
    // that ends the loop.
    while (auto event = co_await events->next())
        guarded("Central event handling", [&] { handle_event(adapter, *event); });
    LOG_INFO(kLib, "central.events stopped.");
}

// ---- connection ------------------------------------------------------------------------

asio::awaitable<void> notification_task(std::string device_id, BleResult<Stream<Notification>> stream) {
    if (!stream) {
        LOG_ERROR(kLib, "Failed to process notifications data: {}", stream.error());
        co_return;
    }
    // Notifications of other uuids only get the trace line above.
    while (auto n = co_await stream->next()) {
        LOG_TRACE(kLib, "Received uuid: {}, value: {}", n->uuid, log::capped_hex_list(n->value));
        if (n->uuid == defs::kBatteryLevelUuid) {
            if (n->value.empty()) continue;  // no level to report
            // Only the first byte is taken as the level; any further bytes are ignored.
            const uint8_t level = n->value.front();
            LOG_DEBUG(kLib, "{}, battery level: {}", device_id, level);
            guarded("Battery level callback", [&] { callbacks::battery_level().invoke(device_id, level); });
        } else if (n->uuid == defs::kRxCharacteristicUuid) {
            LOG_TRACE(kLib, "{}, Received data: {}", device_id, log::capped_hex_list(n->value));
            guarded("Received data callback", [&] { received_data().invoke(device_id, n->value); });
        }
    }
}

// Starts the notification task unless the device's stream is still open.
void start_notification_task(const std::string& device_id, const Peripheral& peripheral) {
    // Starts as an error with empty text only because the result needs a value; the branches below
    // overwrite it before it is used.
    BleResult<Stream<Notification>> stream = Err(std::string());
    {
        auto& streams = notification_streams();
        std::lock_guard lock(streams.mutex);
        auto it = streams.by_device.find(device_id);
        // An open stream means its task still forwards; a second task would deliver every chunk
        // twice.
        if (it != streams.by_device.end() && !it->second.closed()) return;  // its task keeps forwarding
        stream = peripheral.notifications();
        // A failed open erases the entry, so no closed stream is left behind for the next check.
        if (stream)
            streams.by_device.insert_or_assign(device_id, *stream);
        else
            streams.by_device.erase(device_id);
    }
    // Spawned outside the lock; a failed stream still gets a task, which logs the error and ends.
    rt::spawn(notification_task(device_id, std::move(stream)));
}

// Battery subscription and read: failures are logged, never fatal.
asio::awaitable<void> set_up_battery(const Peripheral& peripheral, const std::vector<Characteristic>& chars) {
    const Characteristic* battery = first_with_uuid(chars, defs::kBatteryLevelUuid);
    if (!battery) {
        LOG_INFO(kLib, "Battery characteristic not found.");
        co_return;
    }
    // A failed subscription does not prevent the read below.
    auto subscribed = co_await peripheral.subscribe(*battery);
    if (!subscribed) LOG_ERROR(kLib, "Failed to subscribe to battery characteristic: {}", subscribed.error());
    auto value = co_await peripheral.read(*battery);
    // An empty value is turned into an error, so front() is never called on an empty buffer.
    if (value && value->empty()) value = Err(std::string("the value is empty"));
    if (value)
        LOG_INFO(kLib, "Read battery level: {}", value->front());
    else
        LOG_ERROR(kLib, "Failed to read battery level: {}", value.error());
}

// The five device information strings; an absent characteristic gives "".
asio::awaitable<BleResult<DeviceInfo>> read_device_info(const Peripheral& peripheral,
                                                        const std::vector<Characteristic>& chars) {
    DeviceInfo info;
    // Pairs each uuid with the field it fills; the reads happen in this order.
    const std::pair<std::string_view, std::string*> fields[] = {
        {kManufacturerNameUuid, &info.manufacturer}, {kModelNumberUuid, &info.model},
        {kSerialNumberUuid, &info.serial},           {kHardwareRevisionUuid, &info.hardware},
        {kFirmwareRevisionUuid, &info.firmware},
    };
    for (auto& [uuid, field] : fields) {
        const Characteristic* c = first_with_uuid(chars, uuid);
        if (!c) continue;
        auto value = co_await peripheral.read(*c);
        // The first failed read ends the whole look-up with its error and later fields are not
        // read; set_up_link only logs that.
        if (!value) co_return Err(value.error());
        *field = utf8_lossy(*value);
    }
    co_return info;
}

// Steps from service discovery to the subscription of RX fail the connection; the rest is logged.
// `new_link`: the link was down before this connect, so buffered bytes are stale.
asio::awaitable<BleResult<Unit>> set_up_link(const Peripheral& peripheral, const std::string& device_id,
                                             bool new_link) {
    LOG_INFO(kLib, "Discovering services...");
    auto resolved = co_await peripheral.discover_services();
    // Failures of discovery, such as a disconnect or timeout first, are passed to the caller,
    // which then closes the link.
    if (!resolved) co_return resolved;

    const auto chars = peripheral.characteristics();
    for (auto& c : chars) LOG_DEBUG(kLib, "Characteristic: {}", describe(c));
    const Characteristic* rx = first_in_primary_with(chars, defs::kPropNotify);
    if (!rx) co_return Err(std::string("Notify characteristic not found"));
    // TX is looked up only to fail early when the device has no way to write; write_chunks
    // searches again with the one property it needs.
    const Characteristic* tx = first_in_primary_with(chars, defs::kPropWrite | defs::kPropWriteWithoutResponse);
    if (!tx) co_return Err(std::string("Write characteristic not found"));
    LOG_DEBUG(kLib, "RX Characteristic: {}", describe(*rx));
    LOG_DEBUG(kLib, "TX Characteristic: {}", describe(*tx));

    // Runs before the RX subscription, so consumers can drop stale buffered bytes before any new
    // notification arrives.
    if (new_link) guarded("Link starting callback", [&] { link_starting().invoke(device_id); });
    auto subscribed = co_await peripheral.subscribe(*rx);
    if (!subscribed) co_return subscribed;
    LOG_DEBUG(kLib, "Subscribed to RX characteristic.");

    // Battery and device information come after RX is subscribed, and their failures never fail
    // the connection.
    co_await set_up_battery(peripheral, chars);
    auto info = co_await read_device_info(peripheral, chars);
    if (info)
        LOG_INFO(kLib, "BLE Device info: {}", describe_info(*info));
    else
        LOG_WARN(kLib, "Failed to read BLE device info: {}", info.error());

    // Notifications that arrive between the RX subscription and this call are kept by the manager
    // for the first stream, so none are lost.
    start_notification_task(device_id, peripheral);
    co_return Unit{};
}

asio::awaitable<BleResult<Unit>> connect_peripheral(Adapter adapter, std::string device_id) {
    auto peripheral = find_peripheral(adapter, device_id);
    if (!peripheral) co_return Err(peripheral.error());
    auto props = peripheral->properties();
    // Name and prior connection are read before connect; without properties the name is empty and
    // the link counts as new.
    const std::string name = props && props->local_name ? *props->local_name : std::string();
    const bool was_connected = props && props->connected;

    auto connected = co_await peripheral->connect();
    if (!connected) co_return connected;
    // The name is stored only after a successful connect and only when the device advertised one.
    if (!name.empty()) model::set_device_name(device_id, name);

    auto linked = co_await set_up_link(*peripheral, device_id, !was_connected);
    if (!linked) {
        // The link is up but unusable: do not leave it open behind a Disconnected report.
        auto down = co_await peripheral->disconnect();
        if (!down) LOG_DEBUG(kLib, "Disconnect after the failed connect: {}", down.error());
    }
    co_return linked;
}

// The connect procedure with its log lines and states; whether it succeeded.
asio::awaitable<bool> connect_once(Adapter central, const std::string& device_id) {
    LOG_INFO(kLib, "connect_ble, peripheral_id: {}", device_id);
    // Connecting is always followed by exactly one of Disconnected or Connected.
    report_connection_state(device_id, ConnectionState::Connecting);
    auto connected = co_await connect_peripheral(std::move(central), device_id);
    if (!connected) {
        LOG_ERROR(kLib, "Failed to connect to peripheral: {}", connected.error());
        report_connection_state(device_id, ConnectionState::Disconnected);
        co_return false;
    }
    LOG_INFO(kLib, "Successfully connected to peripheral: {}", device_id);
    report_connection_state(device_id, ConnectionState::Connected);
    co_return true;
}

asio::awaitable<void> reconnect_loop(std::string device_id, uint64_t generation) {
    // The timer uses the coroutine's own executor; each round waits before it tries, so the first
    // attempt comes one delay after the loss.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto delay = std::chrono::milliseconds(kFirstReconnectDelay);
    for (int attempt = 1;; ++attempt) {
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        // Checked after every wait, so a connect or disconnect call ends the loop at its next
        // wake-up.
        if (!reconnection_wanted(device_id, generation)) {
            LOG_DEBUG(kLib, "Reconnection to {} ended", device_id);
            co_return;
        }
        auto central = get_central();
        if (!central) {
            LOG_ERROR(kLib, "{}", kNoCentral);
            (void)reconnection_wanted(device_id, generation, true);
            co_return;
        }
        LOG_INFO(kLib, "Reconnecting to {} (attempt {})", device_id, attempt);
        // A failed attempt also produces a DeviceDisconnected event; on_link_lost then returns
        // early because this loop still counts as running.
        if (co_await connect_once(std::move(*central), device_id)) {
            // Clears the running flag; the callback fires only if no newer connect or disconnect
            // replaced this wish meanwhile.
            if (reconnection_wanted(device_id, generation, true))
                guarded("Reconnected callback", [&] { reconnected().invoke(device_id); });
            co_return;
        }
        // The delay doubles after each failed attempt, from d to 2d to 4d, and then stays at
        // kMaxReconnectDelay.
        delay = std::min(delay * 2, std::chrono::milliseconds(kMaxReconnectDelay));
    }
}

// A link lost without disconnect(): start reconnecting if that was asked for
// and no attempt runs already (a failed attempt loses its link too).
void on_link_lost(const std::string& device_id) {
    uint64_t generation = 0;
    {
        auto& all = reconnections();
        std::lock_guard lock(all.mutex);
        auto it = all.by_device.find(device_id);
        // Nothing happens when no reconnect was asked for or a loop already runs for the device.
        if (it == all.by_device.end() || it->second.reconnecting) return;
        // Set under the same lock as the check, so of two concurrent link losses only one starts a
        // loop.
        it->second.reconnecting = true;
        generation = it->second.generation;
    }
    LOG_INFO(kLib, "Link to {} lost; reconnecting", device_id);
    rt::spawn(reconnect_loop(device_id, generation));
}

asio::awaitable<BleResult<Unit>> disconnect_peripheral(Adapter adapter, std::string device_id) {
    auto peripheral = find_peripheral(adapter, device_id);
    if (!peripheral) co_return Err(peripheral.error());
    co_return co_await peripheral->disconnect();
}

asio::awaitable<BleResult<Unit>> write_chunks(Adapter adapter, std::string device_id, std::vector<uint8_t> data,
                                              bool with_response) {
    auto peripheral = find_peripheral(adapter, device_id);
    if (!peripheral) co_return Err(peripheral.error());
    // with_response selects both the characteristic's property and the write type.
    const uint8_t property = with_response ? defs::kPropWrite : defs::kPropWriteWithoutResponse;
    const auto chars = peripheral->characteristics();
    const Characteristic* tx = first_in_primary_with(chars, property);
    if (!tx) co_return Err(fmt::format("Write characteristic not found for peripheral: {}", device_id));
    const WriteType type = with_response ? WriteType::WithResponse : WriteType::WithoutResponse;
    // Example: 10 bytes with a chunk size of 4 give writes of [0,4), [4,8) and [8,10); empty data
    // writes nothing and succeeds.
    for (std::size_t at = 0; at < data.size(); at += kWriteChunk) {
        const std::size_t end = std::min(data.size(), at + kWriteChunk);
        auto written = co_await peripheral->write(*tx, Bytes(data.begin() + at, data.begin() + end), type);
        // The first failing chunk ends the write; chunks before it have already been sent.
        if (!written) co_return written;
    }
    co_return Unit{};
}

}  // namespace

// ---- process-wide state ----------------------------------------------------------

std::optional<Adapter> get_central() {
    auto& slot = central_slot();
    // The handle is copied under the shared lock, so the caller keeps a usable adapter even if
    // initialize swaps in another one.
    std::shared_lock lock(slot.mutex);
    return slot.adapter;
}

bool is_scanning() { return g_scanning.load(); }

void set_received_data_callback(ReceivedData callback) { received_data().set(std::move(callback)); }
void set_link_starting_callback(LinkStarting callback) { link_starting().set(std::move(callback)); }
void set_reconnected_callback(Reconnected callback) { reconnected().set(std::move(callback)); }

// ---- adapter and scanning -------------------------------------------------------

asio::awaitable<BleResult<Unit>> initialize_central_adapter() {
    LOG_DEBUG(kLib, "Initializing central adapter...");
    auto manager = co_await Manager::create();
    if (!manager) co_return Err(manager.error());
    LOG_DEBUG(kLib, "Bluetooth manager: {}", (*manager)->description());

    auto adapters = (*manager)->adapters();
    if (!adapters) co_return Err(adapters.error());
    if (log::enabled(log::Level::Debug, kLib)) {
        std::vector<std::string> names;
        for (auto& a : *adapters) names.push_back(device_id_from_path(a.path()));
        LOG_DEBUG(kLib, "Bluetooth adapters: {}", names);
    }
    if (adapters->empty()) co_return Err(std::string("No Bluetooth adapters found."));

    // adapters() lists hci0 first, so the lowest-numbered adapter is used.
    const Adapter& chosen = adapters->front();
    auto description = chosen.description();
    if (!description) co_return Err(description.error());
    LOG_INFO(kLib, "Using adapter: {}", *description);
    if (log::enabled(log::Level::Debug, kLib)) {
        for (std::size_t i = 1; i < adapters->size(); ++i) {
            auto other = (*adapters)[i].description();
            LOG_DEBUG(kLib, "Other adapter: {}", other ? *other : other.error());
        }
    }

    // After the swap, `previous` holds the adapter that was stored before, if any.
    std::optional<Adapter> previous = chosen;
    {
        auto& slot = central_slot();
        std::unique_lock lock(slot.mutex);
        slot.adapter.swap(previous);
    }
    previous.reset();  // outside the lock: the last handle of a manager joins its bus thread
    LOG_INFO(kLib, "Central adapter initialized.");

    // core::wire() pointed the notifications at the device layer's parsers.
    LOG_DEBUG(kLib, "Auto-configured received data callback for device parsing");

    // The event stream is opened here, before the spawn, so no event between initialisation and
    // the listener's first run is lost.
    rt::spawn(event_listener(chosen, chosen.events()));
    co_return Unit{};
}

asio::awaitable<BleResult<Unit>> start_scan_with_uuids(std::vector<std::string> service_uuids) {
    std::vector<std::string> uuids;
    // Uuids that normalize_uuid rejects are dropped without an error, so a list with only invalid
    // ones scans unfiltered.
    for (auto& text : service_uuids)
        if (auto uuid = normalize_uuid(text)) uuids.push_back(std::move(*uuid));
    LOG_INFO(kLib, "start_scan_with_uuids: {}", log::capped_list(std::span<const std::string>(uuids)));

    // Test and set in one step: of two concurrent calls, one scans.
    if (g_scanning.exchange(true)) co_return Err(std::string("Scan already running."));
    auto central = get_central();
    if (!central) {
        // Nothing was started, so nothing is marked running either.
        g_scanning = false;
        LOG_ERROR(kLib, "{}", kNoCentral);
        co_return Err(std::string(kNoCentral));
    }
    {
        auto& filter = scan_filter();
        std::lock_guard lock(filter.mutex);
        // The filter is stored before the scan starts, so the first results are already checked
        // against it.
        filter.uuids = uuids;
    }
    // A scan BlueZ refused (gone, powered off) is not running: say why and let a new one start.
    auto started = co_await central->start_scan(std::move(uuids));
    // g_scanning is cleared, so a later call can try again.
    if (!started) g_scanning = false;
    co_return started;
}

asio::awaitable<void> stop_scan() {
    LOG_INFO(kLib, "stop_scan");
    // The discovery callback is cleared even when no scan runs.
    callbacks::device_discovered().clear();
    if (!g_scanning.load()) co_return;
    // A failure to stop is ignored; the scan is marked stopped all the same.
    if (auto central = get_central()) (void)co_await central->stop_scan();
    g_scanning = false;
}

// ---- connections -------------------------------------------------------------------

void report_connection_state(const std::string& device_id, ConnectionState state) {
    LOG_DEBUG(kCore, "run_connection_state_callback: {}, {}", device_id, state_name(state));
    callbacks::connection_state().invoke(device_id, state);
}

asio::awaitable<void> connect(std::string device_id, bool reconnect) {
    auto central = get_central();
    if (!central) {
        LOG_ERROR(kLib, "{}", kNoCentral);
        co_return;
    }
    // A new connect replaces an earlier wish, and ends a loop working on it.
    stop_reconnecting(device_id);
    // A wish is recorded only after a successful connect asked for reconnect, so a failed connect
    // never starts reconnection.
    if (co_await connect_once(std::move(*central), device_id) && reconnect) keep_connected(device_id);
}

asio::awaitable<void> disconnect(std::string device_id) {
    auto central = get_central();
    if (!central) {
        LOG_ERROR(kLib, "{}", kNoCentral);
        co_return;
    }
    // Cleared before the disconnect, so the DeviceDisconnected event it causes finds no wish and
    // starts no loop.
    stop_reconnecting(device_id);
    LOG_INFO(kLib, "disconnect_ble, peripheral_id: {}", device_id);
    report_connection_state(device_id, ConnectionState::Disconnecting);
    auto done = co_await disconnect_peripheral(std::move(*central), device_id);
    if (done)
        LOG_INFO(kLib, "Successfully disconnected from peripheral: {}", device_id);
    else
        LOG_ERROR(kLib, "Failed to disconnect from peripheral: {}", done.error());
}

asio::awaitable<BleResult<Unit>> write(std::string device_id, std::vector<uint8_t> data, bool with_response) {
    auto central = get_central();
    if (!central) {
        LOG_ERROR(kLib, "{}", kNoCentral);
        co_return Err(std::string(kNoCentral));
    }
    LOG_DEBUG(kLib, "write_value, peripheral_id: {}, data: {}", device_id, log::capped_hex_list(data));
    LOG_TRACE(kLib, "Writing value to peripheral: {}, data: {}", device_id, log::capped_hex_list(data));
    auto written = co_await write_chunks(std::move(*central), device_id, std::move(data), with_response);
    if (!written) LOG_ERROR(kLib, "Write value process failed: {}", written.error());
    // Logged after failures too; the caller sees the result.
    LOG_DEBUG(kLib, "write_value done.");
    co_return written;
}

}  // namespace vorna::ble

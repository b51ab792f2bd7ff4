#include "model/device.hpp"

#include "model/callbacks.hpp"
#include "proto/broadcast_handler.hpp"
#include "proto/msg_parser.hpp"
#include "proto/text_format.hpp"
#include "proto/vorna/msg_builder.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <unordered_map>

namespace vorna::model {
namespace {

constexpr const char* TARGET = "vorna_sdk::model::device";
// The per-message effects of the listener log under the dispatch module's target.
constexpr const char* HANDLER_TARGET = "vorna_sdk::proto::msg_handler";

using proto::VornaReq;
using proto::VornaResp;

// ---- registries -------------------------------------------------------------

// Both maps are guarded by their own reader-writer lock, never held together
// and never held while a parser runs or a log line is written. Creation is
// serialised by a separate mutex so that look-ups of existing devices never
// wait for one being created.
struct Registry {
    std::shared_mutex devices_mutex;
    std::unordered_map<std::string, std::shared_ptr<DeviceState>> devices;
    std::shared_mutex parsers_mutex;
    std::unordered_map<std::string, std::shared_ptr<proto::MsgParser>> parsers;
    std::mutex create_mutex;
};

Registry& registry() {
    // Leaked on purpose: listeners may still run while the process exits.
    static auto* r = new Registry();
    return *r;
}

std::shared_ptr<proto::MsgParser> find_parser(const std::string& device_id) {
    auto& r = registry();
    std::shared_lock lock(r.parsers_mutex);
    auto it = r.parsers.find(device_id);
    return it == r.parsers.end() ? nullptr : it->second;
}

// ---- hooks ------------------------------------------------------------------

using EegFeedSlot = callbacks::Slot<const std::string&, const EEGData&, size_t>;

EegFeedSlot& eeg_feed() {
    static auto* slot = new EegFeedSlot();
    return *slot;
}

struct BleWriterHolder {
    std::shared_mutex mutex;
    std::shared_ptr<const BleWriter> writer;
};

BleWriterHolder& ble_writer_holder() {
    static auto* holder = new BleWriterHolder();
    return *holder;
}

std::shared_ptr<const BleWriter> ble_writer() {
    auto& h = ble_writer_holder();
    std::shared_lock lock(h.mutex);
    return h.writer;
}

// ---- message listener --------------------------------------------------------

// The names of the parts of a response that the listener reports, in order.
std::string present_parts(const VornaResp& r) {
    std::vector<std::string_view> parts;
    if (r.has_device_info()) parts.push_back("device_info");
    if (r.has_sensor_config()) parts.push_back("sensor_config");
    if (r.has_sensor_data() && r.sensor_data().has_eeg_data()) parts.push_back("eeg");
    if (r.has_sensor_data() && r.sensor_data().has_imu_data()) parts.push_back("imu");
    if (r.has_sensor_data() && r.sensor_data().has_ppg_data()) parts.push_back("ppg");
    if (r.has_software_version()) parts.push_back("sw_version");
    if (r.has_product_id()) parts.push_back("product_id");
    if (r.has_runtime_info()) parts.push_back("runtime_info");
    if (r.has_headset_status()) parts.push_back("headset_status");
    if (r.has_device_event()) parts.push_back("device_event");
    return fmt::format("{}", fmt::join(parts, ", "));
}

// The channel count handed to the engine with an EEG record.
size_t eeg_channel_count(const EEGData& d) {
    if (!d.channel_status.empty()) return d.channel_status.size();
    return d.eeg_voltages.size() % 6 == 0 ? 6 : 1;
}

// The effects of one response, in their fixed order.
void handle_response(const std::string& device_id, DeviceState& state, const VornaResp& resp) {
    const bool has_eeg = resp.has_sensor_data() && resp.sensor_data().has_eeg_data();
    if (has_eeg && log::enabled(log::Level::Debug, HANDLER_TARGET)) {
        const auto& eeg = resp.sensor_data().eeg_data();
        LOG_DEBUG(HANDLER_TARGET, "[{}] mcu_to_app: msgId={}, eeg_seq={}, ts={}ms, voltages={}",
                  state.short_name(device_id), resp.msg_id(), eeg.seq_num(), eeg.timestamp_ms(),
                  eeg.eeg_voltages_size());
    }
    if (!has_eeg && log::enabled(log::Level::Info, HANDLER_TARGET))
        LOG_INFO(HANDLER_TARGET, "[{}] mcu_to_app: msgId={}, fields=[{}]", state.short_name(device_id), resp.msg_id(),
                 present_parts(resp));

    if (resp.has_device_info())
        LOG_DEBUG(HANDLER_TARGET, "Device info for {}: {}", device_id, proto::to_text(resp.device_info()));

    if (resp.has_device_event()) {
        const auto& event = resp.device_event();
        LOG_DEBUG(HANDLER_TARGET, "Device event for {}: {}", device_id, proto::to_text(event));
        callbacks::device_event().invoke(device_id, event.timestamp(), static_cast<uint8_t>(event.type()));
    }

    if (resp.has_ota_resp()) {
        const auto& ota = resp.ota_resp();
        LOG_DEBUG(HANDLER_TARGET, "OTA response for {}: {}", device_id, proto::to_text(ota));
        state.store_ota_response(static_cast<uint32_t>(ota.state()), ota.offset());
    }

    if (!resp.has_sensor_data()) return;
    const auto& sensor = resp.sensor_data();
    if (sensor.has_eeg_data()) {
        const EEGData record = eeg_record_from(sensor.eeg_data());
        state.eeg_loss_stats->record(record.seq_num);
        eeg_feed().invoke(device_id, record, eeg_channel_count(record));
        callbacks::eeg_data().invoke(device_id, record);
    }
    if (sensor.has_imu_data()) {
        const auto& imu = sensor.imu_data();
        if (!imu.acc_data().empty() || !imu.gyro_data().empty()) {
            if (log::enabled(log::Level::Info, HANDLER_TARGET))
                LOG_INFO(HANDLER_TARGET, "IMU data for {}: seq={}, sample_rate={}, acc={}B, gyro={}B",
                         state.short_name(device_id), imu.seq_num(), static_cast<int32_t>(imu.sample_rate()),
                         imu.acc_data().size(), imu.gyro_data().size());
            callbacks::imu_data().invoke(device_id, imu_record_from(imu));
        }
    }
    if (sensor.has_ppg_data()) {
        if (auto record = ppg_record_from(sensor.ppg_data())) callbacks::ppg_data().invoke(device_id, *record);
    }
}

asio::awaitable<void> message_listener(std::string device_id, std::shared_ptr<DeviceState> state,
                                       proto::BroadcastReceiver receiver) {
    using Kind = proto::BroadcastReceive::Kind;
    LOG_DEBUG(TARGET, "Message listener started for device: {}", device_id);
    for (;;) {
        auto received = co_await receiver.receive();
        if (received.kind == Kind::Closed) {
            LOG_DEBUG(TARGET, "Message channel closed for device {} (device removed)", device_id);
            LOG_DEBUG(TARGET, "Message stream ended for device: {}", device_id);
            break;
        }
        if (received.kind == Kind::Lagged) {
            // The channel dropped the oldest messages; the stream goes on.
            LOG_WARN(TARGET, "Message listener for device {} fell behind, {} messages lost", device_id, received.lost);
            continue;
        }
        const auto& item = *received.item;
        if (!item.message.is_response()) continue;
        try {
            handle_response(item.device_id, *state, item.message.resp());
        } catch (const std::exception& e) {
            // A failing native callback must not silence the device for good.
            LOG_ERROR(TARGET, "Message handling failed for device {}: {}", item.device_id, e.what());
        }
    }
    state->listener_running = false;
}

// Removes a command's waiter when the command ends unanswered: timeout, write
// error, closed wait, or cancellation (the frame is then destroyed or unwound
// at its suspension point).
class WaiterGuard {
public:
    WaiterGuard(std::shared_ptr<proto::RequestResponseHandler> handler, std::string device_id, uint32_t msg_id)
        : handler_(std::move(handler)), device_id_(std::move(device_id)), msg_id_(msg_id) {}
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;
    ~WaiterGuard() {
        if (handler_) handler_->remove_waiter(device_id_, msg_id_);
    }
    // The response removed the entry already.
    void answered() { handler_.reset(); }

private:
    std::shared_ptr<proto::RequestResponseHandler> handler_;
    std::string device_id_;
    uint32_t msg_id_;
};

// The last `n` characters (code points) of a UTF-8 text, if it has more than n - 1.
std::string tail_chars(const std::string& s, size_t n) {
    size_t count = 0;
    size_t at = s.size();
    while (at > 0 && count < n) {
        --at;
        if ((static_cast<uint8_t>(s[at]) & 0xC0) != 0x80) ++count;
    }
    return s.substr(at);
}

size_t char_count(const std::string& s) {
    size_t count = 0;
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// The advertised name without its model prefix, else the tail of the id.
std::string short_name_of(const std::optional<std::string>& name, const std::string& device_id) {
    if (name) {
        const std::string& n = *name;
        if (n.size() > 7 && (n.starts_with("LE-KV7R-") || n.starts_with("le-KV7R-"))) return n.substr(8);
        if (n.starts_with("KV7R-")) return n.substr(5);
        return n;
    }
    return char_count(device_id) > 4 ? tail_chars(device_id, 5) : device_id;
}

}  // namespace

// ---- EegLossStats -------------------------------------------------------------

void EegLossStats::record(uint32_t seq_num) {
    if (has_last_seq.load() != 0) {
        const uint32_t step = seq_num - last_seq.load();  // modulo 2^32
        if (step >= 1 && step <= MAX_GAP) total_lost += step - 1;
        // 0 (a repeat), a step backwards (a huge modulo step) or an
        // implausible jump: the stream restarted; nothing is counted lost.
    }
    last_seq = seq_num;
    has_last_seq = 1;
    ++total_received;
}

void EegLossStats::reset() {
    last_seq = 0;
    total_received = 0;
    total_lost = 0;
    has_last_seq = 0;
}

// ---- DeviceState --------------------------------------------------------------

std::optional<std::string> DeviceState::name() const {
    std::shared_lock lock(name_mutex_);
    return name_;
}

void DeviceState::set_name(std::string name) {
    std::unique_lock lock(name_mutex_);
    name_ = std::move(name);
}

std::string DeviceState::short_name(const std::string& device_id) const { return short_name_of(name(), device_id); }

void DeviceState::store_ota_response(uint32_t state, uint32_t offset) {
    std::lock_guard lock(ota_mutex_);
    ota_response_ = {true, state, offset};
}

std::optional<std::pair<uint32_t, uint32_t>> DeviceState::take_ota_response() {
    std::lock_guard lock(ota_mutex_);
    if (!ota_response_.present) return std::nullopt;
    ota_response_.present = false;
    return std::pair{ota_response_.state, ota_response_.offset};
}

// ---- registry -------------------------------------------------------------------

std::shared_ptr<DeviceState> find_device(const std::string& device_id) {
    auto& r = registry();
    std::shared_lock lock(r.devices_mutex);
    auto it = r.devices.find(device_id);
    return it == r.devices.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceState> get_or_create_device(const std::string& device_id) {
    if (auto state = find_device(device_id)) return state;
    auto& r = registry();
    std::lock_guard create(r.create_mutex);
    if (auto state = find_device(device_id)) return state;

    auto state = std::make_shared<DeviceState>();
    auto [sender, receiver] = proto::make_broadcast_channel(rt::executor(), proto::BroadcastHandler::CHANNEL_CAPACITY);
    auto broadcast = std::make_shared<proto::BroadcastHandler>(std::move(sender));
    auto chain = proto::make_handler_chain({state->request_handler, broadcast});
    auto parser = std::make_shared<proto::MsgParser>(device_id, std::move(chain));

    state->parser = parser;
    state->listener_running = true;
    rt::spawn(message_listener(device_id, state, std::move(receiver)));

    {
        std::unique_lock lock(r.devices_mutex);
        r.devices.emplace(device_id, state);
    }
    {
        std::unique_lock lock(r.parsers_mutex);
        r.parsers.insert_or_assign(device_id, std::move(parser));
    }
    LOG_INFO(TARGET, "Created new device state and parser for: {}", device_id);
    return state;
}

std::shared_ptr<proto::RequestResponseHandler> find_request_handler(const std::string& device_id) {
    auto state = find_device(device_id);
    return state ? state->request_handler : nullptr;
}

void receive_data(const std::string& device_id, std::span<const uint8_t> data) {
    auto parser = find_parser(device_id);
    // Missing while another thread is still creating the device: its state
    // already holds the parser.
    if (!parser) parser = get_or_create_device(device_id)->parser;
    parser->feed(data);
}

// ---- names and statistics ---------------------------------------------------------

void set_device_name(const std::string& device_id, const std::string& name) {
    if (name.empty()) return;
    get_or_create_device(device_id)->set_name(name);
}

std::optional<std::string> get_device_name(const std::string& device_id) {
    auto state = find_device(device_id);
    return state ? state->name() : std::nullopt;
}

std::string get_device_short_name(const std::string& device_id) {
    auto state = find_device(device_id);
    return short_name_of(state ? state->name() : std::nullopt, device_id);
}

EegLossStatsSnapshot get_eeg_loss_stats(const std::string& device_id) {
    const auto& stats = *get_or_create_device(device_id)->eeg_loss_stats;
    EegLossStatsSnapshot s{stats.total_received.load(), stats.total_lost.load(), 0.0};
    if (s.total_received != 0)
        s.loss_rate = static_cast<double>(s.total_lost) / static_cast<double>(s.total_received + s.total_lost) * 100.0;
    return s;
}

void reset_eeg_loss_stats(const std::string& device_id) {
    auto state = get_or_create_device(device_id);
    state->eeg_loss_stats->reset();
    LOG_INFO(TARGET, "[{}] EEG loss stats reset", state->short_name(device_id));
}

std::optional<std::pair<uint32_t, uint32_t>> take_ota_response(const std::string& device_id) {
    auto state = find_device(device_id);
    return state ? state->take_ota_response() : std::nullopt;
}

// ---- hooks ------------------------------------------------------------------------

void set_eeg_feed(EegFeed feed) { eeg_feed().set(std::move(feed)); }

void set_ble_writer(BleWriter writer) {
    auto next = writer ? std::make_shared<const BleWriter>(std::move(writer)) : nullptr;
    auto& h = ble_writer_holder();
    std::unique_lock lock(h.mutex);
    h.writer.swap(next);
}

// ---- send path ----------------------------------------------------------------------

asio::awaitable<Result<Unit, std::string>> device_write(std::string device_id, std::vector<uint8_t> frame) {
    if (auto write = callbacks::write().get()) {
        try {
            (*write)(device_id, frame);
        } catch (const std::exception& e) {
            co_return Err{std::string(e.what())};
        }
        co_return Unit{};
    }
    auto writer = ble_writer();
    if (!writer) co_return Err{fmt::format("No BLE transport available for device {}", device_id)};
    // Frames go out as GATT write commands (no response).
    co_return co_await (*writer)(std::move(device_id), std::move(frame), false);
}

asio::awaitable<std::optional<VornaResp>> send_and_wait(std::string device_id, VornaReq request,
                                                        std::chrono::milliseconds timeout) {
    get_or_create_device(device_id);
    auto [msg_id, frame] = proto::commands::build_command(request);
    auto handler = find_request_handler(device_id);
    if (!handler) co_return std::nullopt;

    const auto executor = co_await asio::this_coro::executor;
    auto [channel, sender] = proto::make_response_channel(executor);
    // Registered before the write, so that an answer as fast as the write is not missed.
    handler->register_waiter(device_id, msg_id, std::move(sender));
    WaiterGuard guard(handler, device_id, msg_id);

    auto written = co_await device_write(device_id, std::move(frame));
    if (!written) {
        LOG_ERROR(TARGET, "Failed to send command: {}", written.error());
        co_return std::nullopt;
    }

    // The time limit counts from the end of the write; its expiry is one more
    // message on the channel, so the wait below has a single completion.
    asio::steady_timer timer(executor, timeout);
    timer.async_wait([channel = channel](asio::error_code error) {
        if (!error) channel->try_send(asio::error_code(asio::error::timed_out), nullptr);
    });
    auto [error, response] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    timer.cancel();

    if (!error && response) {
        guard.answered();
        co_return *response;
    }
    if (error == asio::error::timed_out)
        LOG_WARN(TARGET, "⏰ send_and_wait timeout: device_id={}, msg_id={}, timeout={}ms", device_id, msg_id,
                 timeout.count());
    co_return std::nullopt;
}

asio::awaitable<std::optional<VornaResp>> run_command(std::string device_id, VornaReq request) {
    get_or_create_device(device_id);
    co_return co_await send_and_wait(std::move(device_id), std::move(request), COMMAND_TIMEOUT);
}

}  // namespace vorna::model

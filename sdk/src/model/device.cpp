#include "model/device.hpp"

#include "model/callbacks.hpp"
#include "model/commands.hpp"
#include "model/message_listener.hpp"
#include "proto/broadcast_handler.hpp"
#include "proto/frame.hpp"
#include "proto/msg_parser.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace vorna::model {
namespace {

constexpr const char* TARGET = "vorna_sdk::model::device";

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

void EegLossStats::record(uint32_t seq_num, double host_time, double duration_s) {
    const double back_at = link_back_at.load();
    const bool after_link_back = !std::isnan(back_at) && host_time >= back_at;
    if (after_link_back) link_back_at = std::numeric_limits<double>::quiet_NaN();
    if (has_last_seq.load() != 0) {
        const uint32_t step = seq_num - last_seq.load();  // modulo 2^32
        if (step >= 1 && step <= MAX_GAP) {
            if (step > 1) total_lost += step - 1;  // no locked add for the usual next packet
        } else if (after_link_back && duration_s > 0) {
            // The packets that would have arrived between the last one and this one.
            const double missed = std::round((host_time - last_host_time.load()) / duration_s) - 1;
            if (missed > 0) total_lost += static_cast<uint64_t>(missed);
        }
        // Otherwise 0 (a repeat), a step backwards (a huge modulo step) or an
        // implausible jump: the stream restarted; nothing is counted lost.
    }
    // One writer at a time (the listener, or a feeder in its place): plain stores, no fences.
    last_seq.store(seq_num, std::memory_order_relaxed);
    last_host_time.store(host_time, std::memory_order_relaxed);
    has_last_seq.store(1, std::memory_order_relaxed);
    total_received.fetch_add(1, std::memory_order_release);
}

void EegLossStats::link_restored(double host_time) { link_back_at = host_time; }

void EegLossStats::reset() {
    last_seq = 0;
    total_received = 0;
    total_lost = 0;
    has_last_seq = 0;
    link_back_at = std::numeric_limits<double>::quiet_NaN();
}

// ---- DeviceState --------------------------------------------------------------

DeviceState::DeviceState() : request_handler(std::make_shared<proto::RequestResponseHandler>(listener_wants)) {}

std::optional<std::string> DeviceState::name() const {
    std::shared_lock lock(name_mutex_);
    return name_;
}

void DeviceState::set_name(std::string name) {
    std::unique_lock lock(name_mutex_);
    name_ = std::move(name);
}

std::string DeviceState::short_name(const std::string& device_id) const { return short_name_of(name(), device_id); }

uint64_t DeviceState::messages_lost() const { return broadcast->total_lost(); }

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
    auto broadcast = std::make_shared<proto::BroadcastHandler>(
        std::move(sender), [requests = state->request_handler] { return requests->has_waiters(); });
    // The broadcast handler queues a feed's messages at its end; an answer
    // within the feed must not overtake the records before it.
    state->request_handler->set_before_answer([weak = std::weak_ptr(broadcast)] {
        if (auto sender = weak.lock()) sender->send_staged();
    });
    // While the listener waits or naps, a feeder handles the sensor packets
    // whose records nobody takes: no hand-over to another thread, and the
    // records' storage stays warm in its cache.
    broadcast->set_direct({.accepts = feeder_may_handle,
                           .handle = [id = device_id, raw = state.get()](std::vector<proto::BroadcastItem>& items) {
                               handle_on_feeder(id, *raw, items);  // the state owns the handler
                           }});
    auto chain = proto::make_handler_chain({state->request_handler, broadcast});
    auto parser = std::make_shared<proto::MsgParser>(device_id, std::move(chain));

    state->parser = parser;
    state->broadcast = broadcast;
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

namespace {

// Feeds `data` to the device's parser; the frames it completes are stamped
// `host_time`, or the time they complete when it is not given.
void feed(const std::string& device_id, std::span<const uint8_t> data, std::optional<double> host_time, Feeder feeder) {
    auto feed_parser = [&](proto::MsgParser& parser, std::span<const uint8_t> piece) {
        if (host_time)
            parser.feed(piece, *host_time);
        else
            parser.feed(piece);
    };
    if (feeder == Feeder::WaitingCaller && !data.empty()) {
        auto state = get_or_create_device(device_id);
        std::lock_guard one_at_a_time(state->waiting_feed_mutex);
        state->waiting_feed_running = true;
        struct Done {
            std::atomic<bool>& running;
            ~Done() { running = false; }
        } done{state->waiting_feed_running};
        // Slices bound the messages one feed can add: a frame is at least its
        // header and CRC, so a slice makes at most SLICE / 14 messages.
        constexpr size_t SLICE = 2048;
        constexpr size_t MOST_MESSAGES = SLICE / (proto::HEADER_LENGTH + proto::CRC_LENGTH) + 1;
        for (size_t at = 0; at < data.size(); at += SLICE) {
            if (!state->broadcast->has_room(MOST_MESSAGES)) {
                LOG_DEBUG(TARGET, "Listener for device {} is behind: the feeder waits for room", device_id);
                state->broadcast->wait_for_room(MOST_MESSAGES);
            }
            feed_parser(*state->parser, data.subspan(at, std::min(SLICE, data.size() - at)));
        }
        return;
    }
    auto parser = find_parser(device_id);
    // Missing while another thread is still creating the device: its state
    // already holds the parser.
    if (!parser) parser = get_or_create_device(device_id)->parser;
    feed_parser(*parser, data);
}

// The device this thread fed last, or else found: a feeder hands one
// device's bytes over call after call. States are never removed from the
// registry, so the pointer stays valid.
DeviceState* device_fed_last(std::string_view device_id) {
    struct LastFed {
        std::string id;
        DeviceState* state = nullptr;
    };
    thread_local LastFed last;  // one thread-local look-up per call
    LastFed& mine = last;
    if (mine.state != nullptr && mine.id == device_id) return mine.state;
    std::string id(device_id);
    auto state = find_device(id);
    if (!state) return nullptr;
    mine.id = std::move(id);
    mine.state = state.get();
    return mine.state;
}

}  // namespace

void receive_data(const std::string& device_id, std::span<const uint8_t> data, Feeder feeder) {
    feed(device_id, data, std::nullopt, feeder);
}

void receive_data(const std::string& device_id, std::span<const uint8_t> data, double host_time, Feeder feeder) {
    feed(device_id, data, host_time, feeder);
}

bool try_receive_data(std::string_view device_id, std::span<const uint8_t> data) {
    DeviceState* state = device_fed_last(device_id);
    if (!state || data.empty()) return false;
    // A frame is at least its header and CRC.
    const std::size_t most_messages = data.size() / (proto::HEADER_LENGTH + proto::CRC_LENGTH) + 1;
    // Asked under the parser's lock, which every feed holds while it adds
    // messages: the room seen is the room used.
    return state->parser->try_feed(
        data, [&] { return !state->waiting_feed_running.load() && state->broadcast->has_room(most_messages); });
}

void reset_parser(const std::string& device_id) {
    if (auto parser = find_parser(device_id)) parser->reset();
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
    auto state = find_device(device_id);
    if (!state) return {};
    const auto& stats = *state->eeg_loss_stats;
    EegLossStatsSnapshot s{stats.total_received.load(), stats.total_lost.load(), 0.0};
    if (s.total_received != 0)
        s.loss_rate = static_cast<double>(s.total_lost) / static_cast<double>(s.total_received + s.total_lost) * 100.0;
    return s;
}

void reset_eeg_loss_stats(const std::string& device_id) {
    auto state = find_device(device_id);
    if (!state) return;  // nothing counted yet, nothing to reset
    state->eeg_loss_stats->reset();
    LOG_INFO(TARGET, "[{}] EEG loss stats reset", state->short_name(device_id));
}

std::optional<std::pair<uint32_t, uint32_t>> take_ota_response(const std::string& device_id) {
    auto state = find_device(device_id);
    return state ? state->take_ota_response() : std::nullopt;
}

// ---- hooks ------------------------------------------------------------------------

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
    auto device = get_or_create_device(device_id);
    auto [msg_id, frame] = commands::build_command(request);
    auto handler = device->request_handler;

    const auto executor = co_await asio::this_coro::executor;
    auto [channel, sender] = proto::make_response_channel(executor);
    // Registered before the write, so that an answer as fast as the write is not missed.
    handler->register_waiter(device_id, msg_id, std::move(sender));
    WaiterGuard guard(handler, device_id, msg_id);
    // Records already received go to the listener now, not after a nap: they
    // must not trail the answer.
    device->broadcast->flush();

    auto written = co_await device_write(device_id, std::move(frame));
    if (!written) {
        LOG_ERROR(TARGET, "Failed to send command: {}", written.error());
        co_return std::nullopt;
    }

    // An answer as fast as the write is taken at once, without arming a timer
    // or suspending.
    asio::error_code error;
    std::shared_ptr<const VornaResp> response;
    const bool answered_already = channel->try_receive([&](asio::error_code e, std::shared_ptr<const VornaResp> r) {
        error = e;
        response = std::move(r);
    });
    if (!answered_already) {
        // The time limit counts from the end of the write; its expiry is one
        // more message on the channel, so the wait below has a single completion.
        asio::steady_timer timer(executor, timeout);
        timer.async_wait([channel = channel](asio::error_code e) {
            if (!e) channel->try_send(asio::error_code(asio::error::timed_out), nullptr);
        });
        std::tie(error, response) = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        timer.cancel();
    }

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
    auto device = get_or_create_device(device_id);
    const bool configures = request.has_sensor_config();
    auto config = configures ? request.sensor_config() : ::proto::vorna::SensorConfig();
    auto answer = co_await send_and_wait(std::move(device_id), std::move(request), COMMAND_TIMEOUT);
    if (configures && answer && answer->error() == ::proto::vorna::ErrorCode::None)
        device->remember_sensor_config(config);
    co_return answer;
}

void DeviceState::remember_sensor_config(const ::proto::vorna::SensorConfig& config) {
    std::lock_guard lock(sensor_config_mutex_);
    if (config.has_eeg_config()) *sensor_config_.mutable_eeg_config() = config.eeg_config();
    if (config.has_imu_config()) *sensor_config_.mutable_imu_config() = config.imu_config();
    if (config.has_ppg_config()) *sensor_config_.mutable_ppg_config() = config.ppg_config();
}

::proto::vorna::SensorConfig DeviceState::remembered_sensor_config() const {
    std::lock_guard lock(sensor_config_mutex_);
    return sensor_config_;
}

}  // namespace vorna::model

#include "model/message_listener.hpp"

#include "model/callbacks.hpp"
#include "model/delivery.hpp"
#include "model/messages/messages.hpp"
#include "model/stream_clocks.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorna::model {
namespace {

constexpr const char* TARGET = "vorna_sdk::model::device";

// How long a busy stream's messages may wait for the listener: short beside
// the packets' own spacing on the link (several milliseconds).
constexpr auto LISTENER_NAP = std::chrono::microseconds(500);

using proto::VornaResp;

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

// One line per response: the EEG stream at debug level, everything else at info.
void log_received(const std::string& device_id, const DeviceState& state, const VornaResp& resp) {
    const bool has_eeg = resp.has_sensor_data() && resp.sensor_data().has_eeg_data();
    if (has_eeg && VORNA_LOG_ENABLED(log::Level::Debug, messages::TARGET)) {
        const auto& eeg = resp.sensor_data().eeg_data();
        LOG_DEBUG(messages::TARGET, "[{}] mcu_to_app: msgId={}, eeg_seq={}, ts={}ms, voltages={}",
                  state.short_name(device_id), resp.msg_id(), eeg.seq_num(), eeg.timestamp_ms(),
                  eeg.eeg_voltages_size());
    }
    if (!has_eeg && VORNA_LOG_ENABLED(log::Level::Info, messages::TARGET))
        LOG_INFO(messages::TARGET, "[{}] mcu_to_app: msgId={}, fields=[{}]", state.short_name(device_id), resp.msg_id(),
                 present_parts(resp));
}

// The same lines for a sensor packet, which holds nothing but its EEG, IMU or PPG data.
void log_received(const std::string& device_id, const DeviceState& state, const proto::SensorPacket& packet) {
    if (const auto* eeg = std::get_if<proto::EegPacket>(&packet.data)) {
        if (VORNA_LOG_ENABLED(log::Level::Debug, messages::TARGET))
            LOG_DEBUG(messages::TARGET, "[{}] mcu_to_app: msgId={}, eeg_seq={}, ts={}ms, voltages={}",
                      state.short_name(device_id), packet.msg_id, eeg->seq_num, eeg->timestamp_ms,
                      eeg->eeg_voltages.size());
    } else if (VORNA_LOG_ENABLED(log::Level::Info, messages::TARGET)) {
        LOG_INFO(messages::TARGET, "[{}] mcu_to_app: msgId={}, fields=[{}]", state.short_name(device_id), packet.msg_id,
                 std::holds_alternative<proto::ImuPacket>(packet.data) ? "imu" : "ppg");
    }
}

// Handles one message with the callbacks it raises held in `staged`.
void handle_staged(const std::string& device_id, DeviceState& state, delivery::Staging& staged,
                   proto::ProtoMessage&& message) {
    try {
        delivery::Staging::Scope scope(staged);
        handle_message(device_id, state, state.clocks, std::move(message));
    } catch (const std::exception& e) {
        // A failing native callback must not silence the device for good.
        LOG_ERROR(TARGET, "Message handling failed for device {}: {}", device_id, e.what());
    }
}

}  // namespace

void handle_response(const std::string& device_id, DeviceState& state, StreamClocks& clocks, double host_time,
                     const VornaResp& resp) {
    log_received(device_id, state, resp);
    if (resp.has_device_info()) messages::on_device_info(device_id, resp.device_info());
    if (resp.has_device_event()) messages::on_device_event(device_id, resp.device_event());
    if (resp.has_ota_resp()) messages::on_ota(device_id, state, resp.ota_resp());
    if (!resp.has_sensor_data()) return;
    const auto& sensor = resp.sensor_data();
    if (sensor.has_eeg_data())
        messages::on_eeg(device_id, state, clocks, host_time, eeg_record_from(sensor.eeg_data()));
    if (sensor.has_imu_data())
        messages::on_imu(device_id, state, clocks, host_time, imu_record_from(sensor.imu_data()),
                         sensor.imu_data().timestamp_ms());
    if (sensor.has_ppg_data()) messages::on_ppg(device_id, clocks, host_time, ppg_record_from(sensor.ppg_data()));
}

bool listener_wants(const VornaResp& resp) {
    // Every response logs one line at info level at least (EEG at debug, below it).
    return resp.has_device_event() || resp.has_ota_resp() || resp.has_sensor_data() ||
           VORNA_LOG_ENABLED(log::Level::Info, messages::TARGET);
}

void handle_message(const std::string& device_id, DeviceState& state, StreamClocks& clocks,
                    proto::ProtoMessage&& message) {
    const double host_time = message.host_time();
    if (!message.sensor_packet()) {
        handle_response(device_id, state, clocks, host_time, message.resp());
        return;
    }
    log_received(device_id, state, *message.sensor_packet());
    auto packet = std::move(message).take_sensor_packet();
    if (auto* eeg = std::get_if<proto::EegPacket>(&packet->data)) {
        messages::on_eeg(device_id, state, clocks, host_time, eeg_record_from(std::move(*eeg)));
        return;
    }
    if (auto* ppg = std::get_if<proto::PpgPacket>(&packet->data)) {
        messages::on_ppg(device_id, clocks, host_time, ppg_record_from(std::move(*ppg)));
        return;
    }
    auto& imu = std::get<proto::ImuPacket>(packet->data);
    const uint32_t device_ms = imu.timestamp_ms;
    messages::on_imu(device_id, state, clocks, host_time, imu_record_from(std::move(imu)), device_ms);
}

bool feeder_may_handle(const proto::ProtoMessage& message) {
    const auto* packet = message.sensor_packet();
    if (packet == nullptr) return false;
    if (std::holds_alternative<proto::EegPacket>(packet->data))
        return !callbacks::eeg_data().holds_callable() && !messages::eeg_feed_busy();
    if (std::holds_alternative<proto::ImuPacket>(packet->data)) return !callbacks::imu_data().holds_callable();
    return !callbacks::ppg_data().holds_callable();
}

void handle_on_feeder(const std::string& device_id, DeviceState& state, std::vector<proto::BroadcastItem>& items) {
    delivery::Staging staged;
    for (auto& item : items) handle_staged(device_id, state, staged, std::move(item.message));
}

asio::awaitable<void> message_listener(std::string device_id, std::shared_ptr<DeviceState> state,
                                       proto::BroadcastReceiver receiver) {
    using Clock = std::chrono::steady_clock;
    LOG_DEBUG(TARGET, "Message listener started for device: {}", device_id);
    uint64_t lost_unreported = 0;
    Clock::time_point last_loss_report{};
    delivery::Lane* lane = nullptr;  // the device's callbacks, once one was delivered
    for (;;) {
        // Callbacks that fall behind hold the listener back (without blocking
        // its worker); the channel behind it then fills.
        if (!lane) lane = delivery::find_lane(device_id);
        if (lane && lane->queued() >= delivery::Lane::CAPACITY) co_await lane->wait_for_room();
        // What was queued since the last round, in one go; no more than the
        // lane holds, so that the messages held here stay few.
        auto batch = co_await receiver.receive_all(delivery::Lane::CAPACITY);
        if (batch.lost > 0) {
            // The channel dropped the oldest messages; the stream goes on.
            // One line a second at most, with the count since the last one.
            lost_unreported += batch.lost;
            const auto now = Clock::now();
            if (now - last_loss_report >= std::chrono::seconds(1)) {
                LOG_WARN(TARGET, "Message listener for device {} fell behind, {} messages lost", device_id,
                         lost_unreported);
                lost_unreported = 0;
                last_loss_report = now;
            }
        }
        // The callbacks of the whole batch reach the lane in one go; the lane's
        // room is still counted in records, those held here included.
        delivery::Staging staged;
        bool feeders_may_take_over = true;
        for (auto& item : batch.items) {
            // A lane appears when a callback receives its first record: no
            // look-up per message while nothing is staged for one.
            if (!lane && staged.size() > 0) lane = delivery::find_lane(device_id);
            if (lane && lane->queued() + staged.size() >= delivery::Lane::CAPACITY) {
                staged.flush();
                co_await lane->wait_for_room();
            }
            if (!item.message.is_response()) continue;
            feeders_may_take_over = feeders_may_take_over && feeder_may_handle(item.message);
            handle_staged(device_id, *state, staged, std::move(item.message));
        }
        staged.flush();
        if (batch.closed) {
            LOG_DEBUG(TARGET, "Message channel closed for device {} (device removed)", device_id);
            LOG_DEBUG(TARGET, "Message stream ended for device: {}", device_id);
            break;
        }
        // A stream that keeps coming is taken in batches a nap apart rather
        // than with a wake-up per feed; not while a command waits, whose
        // answer must not overtake the records sent before it. Meanwhile a
        // feeder may take over (see handle_on_feeder), the queue included: a
        // stream it may handle is left to it however much is queued, or the
        // listener, once behind a fast feeder, would never nap again.
        if (!batch.items.empty() && !state->request_handler->has_waiters())
            co_await receiver.nap(LISTENER_NAP, feeders_may_take_over);
    }
    state->listener_running = false;
}

}  // namespace vorna::model

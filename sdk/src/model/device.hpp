// The device layer: per-device state keyed by device id, created on first
// use and kept for the life of the process; the entry point for received
// bytes; each device's message listener; and the send path of commands.
#pragma once

#include "model/ota_response_slot.hpp"
#include "model/stream_clocks.hpp"
#include "model/types.hpp"
#include "proto/message.hpp"
#include "proto/request_response_handler.hpp"
#include "utils/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::proto {
class BroadcastHandler;
class MsgParser;
}  // namespace vorna::proto

namespace vorna::model {

// EEG packet counters, kept from the packets' sequence numbers. Atomics read
// one by one: a reset running at the same time may be seen half done.
//
// A link that drops and comes back by itself loses the packets of the gap,
// and the headset usually starts its sequence afresh, so the numbers cannot
// tell how many. The first packet after such a link counts the packets the
// gap's host time would have held at the stream's rate instead.
struct EegLossStats {
    std::atomic<uint64_t> total_received{0};
    std::atomic<uint64_t> total_lost{0};
    std::atomic<uint32_t> last_seq{0};
    std::atomic<uint32_t> has_last_seq{0};
    std::atomic<double> last_host_time{0};
    // Host time the link came back at; NaN when no link came back since the last packet.
    std::atomic<double> link_back_at{std::numeric_limits<double>::quiet_NaN()};

    // A forward jump larger than this is taken for a restart of the stream,
    // not for lost packets (at 8 packets a second, about 20 minutes).
    static constexpr uint32_t MAX_GAP = 10000;

    // Counts one packet that arrived at `host_time` and lasts `duration_s` at
    // its nominal rate (0 when the stream has none). Sequence numbers wrap at
    // 2^32; a forward jump counts the packets skipped as lost; a repeated or
    // older number, or a jump beyond MAX_GAP, restarts the count from that
    // number, without a loss unless a link came back since the last packet.
    void record(uint32_t seq_num, double host_time, double duration_s);
    // The link came back by itself at `host_time`, after a loss the application did not ask for.
    void link_restored(double host_time);
    void reset();
};

struct EegLossStatsSnapshot {
    uint64_t total_received = 0;
    uint64_t total_lost = 0;
    double loss_rate = 0.0;  // percent of packets lost; 0 while nothing was received
};

class DeviceState {
public:
    DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    // Answers taken by a command go on to the message listener only when it wants them.
    const std::shared_ptr<proto::RequestResponseHandler> request_handler;
    const std::shared_ptr<EegLossStats> eeg_loss_stats = std::make_shared<EegLossStats>();
    // The device's parser, also held by the parser registry; set before the
    // state is published.
    std::shared_ptr<proto::MsgParser> parser;
    // The parser's link to the message listener; set before the state is published.
    std::shared_ptr<proto::BroadcastHandler> broadcast;
    // True while the message listener runs.
    std::atomic<bool> listener_running{false};
    // One caller that waits for room feeds at a time, so that the room asked for is the room used.
    std::mutex waiting_feed_mutex;
    // Set while such a caller feeds (between its slices too): a feed that
    // must not wait stays out of its way rather than cut into its bytes.
    std::atomic<bool> waiting_feed_running{false};

    // The sample clocks of the device's records. Used by whoever handles its
    // messages: the listener, or a feeder while the listener idles (never both
    // at once, see BroadcastHandler::set_direct).
    StreamClocks clocks;

    // Messages dropped because the listener fell behind a feeder that cannot wait.
    uint64_t messages_lost() const;

    std::optional<std::string> name() const;
    void set_name(std::string name);
    // The name without its model prefix, or the tail of the id (see get_device_short_name).
    std::string short_name(const std::string& device_id) const;

    // The sensor configurations (EEG, IMU, PPG, each as last acknowledged)
    // that the application set, to give back to the headset after a reconnection.
    void remember_sensor_config(const ::proto::vorna::SensorConfig& config);
    ::proto::vorna::SensorConfig remembered_sensor_config() const;

    void store_ota_response(uint32_t state, uint32_t offset) { ota_response_.store(state, offset); }
    std::optional<std::pair<uint32_t, uint32_t>> take_ota_response() { return ota_response_.take(); }
    // For a task that waits for the next answer.
    OtaResponseSlot& ota_response() { return ota_response_; }

private:
    mutable std::shared_mutex name_mutex_;
    std::optional<std::string> name_;
    OtaResponseSlot ota_response_;
    mutable std::mutex sensor_config_mutex_;
    ::proto::vorna::SensorConfig sensor_config_;
};

// ---- registry -------------------------------------------------------------

// The device's state; the first call for an id creates the state, its parser
// and its message listener.
std::shared_ptr<DeviceState> get_or_create_device(const std::string& device_id);
// Look-ups that never create.
std::shared_ptr<DeviceState> find_device(const std::string& device_id);
std::shared_ptr<proto::RequestResponseHandler> find_request_handler(const std::string& device_id);

// Who hands bytes in, which decides what happens when the device's listener
// falls behind: a BLE notification cannot wait, so the oldest messages are
// dropped and counted; a caller's own thread waits for room, losing nothing.
enum class Feeder { Notification, WaitingCaller };

// Hands received bytes to the device's parser (creating the device if needed).
void receive_data(const std::string& device_id, std::span<const uint8_t> data, Feeder feeder = Feeder::Notification);
// The same, for bytes that arrived at `host_time` (seconds on the clock of
// Python's time.time()): the records of the frames they complete carry it.
void receive_data(const std::string& device_id, std::span<const uint8_t> data, double host_time,
                  Feeder feeder = Feeder::Notification);
// The same for a caller that must not wait (one holding Python's interpreter
// lock): feeds and returns true only when the device exists, no other feed
// runs and its listener has room for whatever the bytes complete; otherwise
// does nothing and returns false. Never drops a message.
bool try_receive_data(std::string_view device_id, std::span<const uint8_t> data);
// Drops the bytes of an unfinished frame, if the device exists.
void reset_parser(const std::string& device_id);

// ---- names and statistics -------------------------------------------------

// An empty name is ignored.
void set_device_name(const std::string& device_id, const std::string& name);
// Does not create the device.
std::optional<std::string> get_device_name(const std::string& device_id);
// "3A5F8" for a device named "KV7R-3A5F8"; the last 5 characters of the id
// when no name is stored.
std::string get_device_short_name(const std::string& device_id);

// Neither creates the device: an unknown id reads all zeros, and its reset does nothing.
EegLossStatsSnapshot get_eeg_loss_stats(const std::string& device_id);
void reset_eeg_loss_stats(const std::string& device_id);

// Reads and clears the latest OTA answer (state, offset) of the device.
std::optional<std::pair<uint32_t, uint32_t>> take_ota_response(const std::string& device_id);

// ---- hooks installed by other layers --------------------------------------

// The algorithm engine's feed: called by the listener with every EEG record
// and its channel count, before the EEG callback. Unset: skipped. `busy`
// says whether the feed does real work now (runs models and calls score
// callbacks): EEG records are then handled on the listener only, never on a
// feeder's thread; while it does not, records skip the feed. Without `busy`
// the feed is taken to be quick and gets every record.
using EegFeed = std::function<void(const std::string& device_id, const EEGData& data, size_t channels)>;
void set_eeg_feed(EegFeed feed, bool (*busy)() = nullptr);

// The BLE write of one frame, used when no write callback is set.
using BleWriter = std::function<asio::awaitable<Result<Unit, std::string>>(
    std::string device_id, std::vector<uint8_t> data, bool with_response)>;
void set_ble_writer(BleWriter writer);

// ---- send path --------------------------------------------------------------

inline constexpr std::chrono::milliseconds COMMAND_TIMEOUT{2000};

// Hands one frame to the transport: the write callback when one is set (the
// write counts as done unless the callback throws, whose text is the error),
// otherwise the BLE writer.
asio::awaitable<Result<Unit, std::string>> device_write(std::string device_id, std::vector<uint8_t> frame);

// Sends a request and waits up to `timeout` after the write for the response
// with its msg_id. Nothing on a write error, a timeout, a closed wait or
// cancellation; the waiter is removed on every path but the answered one.
asio::awaitable<std::optional<proto::VornaResp>> send_and_wait(std::string device_id, proto::VornaReq request,
                                                               std::chrono::milliseconds timeout);

// A device command: send_and_wait with the 2000 ms limit. An acknowledged
// sensor configuration is remembered by the device.
asio::awaitable<std::optional<proto::VornaResp>> run_command(std::string device_id, proto::VornaReq request);

}  // namespace vorna::model

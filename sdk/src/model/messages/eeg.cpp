// An EEG packet: the record the EEG callback receives, the loss statistics
// and the algorithm engine's feed.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "model/stream_clocks.hpp"
#include "model/types.hpp"
#include "proto/sample_storage.hpp"

#include <atomic>

namespace vorna::model {
namespace {

using EegFeedSlot = callbacks::Slot<const std::string&, const EEGData&, size_t>;

// Allocated on first use and never deleted, so callers during static teardown still find the slot.
EegFeedSlot& eeg_feed() {
    static auto* slot = new EegFeedSlot();
    return *slot;
}

// Null means no check: feed_wanted then always feeds, and eeg_feed_busy reports not busy.
std::atomic<bool (*)()> feed_busy_check{nullptr};  // see set_eeg_feed

}  // namespace

// Uses the status list's length when present. Otherwise, 24 voltages give 6 channels and 25 give
// 1; no voltages also gives 6, so sample_count is 0.
size_t eeg_channel_count(const EEGData& d) {
    if (!d.channel_status.empty()) return d.channel_status.size();
    return d.eeg_voltages.size() % 6 == 0 ? 6 : 1;
}

// Example: 4 channel statuses and 40 voltages give 10 samples.
size_t sample_count(const EEGData& d) { return d.eeg_voltages.size() / eeg_channel_count(d); }

// Copies from the protobuf message, which stays intact.
EEGData eeg_record_from(const ::proto::vorna::EegData& packet) {
    EEGData d;
    d.seq_num = packet.seq_num();
    d.timestamp_ms = packet.timestamp_ms();
    d.sample_rate_hz = static_cast<uint32_t>(packet.sample_rate_hz());
    d.channel_status.reserve(static_cast<size_t>(packet.channel_status_size()));
    for (const auto& status : packet.channel_status())
        d.channel_status.push_back({status.leadoff(), status.impedance()});
    d.filter = packet.filter();
    d.eeg_voltages.assign(packet.eeg_voltages().begin(), packet.eeg_voltages().end());
    return d;
}

// Moves the vectors out of the hand-decoded packet, leaving its vectors moved-from.
EEGData eeg_record_from(proto::EegPacket&& packet) {
    EEGData d;
    d.seq_num = packet.seq_num;
    d.timestamp_ms = packet.timestamp_ms;
    d.sample_rate_hz = static_cast<uint32_t>(packet.sample_rate_hz);
    d.channel_status = std::move(packet.channel_status);
    d.filter = packet.filter;
    d.eeg_voltages = std::move(packet.eeg_voltages);
    return d;
}

// Stores the busy check before installing the feed.
void set_eeg_feed(EegFeed feed, bool (*busy)()) {
    feed_busy_check = busy;
    eeg_feed().set(std::move(feed));
}

// Differs from feed_wanted only when no check is set: not busy here, yet still wanted there.
bool messages::eeg_feed_busy() {
    auto* busy = feed_busy_check.load(std::memory_order_relaxed);
    return busy != nullptr && busy();
}

namespace {

// Whether records go to the feed: not while it says it does nothing.
bool feed_wanted() {
    auto* busy = feed_busy_check.load(std::memory_order_relaxed);
    return busy == nullptr || busy();
}

}  // namespace

void messages::on_eeg(const std::string& device_id, DeviceState& state, StreamClocks& clocks, double host_time,
                      EEGData record) {
    // Timed before the loss statistics, which read the record's sample rate and sample count.
    clocks.time(record, host_time);
    // A zero rate gives a duration of 0 instead of a division by zero; 250 samples at 250 Hz give
    // 1.0 s.
    const double duration_s = record.sample_rate_hz > 0 ? double(sample_count(record)) / record.sample_rate_hz : 0.0;
    state.eeg_loss_stats->record(record.seq_num, host_time, duration_s);
    // Both callables are read once per listener batch, not per record.
    if (feed_wanted()) eeg_feed().use([&](const auto& feed) { feed(device_id, record, eeg_channel_count(record)); });
    // The feed sees the record before the callback takes it by move. use returns true when a
    // callback took the record.
    if (callbacks::eeg_data().use([&](const auto& callback) { callback(device_id, std::move(record)); })) return;
    // With no callback taking the record, its buffers go back to sample storage for reuse.
    proto::sample_storage::give_back(std::move(record.eeg_voltages));
    proto::sample_storage::give_back(std::move(record.channel_status));
}

}  // namespace vorna::model

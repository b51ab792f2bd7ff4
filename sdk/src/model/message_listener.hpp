// Each device's message listener: a task that takes the device's decoded
// messages from its broadcast channel and turns every response into its
// effects (log lines, records for the callbacks, the OTA slot, the engine).
#pragma once

#include "model/device.hpp"
#include "proto/broadcast_handler.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vorna::model {

// Runs until the channel closes, then clears state->listener_running.
asio::awaitable<void> message_listener(std::string device_id, std::shared_ptr<DeviceState> state,
                                       proto::BroadcastReceiver receiver);

class StreamClocks;

// Handles messages on a feeder's thread in the listener's place while the
// listener waits or naps (see BroadcastHandler::set_direct): what it left
// queued, then the feed's own. True when it did; false, having done nothing,
// when they must go to the listener (any message but a sensor packet, EEG
// while the engine's feed is busy, a lane without room for them).
bool handle_on_feeder(const std::string& device_id, DeviceState& state, std::vector<proto::BroadcastItem>& items);

// The effects of one response, in their fixed order: the summary line, device
// info, device event, OTA answer, then EEG, IMU and PPG data (model/messages/),
// whose records `clocks` times from `host_time`, when the response arrived.
void handle_response(const std::string& device_id, DeviceState& state, StreamClocks& clocks, double host_time,
                     const proto::VornaResp& resp);
// Whether handle_response would do anything with `resp` at the current log
// levels. An answer that a command took and that the listener would neither
// log nor act on need not be queued to it (nor wake it).
bool listener_wants(const proto::VornaResp& resp);
// The same for any message the listener takes; a hand-decoded sensor packet
// gives its samples to its record.
void handle_message(const std::string& device_id, DeviceState& state, StreamClocks& clocks,
                    proto::ProtoMessage&& message);

}  // namespace vorna::model

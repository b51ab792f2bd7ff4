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

// Whether a feeder may handle `message` in the listener's place (see
// BroadcastHandler::set_direct): a sensor packet whose record nobody takes,
// so that its effects are quick and never wait (the record built, timed and
// counted). Records for a callback stay with the listener, which hands them
// to the lane in batches (a feeder's would reach it a feed at a time), as do
// events, answers and EEG while the engine's feed runs models and score
// callbacks.
bool feeder_may_handle(const proto::ProtoMessage& message);
// Handles, on a feeder's thread in the listener's place while the listener
// waits or naps, messages feeder_may_handle accepts: what the listener left
// queued, then the feed's own. (Records of a callback set meanwhile go to its
// lane, which never refuses them; the next feed leaves them to the listener.)
void handle_on_feeder(const std::string& device_id, DeviceState& state, std::vector<proto::BroadcastItem>& items);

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

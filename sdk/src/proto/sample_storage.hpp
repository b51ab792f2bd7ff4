// Reused storage for the samples of decoded packets (EEG voltages and
// channel statuses, IMU bytes). Samples are allocated on the parsing thread but freed on another
// (the listener's, or whichever drops the record), so each packet would take
// the shared heap's lock, and EEG voltages outgrow the allocator's per-thread
// cache besides. Records hand their storage back when they are done with it,
// and the decoder takes it.
#pragma once

#include "proto/sensor_packet.hpp"

#include <string>
#include <vector>

namespace vorna::proto::sample_storage {

// Empty, with the capacity of storage handed back earlier if any is kept.
std::vector<float> take_floats();
std::string take_bytes();
std::vector<ChannelStatusValue> take_statuses();
// Keeps `storage` for a later take (up to a bounded total; the rest is freed).
void give_back(std::vector<float>&& storage);
void give_back(std::string&& storage);
void give_back(std::vector<ChannelStatusValue>&& storage);

}  // namespace vorna::proto::sample_storage

// A mock headset that streams. Once started for a device id it answers the
// SDK's commands as the responder does and, when the application switches
// its sensors on with the ordinary configuration commands, sends EEG, IMU
// and PPG packets at their rates, plus a power-on event and battery levels,
// through the device's receive path in notification-sized pieces. Pacing is
// real time (asio timers on the runtime), or faster with `speed`; packet loss
// and a headset clock that runs fast or slow can be switched on for tests.
// Faster than real time, the records' host times follow the headset's pace
// from its start (as the same run in real time would have them), not the wall
// clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorna::testing {

struct MockHeadsetOptions {
    double speed = 1.0;            // headset seconds per host second
    double loss = 0.0;             // probability that a data packet is lost on the link (its sequence number is spent)
    double drift_ppm = 0.0;        // how much faster than the host's the headset's clock runs, in parts per million
    std::optional<uint64_t> seed;  // of the loss draws; random when absent
};

// The options' problem, if any, as a user-facing text.
std::optional<std::string> check_options(const MockHeadsetOptions& options);

// Starts a headset for `device_id` (replacing a running one, which stops) and
// puts the headsets' write handler into the write slot: writes for a running
// headset configure it and are answered, writes for any other id are answered
// as by the responder. Returns the options' problem instead when they are bad.
std::optional<std::string> start_mock_headset(const std::string& device_id, const MockHeadsetOptions& options);

// Stops the headset's streams; false when none runs for the id. The write
// slot is left as it is.
bool stop_mock_headset(const std::string& device_id);

// Packets the headset has sent and lost (on purpose) so far, over all streams.
struct MockHeadsetCounts {
    uint64_t sent = 0;
    uint64_t lost = 0;
};
std::optional<MockHeadsetCounts> mock_headset_counts(const std::string& device_id);

}  // namespace vorna::testing

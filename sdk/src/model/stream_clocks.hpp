// The host times of one device's sensor records: a sample clock per stream,
// fed with the stream's packets in arrival order.
//
// What the clocks count as a sample:
//  - EEG: one sample of every channel, at the packet's sample_rate_hz; the
//    packet's timestamp_ms is the headset's clock.
//  - IMU: one accelerometer and gyroscope sample, at sample_rate Hz (the rate
//    codes 0 "none" and 1 "off" give no rate); the packet's timestamp_ms
//    (which the record leaves out) is the headset's clock.
//  - PPG: raw samples have no rate of their own, and a report may carry none,
//    so the clock counts reports at the report rate (1, 5 or 25 Hz); the raw
//    samples of a report share the time since the previous report evenly,
//    the last one taken at the report's time.
// A record whose stream gives no rate, or that has no samples, gets its
// arrival time and NaN sample times.
#pragma once

#include "model/sample_clock.hpp"
#include "model/types.hpp"

#include <cstdint>

namespace vorna::model {

// Owned by the device's message listener and used from it alone.
class StreamClocks {
public:
    // Each sets record.host_times from `host_time`, when the packet's frame arrived.
    void time(EEGData& record, double host_time);
    void time(IMUData& record, double host_time, uint32_t device_ms);
    void time(PPGData& record, double host_time);

private:
    SampleClock eeg_;
    SampleClock imu_;
    SampleClock ppg_;
};

}  // namespace vorna::model

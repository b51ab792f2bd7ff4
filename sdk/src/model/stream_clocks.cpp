#include "model/stream_clocks.hpp"

namespace vorna::model {
namespace {

// Host times of `samples` samples from the clock's answer for their packet;
// NaN sample times when it has none (no samples, or no rate).
HostTimes timed(SampleClock& clock, double host_time, uint32_t seq_num, std::optional<uint32_t> device_ms,
                size_t samples, double rate_hz) {
    HostTimes times;
    times.arrival = host_time;
    auto fitted = clock.on_packet({host_time, seq_num, device_ms, static_cast<uint32_t>(samples), rate_hz});
    if (fitted) {
        times.first_sample = fitted->first;
        times.sample_interval = fitted->interval;
    }
    return times;
}

double imu_rate_hz(uint32_t code) { return code > 1 ? code : 0; }

double ppg_report_rate_hz(uint32_t code) {
    switch (code) {
    case 2: return 1;
    case 3: return 5;
    case 4: return 25;
    default: return 0;  // none, off, or a code this SDK does not know
    }
}

}  // namespace

void StreamClocks::time(EEGData& record, double host_time) {
    record.host_times =
        timed(eeg_, host_time, record.seq_num, record.timestamp_ms, sample_count(record), record.sample_rate_hz);
}

void StreamClocks::time(IMUData& record, double host_time, uint32_t device_ms) {
    record.host_times =
        timed(imu_, host_time, record.seq_num, device_ms, sample_count(record), imu_rate_hz(record.sample_rate));
}

void StreamClocks::time(PPGData& record, double host_time) {
    HostTimes report =
        timed(ppg_, host_time, record.seq_num, record.timestamp_ms, 1, ppg_report_rate_hz(record.report_rate));
    const size_t n = sample_count(record);
    if (n == 0) {
        report.first_sample = report.sample_interval = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The report's time is its last sample's; the samples fill the report period.
        report.sample_interval /= double(n);
        report.first_sample -= double(n - 1) * report.sample_interval;
    }
    record.host_times = report;
}

}  // namespace vorna::model

// The SDK's sensor records, built from the decoded packets.
#pragma once

#include "proto/sensor_packet.hpp"
#include "vorna.pb.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorna::model {

// When a record reached the host and when its samples were taken, in seconds
// on the host's clock (that of Python's time.time()). Sample k was taken at
// first_sample + k * sample_interval (see model/stream_clocks.hpp); both are
// NaN when the stream gives no rate to time samples by.
struct HostTimes {
    double arrival = 0;  // when the record's last byte arrived
    double first_sample = std::numeric_limits<double>::quiet_NaN();
    double sample_interval = std::numeric_limits<double>::quiet_NaN();
};

// leadoff, and impedance in ohms; the packet's own type, so that a record
// takes the packet's statuses without a copy.
using ChannelStatus = proto::ChannelStatusValue;

struct EEGData {
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    uint32_t sample_rate_hz = 0;
    std::vector<ChannelStatus> channel_status;  // channel 0 first; may be empty
    uint32_t filter = 0;
    std::vector<float> eeg_voltages;  // microvolts, sample-major
    HostTimes host_times;
};

struct IMUData {
    uint32_t seq_num = 0;
    uint32_t sample_rate = 0;
    std::string acc_data;   // 6 bytes a sample: x, y, z as int16 little-endian
    std::string gyro_data;  // same layout
    float acc_scale = 0.0f;
    float gyro_scale = 0.0f;
    HostTimes host_times;
};

struct IMUSample {
    double x = 0, y = 0, z = 0;
};

struct PPGData {
    std::vector<int32_t> raw_data;  // Green1, Green2, IR, Red per sample, oldest first
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    uint32_t heart_rate = 0;
    uint32_t hr_confidence = 0;
    uint32_t hrv = 0;
    uint32_t hrv_confidence = 0;
    uint32_t spo2 = 0;
    uint32_t spo2_confidence = 0;
    uint32_t mode = 0;
    uint32_t report_rate = 0;
    bool skin_contact = false;
    HostTimes host_times;
};

// Built where each message is handled: model/messages/{eeg,imu,ppg}.cpp.
// A hand-decoded packet gives its samples to the record.
EEGData eeg_record_from(const ::proto::vorna::EegData& packet);
EEGData eeg_record_from(proto::EegPacket&& packet);
IMUData imu_record_from(const ::proto::vorna::ImuData& packet);
IMUData imu_record_from(proto::ImuPacket&& packet);
// A packet without a report yields no record.
std::optional<PPGData> ppg_record_from(const ::proto::vorna::PpgData& packet);
std::optional<PPGData> ppg_record_from(proto::PpgPacket&& packet);

std::vector<IMUSample> acc_samples(const IMUData& data);
std::vector<IMUSample> gyro_samples(const IMUData& data);

// Channels and samples of a record, as its arrays show them.
// EEG: the statuses' count when the packet carries statuses, else 6 when the
// voltages divide by 6, else 1 (the count the engine is fed with); voltages
// left over after the last whole sample belong to no sample.
size_t eeg_channel_count(const EEGData& data);
size_t sample_count(const EEGData& data);
// IMU: the longer of the accelerometer's and the gyroscope's runs of whole samples.
size_t sample_count(const IMUData& data);
// PPG: one sample per four raw values.
size_t sample_count(const PPGData& data);

// IMU samples as float32 rows: x, y, z scaled (computed in double precision, as
// acc_samples and gyro_samples, then rounded). `imu_rows` puts the
// accelerometer's three values and the gyroscope's three side by side,
// sample_count rows; a sensor with fewer samples fills its place with NaN.
std::vector<float> acc_rows(const IMUData& data);
std::vector<float> gyro_rows(const IMUData& data);
std::vector<float> imu_rows(const IMUData& data);

}  // namespace vorna::model

namespace vorna::model {

// A peripheral seen while scanning.
struct ScanResult {
    std::string id;
    std::string name;  // "N/A" when none is advertised
    int16_t rssi = 0;  // 0 when unknown
    std::vector<std::string> service_uuids;
};

struct BLEDeviceInfo {
    std::string manufacturer, model, serial, hardware, firmware;
};

struct KeyConfig {
    uint32_t single_tap = 0;
    uint32_t double_tap = 0;
    uint32_t triple_tap = 0;
    uint32_t long_press = 0;

    bool operator==(const KeyConfig&) const = default;
};

}  // namespace vorna::model

// The SDK's sensor records, built from the decoded packets.
#pragma once

#include "vorna.pb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna::model {

struct ChannelStatus {
    bool leadoff = false;
    float impedance = 0.0f;  // ohms
};

struct EEGData {
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    uint32_t sample_rate_hz = 0;
    std::vector<ChannelStatus> channel_status;  // channel 0 first; may be empty
    uint32_t filter = 0;
    std::vector<float> eeg_voltages;  // microvolts, sample-major
};

struct IMUData {
    uint32_t seq_num = 0;
    uint32_t sample_rate = 0;
    std::string acc_data;   // 6 bytes a sample: x, y, z as int16 little-endian
    std::string gyro_data;  // same layout
    float acc_scale = 0.0f;
    float gyro_scale = 0.0f;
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
};

// Built where each message is handled: model/messages/{eeg,imu,ppg}.cpp.
EEGData eeg_record_from(const ::proto::vorna::EegData& packet);
IMUData imu_record_from(const ::proto::vorna::ImuData& packet);
// A packet without a report yields no record.
std::optional<PPGData> ppg_record_from(const ::proto::vorna::PpgData& packet);

std::vector<IMUSample> acc_samples(const IMUData& data);
std::vector<IMUSample> gyro_samples(const IMUData& data);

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

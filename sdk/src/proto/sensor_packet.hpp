// The stream packets (EEG, IMU and PPG sensor data), decoded by hand: a headset
// sends dozens of them a second and each would otherwise cost the validating
// pass, libprotobuf's generic parser and a handful of allocations. Only the
// plain shape the firmware writes is taken: a response holding msg_id, error
// and sensor_data with exactly one of eeg_data, imu_data or ppg_data, every
// field with its declared wire type, no unknown field and no message field
// given twice (libprotobuf would merge them). Anything else is left to the
// general decoder (decode.hpp), which also words every error.
#pragma once

#include "vorna.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorna::proto {

struct ChannelStatusValue {
    bool leadoff = false;
    float impedance = 0.0f;
};

struct EegPacket {
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    int32_t sample_rate_hz = 0;
    std::vector<ChannelStatusValue> channel_status;
    uint32_t filter = 0;
    std::vector<float> eeg_voltages;
};

struct ImuPacket {
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    int32_t sample_rate = 0;
    std::string acc_data;
    std::string gyro_data;
    float acc_scale = 0.0f;
    float gyro_scale = 0.0f;
};

struct PpgRawValue {
    int32_t green1 = 0;
    int32_t green2 = 0;
    int32_t ir = 0;
    int32_t red = 0;
};

// A result of the PPG report (heart rate, SpO2); absent unless sent.
struct PpgResultValue {
    uint32_t value = 0;
    uint32_t confidence = 0;
};

struct PpgHrvValue {
    std::vector<uint32_t> rr_intervals;
    uint32_t confidence = 0;
};

struct PpgReportValue {
    int32_t contact = 0;
    std::vector<PpgRawValue> raw;
    std::optional<PpgResultValue> hr;
    std::optional<PpgHrvValue> hrv;
    std::optional<PpgResultValue> spo2;
};

struct PpgPacket {
    uint32_t seq_num = 0;
    uint32_t timestamp_ms = 0;
    int32_t report_rate = 0;
    uint32_t mode = 0;
    std::optional<PpgReportValue> report;
};

struct SensorPacket {
    uint32_t msg_id = 0;
    int32_t error = 0;
    std::variant<EegPacket, ImuPacket, PpgPacket> data;

    // The same content as the schema's message.
    ::proto::vorna::VornaResp to_resp() const;
};

// The packet, or nothing when `payload` is not a sensor packet of the plain
// shape (including when it is malformed): the general decoder then decides.
std::optional<SensorPacket> decode_sensor_packet(std::span<const uint8_t> payload);

}  // namespace vorna::proto

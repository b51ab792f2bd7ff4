/*
 * Builds the SDK's EEG, IMU and PPG records from generated protobuf messages and turns an IMU
 * record's packed bytes into scaled samples. Records come back with default host_times, which
 * StreamClocks fills in later. The IMU decoding reads little-endian int16 triples and scales them
 * per sensor.
 */
#include "model/types.hpp"

namespace vorna::model {
namespace {

// Each full six bytes make one sample; leftover bytes are dropped, so 14 bytes give two samples.
std::vector<IMUSample> samples(const std::string& bytes, float scale) {
    std::vector<IMUSample> out;
    out.reserve(bytes.size() / 6);
    const double s = scale;
    auto count = [&](size_t at) {
        // Bytes go through uint8_t so that a signed char does not sign-extend; the assembled 16
        // bits are then read as signed, so 0xFF 0xFF gives -1, which a scale of 0.5 turns into
        // -0.5.
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[at])) |
                                    static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
    };
    for (size_t at = 0; at + 6 <= bytes.size(); at += 6) out.push_back({count(at) * s, count(at + 2) * s, count(at + 4) * s});
    return out;
}

}  // namespace

EEGData eeg_record_from(const ::proto::vorna::EegData& packet) {
    EEGData d;
    d.seq_num = packet.seq_num();
    d.timestamp_ms = packet.timestamp_ms();
    d.sample_rate_hz = static_cast<uint32_t>(packet.sample_rate_hz());
    d.channel_status.reserve(static_cast<size_t>(packet.channel_status_size()));
    // Statuses keep packet order, and the channel count is taken from them when any are present.
    for (const auto& status : packet.channel_status()) d.channel_status.push_back({status.leadoff(), status.impedance()});
    d.filter = packet.filter();
    d.eeg_voltages.assign(packet.eeg_voltages().begin(), packet.eeg_voltages().end());
    return d;
}

IMUData imu_record_from(const ::proto::vorna::ImuData& packet) {
    // Fields are filled in declaration order; host_times stays at arrival 0 with NaN sample times.
    return IMUData{packet.seq_num(),  static_cast<uint32_t>(packet.sample_rate()),
                   packet.acc_data(), packet.gyro_data(),
                   packet.acc_scale(), packet.gyro_scale()};
}

std::optional<PPGData> ppg_record_from(const ::proto::vorna::PpgData& packet) {
    if (!packet.has_report()) return std::nullopt;
    const auto& report = packet.report();
    PPGData d;
    d.seq_num = packet.seq_num();
    d.timestamp_ms = packet.timestamp_ms();
    d.mode = packet.mode();
    d.report_rate = static_cast<uint32_t>(packet.report_rate());
    if (report.has_hr()) {
        d.heart_rate = report.hr().hr() / 10;
        d.hr_confidence = report.hr().confidence();
    }
    if (report.has_hrv()) {
        d.hrv = report.hrv().rr_intervals_size() > 0 ? report.hrv().rr_intervals(0) : 0;
        d.hrv_confidence = report.hrv().confidence();
    }
    if (report.has_spo2()) {
        d.spo2 = report.spo2().spo2();
        d.spo2_confidence = report.spo2().confidence();
    }
    // Any status other than ContactOn counts as no skin contact.
    d.skin_contact = report.contact() == ::proto::vorna::ContactStatus::ContactOn;
    d.raw_data.reserve(static_cast<size_t>(report.raw_size()) * 4);
    for (const auto& raw : report.raw()) {
        d.raw_data.push_back(raw.green1());
        d.raw_data.push_back(raw.green2());
        d.raw_data.push_back(raw.ir());
        d.raw_data.push_back(raw.red());
    }
    return d;
}

std::vector<IMUSample> acc_samples(const IMUData& data) { return samples(data.acc_data, data.acc_scale); }
std::vector<IMUSample> gyro_samples(const IMUData& data) { return samples(data.gyro_data, data.gyro_scale); }

}  // namespace vorna::model

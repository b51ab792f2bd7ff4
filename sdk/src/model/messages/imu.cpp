// An IMU packet: the record the IMU callback receives, and its samples scaled.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "model/types.hpp"
#include "utils/log.hpp"

namespace vorna::model {
namespace {

std::vector<IMUSample> samples(const std::string& bytes, float scale) {
    std::vector<IMUSample> out;
    out.reserve(bytes.size() / 6);
    const double s = scale;
    auto count = [&](size_t at) {
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[at])) |
                                    static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
    };
    for (size_t at = 0; at + 6 <= bytes.size(); at += 6)
        out.push_back({count(at) * s, count(at + 2) * s, count(at + 4) * s});
    return out;
}

}  // namespace

IMUData imu_record_from(const ::proto::vorna::ImuData& packet) {
    return IMUData{packet.seq_num(),   static_cast<uint32_t>(packet.sample_rate()),
                   packet.acc_data(),  packet.gyro_data(),
                   packet.acc_scale(), packet.gyro_scale()};
}

std::vector<IMUSample> acc_samples(const IMUData& data) { return samples(data.acc_data, data.acc_scale); }
std::vector<IMUSample> gyro_samples(const IMUData& data) { return samples(data.gyro_data, data.gyro_scale); }

void messages::on_imu(const std::string& device_id, const DeviceState& state, const ::proto::vorna::ImuData& imu) {
    if (imu.acc_data().empty() && imu.gyro_data().empty()) return;
    if (log::enabled(log::Level::Info, TARGET))
        LOG_INFO(TARGET, "IMU data for {}: seq={}, sample_rate={}, acc={}B, gyro={}B", state.short_name(device_id),
                 imu.seq_num(), static_cast<int32_t>(imu.sample_rate()), imu.acc_data().size(), imu.gyro_data().size());
    callbacks::imu_data().invoke(device_id, imu_record_from(imu));
}

}  // namespace vorna::model

// An IMU packet: the record the IMU callback receives, and its samples scaled.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "model/stream_clocks.hpp"
#include "model/types.hpp"
#include "proto/sample_storage.hpp"
#include "utils/log.hpp"

#include <algorithm>
#include <limits>

namespace vorna::model {
namespace {

// The signed 16-bit little-endian count at `at`.
int16_t count_at(const std::string& bytes, size_t at) {
    // Bytes 0x34, 0x12 read as 0x1234; 0xFF, 0xFF read as -1, because the uint16 is cast to int16.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[at])) |
                                static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
}

// Each sample is six bytes, x, y and z counts. A trailing partial sample is dropped, so 14 bytes
// give 2 samples.
std::vector<IMUSample> samples(const std::string& bytes, float scale) {
    std::vector<IMUSample> out;
    out.reserve(bytes.size() / 6);
    // The scale is widened once so that each count is multiplied in double before the sample is
    // built.
    const double s = scale;
    for (size_t at = 0; at + 6 <= bytes.size(); at += 6)
        out.push_back({count_at(bytes, at) * s, count_at(bytes, at + 2) * s, count_at(bytes, at + 4) * s});
    return out;
}

// Writes the scaled samples of `bytes` into `out`, `stride` floats from one
// sample's x to the next one's.
void write_rows(const std::string& bytes, float scale, float* out, size_t stride) {
    // `out` advances by stride per sample, so stride 3 packs rows and stride 6 interleaves two
    // streams.
    const double s = scale;
    for (size_t at = 0; at + 6 <= bytes.size(); at += 6, out += stride)
        for (size_t axis = 0; axis < 3; ++axis) out[axis] = static_cast<float>(count_at(bytes, at + 2 * axis) * s);
}

}  // namespace

// Copies the raw bytes; scaling happens only when samples or rows are asked for.
IMUData imu_record_from(const ::proto::vorna::ImuData& packet) {
    IMUData record;
    record.seq_num = packet.seq_num();
    record.sample_rate = static_cast<uint32_t>(packet.sample_rate());
    record.acc_data = packet.acc_data();
    record.gyro_data = packet.gyro_data();
    record.acc_scale = packet.acc_scale();
    record.gyro_scale = packet.gyro_scale();
    return record;
}

// Moves the byte strings out of the packet instead of copying them.
IMUData imu_record_from(proto::ImuPacket&& packet) {
    IMUData record;
    record.seq_num = packet.seq_num;
    record.sample_rate = static_cast<uint32_t>(packet.sample_rate);
    record.acc_data = std::move(packet.acc_data);
    record.gyro_data = std::move(packet.gyro_data);
    record.acc_scale = packet.acc_scale;
    record.gyro_scale = packet.gyro_scale;
    return record;
}

std::vector<IMUSample> acc_samples(const IMUData& data) { return samples(data.acc_data, data.acc_scale); }
std::vector<IMUSample> gyro_samples(const IMUData& data) { return samples(data.gyro_data, data.gyro_scale); }

// The longer stream sets the count, so a record with only accelerometer bytes still counts its
// samples.
size_t sample_count(const IMUData& data) { return std::max(data.acc_data.size(), data.gyro_data.size()) / 6; }

std::vector<float> acc_rows(const IMUData& data) {
    // Three floats per whole sample: 18 bytes give 9 floats.
    std::vector<float> out(data.acc_data.size() / 6 * 3);
    write_rows(data.acc_data, data.acc_scale, out.data(), 3);
    return out;
}

std::vector<float> gyro_rows(const IMUData& data) {
    std::vector<float> out(data.gyro_data.size() / 6 * 3);
    write_rows(data.gyro_data, data.gyro_scale, out.data(), 3);
    return out;
}

std::vector<float> imu_rows(const IMUData& data) {
    // Six floats per sample, accelerometer then gyroscope. NaN fills the gaps of a shorter stream:
    // 12 accelerometer bytes and 6 gyroscope bytes give 12 floats, with the second row's gyroscope
    // columns NaN.
    std::vector<float> out(sample_count(data) * 6, std::numeric_limits<float>::quiet_NaN());
    write_rows(data.acc_data, data.acc_scale, out.data(), 6);
    write_rows(data.gyro_data, data.gyro_scale, out.data() + 3, 6);
    return out;
}

void messages::on_imu(const std::string& device_id, const DeviceState& state, StreamClocks& clocks, double host_time,
                      IMUData record, uint32_t device_ms) {
    // A record with no bytes in either stream is neither logged, timed nor delivered.
    if (record.acc_data.empty() && record.gyro_data.empty()) return;
    if (VORNA_LOG_ENABLED(log::Level::Info, TARGET))
        LOG_INFO(TARGET, "IMU data for {}: seq={}, sample_rate={}, acc={}B, gyro={}B", state.short_name(device_id),
                 record.seq_num, static_cast<int32_t>(record.sample_rate), record.acc_data.size(),
                 record.gyro_data.size());
    // The packet's headset time is not part of the record, but it times the samples.
    clocks.time(record, host_time, device_ms);
    // When no callback took the record, both byte buffers return to sample storage.
    if (callbacks::imu_data().use([&](const auto& callback) { callback(device_id, std::move(record)); })) return;
    proto::sample_storage::give_back(std::move(record.acc_data));
    proto::sample_storage::give_back(std::move(record.gyro_data));
}

}  // namespace vorna::model

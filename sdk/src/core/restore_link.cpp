/*
 * Re-applies a headset's remembered sensor configuration after its link returns. It first tells
 * the EEG loss statistics that the link is restored, then splits the remembered configuration into
 * one request per sensor part. Each part is sent as its own command with a fresh message id and
 * awaited before the next.
 */
#include "core/restore_link.hpp"

#include "model/commands.hpp"
#include "model/device.hpp"
#include "utils/host_clock.hpp"
#include "utils/log.hpp"

namespace vorna::core {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::model::device";

using SensorConfig = ::proto::vorna::SensorConfig;

// One request per remembered part, as the application's commands sent them.
std::vector<std::pair<const char*, SensorConfig>> parts(const SensorConfig& all) {
    std::vector<std::pair<const char*, SensorConfig>> out;
    // Each part goes out alone, in EEG, IMU, PPG order; a part that was never set is skipped, so
    // an empty remembered configuration sends nothing.
    if (all.has_eeg_config()) *out.emplace_back("EEG", SensorConfig()).second.mutable_eeg_config() = all.eeg_config();
    if (all.has_imu_config()) *out.emplace_back("IMU", SensorConfig()).second.mutable_imu_config() = all.imu_config();
    if (all.has_ppg_config()) *out.emplace_back("PPG", SensorConfig()).second.mutable_ppg_config() = all.ppg_config();
    return out;
}
}  // namespace

asio::awaitable<void> restore_sensor_config(std::string device_id) {
    auto device = model::find_device(device_id);
    // An unknown device is left alone: nothing is marked and nothing is sent.
    if (!device) co_return;
    // The stream comes back only after this: its first packet counts the gap as lost.
    device->eeg_loss_stats->link_restored(host_time_now());
    for (auto& [name, config] : parts(device->remembered_sensor_config())) {
        model::commands::VornaReq request;
        request.set_msg_id(model::commands::next_msg_id());
        *request.mutable_sensor_config() = std::move(config);
        if (co_await model::run_command(device_id, std::move(request)))
            LOG_INFO(kTarget, "Restored {} configuration of {}", name, device_id);
        else
            LOG_WARN(kTarget, "Failed to restore {} configuration of {}", name, device_id);
    }
}

}  // namespace vorna::core

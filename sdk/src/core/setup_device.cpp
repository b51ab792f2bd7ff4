#include "core/setup_device.hpp"

#include "ble/central.hpp"
#include "model/commands.hpp"
#include "model/device.hpp"
#include "utils/log.hpp"

namespace vorna::core {
namespace {
// The workflow keeps the device layer's log target.
constexpr std::string_view kTarget = "vorna_sdk::model::device";
}  // namespace

asio::awaitable<void> setup_device(std::string device_id) {
    LOG_INFO(kTarget, "Connecting to device: {}", device_id);
    // The outcome arrives as a connection state; the exchanges below show whether the link works.
    co_await ble::connect(device_id);

    LOG_INFO(kTarget, "Syncing time...");
    if (co_await model::run_command(device_id, model::commands::sync_time()))
        LOG_INFO(kTarget, "✓ Time sync successful");
    else
        LOG_WARN(kTarget, "⚠ Time sync failed (non-fatal)");

    LOG_INFO(kTarget, "Querying device info...");
    auto info = co_await model::run_command(device_id, model::commands::get_device_info());
    if (info && info->has_device_info())
        LOG_INFO(kTarget, "✓ Device info: SN={}", info->device_info().serial_number());
    else
        LOG_WARN(kTarget, "⚠ Failed to get device info (non-fatal)");

    LOG_INFO(kTarget, "Device setup completed for {}", device_id);
}

}  // namespace vorna::core

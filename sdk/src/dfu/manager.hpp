// The firmware update over the air: sends an image to one headset in
// segments, paced by the headset's OTA answers, then has it verify and reboot.
#pragma once

#include "dfu/config.hpp"
#include "dfu/error.hpp"
#include "dfu/progress.hpp"
#include "utils/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace vorna::dfu {

class DfuManager {
public:
    // Throws std::invalid_argument for a configuration that config_error refuses.
    DfuManager(std::string device_id, DfuConfig config);

    const std::string& device_id() const { return device_id_; }
    const DfuConfig& config() const { return config_; }

    // The update as one operation, to be run on the runtime. At this call it
    // claims the device (one update per headset at a time: if one is running,
    // the operation only fails with a DeviceError) and clears the abort flag.
    // The claim is released when the operation ends in any way, cancellation
    // included. Cancelled at a pause or a wait, the operation sends and
    // reports nothing more and ends with asio's operation_aborted error.
    asio::awaitable<Result<Unit, DfuError>> start_dfu(std::string firmware_path, ProgressCallback progress);

    // The running update stops with Aborted at its next check point.
    void abort_dfu() { abort_requested_->store(true); }

private:
    std::string device_id_;
    DfuConfig config_;
    // Shared with the running update, which may outlive the manager.
    std::shared_ptr<std::atomic<bool>> abort_requested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vorna::dfu

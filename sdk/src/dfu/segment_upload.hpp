// The upload loop of an update: the headset names the offset it wants next in
// each OTA answer, and the loop sends the segment at that offset until the
// headset reports the download finished.
#pragma once

#include "dfu/config.hpp"
#include "dfu/error.hpp"
#include "dfu/progress.hpp"
#include "dfu/steps.hpp"
#include "utils/result.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace vorna::dfu {

// Runs the loop from the first answer on. `stats` follows the upload (uploaded
// bytes, segments sent); `abort_requested` is checked before every wait.
asio::awaitable<Result<Unit, DfuError>> upload_segments(const std::string& device_id, std::span<const uint8_t> image,
                                                        const DfuConfig& config, DfuStats& stats,
                                                        const Reporter& report,
                                                        const std::atomic<bool>& abort_requested);

}  // namespace vorna::dfu

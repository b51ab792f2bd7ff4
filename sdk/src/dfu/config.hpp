// The settings of a firmware update manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorna::dfu {

struct DfuConfig {
    size_t segment_size = 512;
    uint64_t segment_delay_ms = 50;
    uint64_t response_timeout_ms = 5000;
    uint32_t max_retries = 3;  // carried and reported; no step of an update retries
};

// Why an update cannot run with this configuration, or nothing when it can:
// a segment must hold at least one byte and its frame must fit the receive
// buffer.
std::optional<std::string> config_error(const DfuConfig& config);

}  // namespace vorna::dfu

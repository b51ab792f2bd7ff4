/*
 * Checks a firmware update configuration before an update uses it.
 */
#include "dfu/config.hpp"

#include "dfu/requests.hpp"

#include <fmt/format.h>

namespace vorna::dfu {

std::optional<std::string> config_error(const DfuConfig& config) {
    // Zero holds no byte; above MAX_SEGMENT_SIZE a segment's frame would not fit the parser buffer
    // named in the message.
    if (config.segment_size == 0 || config.segment_size > MAX_SEGMENT_SIZE)
        return fmt::format(
            "segment_size must be between 1 and {} bytes (one segment per frame of at most {} "
            "bytes), got {}",
            MAX_SEGMENT_SIZE, proto::MsgParser::BUFFER_MAX_SIZE, config.segment_size);
    return std::nullopt;
}

}  // namespace vorna::dfu

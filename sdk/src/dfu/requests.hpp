// The three OTA requests of an update: start, segment and reboot. Each takes
// the next process-wide message id.
#pragma once

#include "proto/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorna::dfu {

// A segment's request must fit the frame's 16-bit payload length. The
// envelope around the data (msg_id, ota_req, ota_data, offset, the data's
// own header and finished) takes at most 26 bytes; 32 leaves a margin.
inline constexpr size_t MAX_SEGMENT_SIZE = 65535 - 32;

// OtaStart with the image size and both digests.
proto::VornaReq start_request(uint32_t file_size, const std::string& md5, const std::string& sha256);

// The segment at `offset` (which must lie inside the image): up to
// segment_size bytes, `finished` once offset + segment_size reaches the end.
proto::VornaReq segment_request(std::span<const uint8_t> image, uint32_t offset, size_t segment_size);

proto::VornaReq reboot_request();

}  // namespace vorna::dfu

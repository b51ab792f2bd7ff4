// The three OTA requests of an update: start, segment and reboot. Each takes
// the next process-wide message id.
#pragma once

#include "proto/message.hpp"
#include "proto/msg_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorna::dfu {

namespace detail {

constexpr size_t varint_size(uint64_t value) {
    size_t bytes = 1;
    for (; value >= 0x80; value >>= 7) ++bytes;
    return bytes;
}

// The encoded size of a segment request carrying `data` bytes, at its largest:
// msg_id and offset at their widest, finished set, cmd omitted (0). Every
// field number is below 16, so each tag takes one byte.
constexpr size_t segment_request_size(size_t data) {
    const size_t ota_data = (1 + 5) + (1 + varint_size(data) + data) + (1 + 1);  // offset, data, finished
    const size_t ota_req = 1 + varint_size(ota_data) + ota_data;                 // ota_data
    return (1 + 5) + (1 + varint_size(ota_req) + ota_req);                       // msg_id, ota_req
}

constexpr size_t largest_segment(size_t payload_budget) {
    size_t data = payload_budget;
    while (data > 0 && segment_request_size(data) > payload_budget) --data;
    return data;
}

}  // namespace detail

// A segment's frame must fit the 10,240-byte receive buffer, the headset's as
// well as our parser's: header and CRC around the largest segment request.
inline constexpr size_t MAX_SEGMENT_SIZE =
    detail::largest_segment(proto::MsgParser::BUFFER_MAX_SIZE - proto::HEADER_LENGTH - proto::CRC_LENGTH);

// OtaStart with the image size and both digests.
proto::VornaReq start_request(uint32_t file_size, const std::string& md5, const std::string& sha256);

// The segment at `offset` (which must lie inside the image): up to
// segment_size bytes, `finished` once offset + segment_size reaches the end.
proto::VornaReq segment_request(std::span<const uint8_t> image, uint32_t offset, size_t segment_size);

proto::VornaReq reboot_request();

}  // namespace vorna::dfu

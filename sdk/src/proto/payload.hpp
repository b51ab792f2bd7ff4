// The payload decoder: from a frame's module bytes and payload to a message.
#pragma once

#include "proto/message.hpp"
#include "proto/proto_error.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <span>

namespace vorna::proto {

// Picks the message type from the module bytes and decodes the payload:
// source 1 (MCU) gives a VornaResp unless the destination is 1 too; any other
// source needs destination 1 and gives a VornaReq.
Result<ProtoMessage, ProtoError> decode_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);

}  // namespace vorna::proto

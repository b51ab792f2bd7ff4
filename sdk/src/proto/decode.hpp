// Strict payload decoding. libprotobuf files a field whose wire type does not
// match its declaration under unknown fields and reports other faults without
// saying where; a validating pass over the descriptors runs first so that every
// such fault fails the decode with the path of message and field names, e.g.
// "VornaResp.sensor_data.eeg_data.channel_status: wire type 0 for a message field".
#pragma once

#include "utils/result.hpp"

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>

namespace vorna::proto {

// Deeper nesting than this (only unknown groups can nest without bound) fails.
inline constexpr int RECURSION_LIMIT = 100;

struct DecodeError {
    std::string path;    // message and field names down to the fault
    std::string reason;  // what failed

    std::string to_string() const { return path + ": " + reason; }
    bool operator==(const DecodeError&) const = default;
};

// Checks that `bytes` is a well-formed encoding of `type` under the rules the
// headset firmware follows (see decode.cpp). Unknown fields are skipped but
// must be well-formed themselves.
Result<Unit, DecodeError> validate_wire(const google::protobuf::Descriptor& type, std::span<const uint8_t> bytes);

// Validates, then parses into `out` (which is cleared first). On failure `out`
// must not be used.
Result<Unit, DecodeError> decode_into(google::protobuf::Message& out, std::span<const uint8_t> bytes);

template <class M>
Result<M, DecodeError> decode(std::span<const uint8_t> bytes) {
    M message;
    if (auto r = decode_into(message, bytes); !r) return Err{r.error()};
    return message;
}

// Sends libprotobuf's own log lines to the SDK's log facade instead of stderr.
// Idempotent; called by every entry point that uses the library.
void route_protobuf_logs();

}  // namespace vorna::proto

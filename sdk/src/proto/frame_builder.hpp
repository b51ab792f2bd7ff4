// Frame assembly: header prefix, payload length, modules, payload, CRC.
#pragma once

#include "proto/message.hpp"
#include "proto/msg_type.hpp"
#include "proto/frame.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vorna::proto {

class MsgBuilder {
public:
    // Logs its settings once at debug level; use instance() outside tests.
    MsgBuilder();

    // The process-wide builder, created on first use (thread-safe).
    static const MsgBuilder& instance();

    std::vector<uint8_t> build_frame(std::span<const uint8_t> payload, uint8_t source, uint8_t destination) const;

    const HeaderPrefix& header_prefix() const { return header_prefix_; }
    MsgType proto_type() const { return proto_type_; }
    uint8_t header_version() const { return header_version_; }

private:
    HeaderPrefix header_prefix_;
    MsgType proto_type_ = MsgType::Vorna;
    uint8_t header_version_ = HEADER_VERSION;
    uint8_t reserved_ = 0;
};

// Frames `payload` with the process-wide builder. The payload must fit the
// 16-bit length field (single encoded messages stay far below).
std::vector<uint8_t> build_frame(std::span<const uint8_t> payload, uint8_t source, uint8_t destination);
// A request from the app to the headset: source 0, destination 1.
std::vector<uint8_t> frame_request(const VornaReq& req);
// A response from the headset to the app: source 1, destination 0.
std::vector<uint8_t> frame_response(const VornaResp& resp);

}  // namespace vorna::proto

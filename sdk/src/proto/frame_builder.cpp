/*
 * Builds wire frames. Each frame is the cached header prefix, the payload length low byte first,
 * the source and destination modules, a reserved zero byte, the payload, and a CRC-16 over
 * everything before it. One builder, created on first use, holds the prefix. frame_request and
 * frame_response serialize a message and then frame it with fixed module bytes.
 */
#include "proto/frame_builder.hpp"

#include "proto/crc16.hpp"
#include "proto/decode.hpp"
#include "utils/byte_list.hpp"
#include "utils/log.hpp"

namespace vorna::proto {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::msg_builder";

std::vector<uint8_t> frame_message(const google::protobuf::Message& message, uint8_t source, uint8_t destination) {
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it
    // must be called first.
    std::vector<uint8_t> payload(message.ByteSizeLong());
    if (!payload.empty()) message.SerializeWithCachedSizesToArray(payload.data());
    return build_frame(payload, source, destination);
}

}  // namespace

MsgBuilder::MsgBuilder() : header_prefix_(make_header_prefix(HEADER_VERSION)) {
    route_protobuf_logs();
    LOG_DEBUG(TARGET, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", proto_type_,
              PROJECT_ID, header_version_, short_hex_list(header_prefix_));
}

const MsgBuilder& MsgBuilder::instance() {
    // Leaked on purpose: no static destructor may race a worker at exit.
    static const MsgBuilder* builder = new MsgBuilder();
    return *builder;
}

std::vector<uint8_t> MsgBuilder::build_frame(std::span<const uint8_t> payload, uint8_t source,
                                             uint8_t destination) const {
    std::vector<uint8_t> frame;
    frame.reserve(HEADER_LENGTH + payload.size() + CRC_LENGTH);
    frame.insert(frame.end(), header_prefix_.begin(), header_prefix_.end());
    auto length = static_cast<uint16_t>(payload.size());
    // The length goes out low byte first, so a 300-byte payload gives 0x2C, 0x01.
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(source);
    frame.push_back(destination);
    frame.push_back(reserved_);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers the 12 header bytes and the payload, and it is appended low byte first.
    uint16_t crc = crc16(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> build_frame(std::span<const uint8_t> payload, uint8_t source, uint8_t destination) {
    return MsgBuilder::instance().build_frame(payload, source, destination);
}

std::vector<uint8_t> frame_request(const VornaReq& req) { return frame_message(req, MODULE_APP, MODULE_MCU); }

std::vector<uint8_t> frame_response(const VornaResp& resp) { return frame_message(resp, MODULE_MCU, MODULE_APP); }

}  // namespace vorna::proto

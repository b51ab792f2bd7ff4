// Message families, decoded payloads and the error type of decoding and
// frame parsing.
#pragma once

#include "proto/decode.hpp"
#include "utils/result.hpp"
#include "vorna.pb.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorna::proto {

using VornaReq = ::proto::vorna::VornaReq;
using VornaResp = ::proto::vorna::VornaResp;

enum class MsgType : uint8_t { Vorna = 2, Quorel = 15 };

std::string_view to_string(MsgType type);

class ProtoError {
public:
    // In this order; the names are the text form's.
    enum class Kind : uint8_t {
        UnknownProtoType,
        UnsupportedHeaderVersion,
        UnsupportedPayloadVersion,
        InvalidSourceModule,
        InvalidDestinationModule,
        InvalidModule,
        DecodingError,
        JsonError,
    };

    static ProtoError unknown_proto_type(MsgType type);
    static ProtoError unsupported_header_version(MsgType type, uint8_t version);
    static ProtoError unsupported_payload_version(MsgType type, uint8_t version);
    static ProtoError invalid_source_module(MsgType type, uint8_t module);
    static ProtoError invalid_destination_module(MsgType type, uint8_t module);
    static ProtoError invalid_module(MsgType type, uint8_t source, uint8_t destination);
    static ProtoError decoding_error(DecodeError error);
    static ProtoError json_error(std::string text);

    Kind kind() const { return kind_; }
    // The protocol type, for every kind but DecodingError and JsonError.
    MsgType msg_type() const { return type_; }
    // The version or module number(s) carried, in the text form's order.
    std::span<const uint8_t> numbers() const { return {numbers_.data(), count_}; }
    // The wrapped error's text for DecodingError and JsonError.
    const std::string& detail() const { return detail_; }

    // "InvalidModule(Vorna, 1, 1)", "DecodingError(VornaReq.msg_id: truncated varint)".
    std::string to_string() const;

    bool operator==(const ProtoError&) const = default;

private:
    ProtoError(Kind kind, MsgType type, std::initializer_list<uint8_t> numbers, std::string detail = {});

    Kind kind_;
    MsgType type_;
    std::array<uint8_t, 2> numbers_{};
    std::size_t count_ = 0;
    std::string detail_;
};

// One decoded payload: a request or a response. Copies share the immutable
// message, so handing one to several handlers and channels is cheap.
class ProtoMessage {
public:
    explicit ProtoMessage(VornaReq req);
    explicit ProtoMessage(VornaResp resp);

    bool is_request() const { return msg_.index() == 0; }
    bool is_response() const { return msg_.index() == 1; }
    // Precondition: the matching is_request()/is_response(); otherwise throws
    // std::bad_variant_access.
    const VornaReq& req() const { return *std::get<0>(msg_); }
    const VornaResp& resp() const { return *std::get<1>(msg_); }
    const google::protobuf::Message& message() const;
    uint32_t msg_id() const { return is_request() ? req().msg_id() : resp().msg_id(); }

    // Same kind and equal fields.
    bool operator==(const ProtoMessage& other) const;

private:
    std::variant<std::shared_ptr<const VornaReq>, std::shared_ptr<const VornaResp>> msg_;
};

// Picks the message type from the module bytes and decodes the payload:
// source 1 (MCU) gives a VornaResp unless the destination is 1 too; any other
// source needs destination 1 and gives a VornaReq.
Result<ProtoMessage, ProtoError> decode_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);

}  // namespace vorna::proto

template <>
struct fmt::formatter<vorna::proto::MsgType> : fmt::formatter<std::string_view> {
    auto format(vorna::proto::MsgType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vorna::proto::to_string(t), ctx);
    }
};

template <>
struct fmt::formatter<vorna::proto::ProtoError> : fmt::formatter<std::string_view> {
    auto format(const vorna::proto::ProtoError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

// The error of payload decoding and frame parsing.
#pragma once

#include "proto/decode.hpp"
#include "proto/msg_type.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorna::proto {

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

}  // namespace vorna::proto

template <>
struct fmt::formatter<vorna::proto::ProtoError> : fmt::formatter<std::string_view> {
    auto format(const vorna::proto::ProtoError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

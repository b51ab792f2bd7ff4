/*
 * Turns frame and decode failures into ProtoError values, each with its own text form.
 * ProtoMessage wraps a decoded request or response behind a shared immutable pointer.
 * decode_payload uses the module bytes to choose VornaReq or VornaResp, then decodes through
 * decode<M>. It logs each decode failure before wrapping it as a DecodingError.
 */
#include "proto/enums.hpp"

#include "proto/frame.hpp"
#include "utils/log.hpp"

#include <google/protobuf/util/message_differencer.h>

namespace vorna::proto {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::enums";

// Indexed by the numeric value of Kind, so this list must stay in the same order as the enum.
constexpr std::string_view KIND_NAMES[] = {
    "UnknownProtoType",         "UnsupportedHeaderVersion", "UnsupportedPayloadVersion", "InvalidSourceModule",
    "InvalidDestinationModule", "InvalidModule",            "DecodingError",             "JsonError",
};

// "proto.vorna.VornaReq" as the log lines name it: "proto::vorna::VornaReq".
std::string type_path(const google::protobuf::Descriptor& type) {
    // Every '.' becomes "::", so "proto.vorna.VornaReq" becomes "proto::vorna::VornaReq".
    std::string out;
    for (char c : type.full_name()) {
        if (c == '.') out += "::";
        else out += c;
    }
    return out;
}

template <class M>
Result<ProtoMessage, ProtoError> decode_as(std::span<const uint8_t> payload) {
    auto decoded = decode<M>(payload);
    if (!decoded) {
        LOG_ERROR(TARGET, "Decoding error for type {}: {}", type_path(*M::descriptor()), decoded.error().to_string());
        return Err{ProtoError::decoding_error(decoded.error())};
    }
    return ProtoMessage(std::move(decoded).value());
}

}  // namespace

std::string_view to_string(MsgType type) {
    switch (type) {
        case MsgType::Vorna: return "Vorna";
        case MsgType::Quorel: return "Quorel";
    }
    // Reached for a byte cast to MsgType that matches neither enumerator, for example 3.
    return "Unknown";
}

ProtoError::ProtoError(Kind kind, MsgType type, std::initializer_list<uint8_t> numbers, std::string detail)
    : kind_(kind), type_(type), count_(numbers.size()), detail_(std::move(detail)) {
    // At most two numbers are stored; count_ records how many numbers() exposes.
    std::copy(numbers.begin(), numbers.end(), numbers_.begin());
}

ProtoError ProtoError::unknown_proto_type(MsgType type) { return {Kind::UnknownProtoType, type, {}}; }
ProtoError ProtoError::unsupported_header_version(MsgType type, uint8_t version) {
    return {Kind::UnsupportedHeaderVersion, type, {version}};
}
ProtoError ProtoError::unsupported_payload_version(MsgType type, uint8_t version) {
    return {Kind::UnsupportedPayloadVersion, type, {version}};
}
ProtoError ProtoError::invalid_source_module(MsgType type, uint8_t module) {
    return {Kind::InvalidSourceModule, type, {module}};
}
ProtoError ProtoError::invalid_destination_module(MsgType type, uint8_t module) {
    return {Kind::InvalidDestinationModule, type, {module}};
}
ProtoError ProtoError::invalid_module(MsgType type, uint8_t source, uint8_t destination) {
    return {Kind::InvalidModule, type, {source, destination}};
}
ProtoError ProtoError::decoding_error(DecodeError error) {
    // The DecodeError is flattened to its text and the type is fixed to Vorna. Two decoding errors
    // are therefore equal exactly when their texts match.
    return {Kind::DecodingError, MsgType::Vorna, {}, error.to_string()};
}
ProtoError ProtoError::json_error(std::string text) { return {Kind::JsonError, MsgType::Vorna, {}, std::move(text)}; }

std::string ProtoError::to_string() const {
    std::string out(KIND_NAMES[static_cast<std::size_t>(kind_)]);
    out += '(';
    // For example, InvalidModule with type Vorna and numbers 1, 1 is written as
    // "InvalidModule(Vorna, 1, 1)".
    if (kind_ == Kind::DecodingError || kind_ == Kind::JsonError) {
        out += detail_;
    } else {
        out += proto::to_string(type_);
        for (uint8_t n : numbers()) fmt::format_to(std::back_inserter(out), ", {}", n);
    }
    out += ')';
    return out;
}

ProtoMessage::ProtoMessage(VornaReq req) : msg_(std::make_shared<const VornaReq>(std::move(req))) {}
ProtoMessage::ProtoMessage(VornaResp resp) : msg_(std::make_shared<const VornaResp>(std::move(resp))) {}

const google::protobuf::Message& ProtoMessage::message() const {
    if (is_request()) return req();
    return resp();
}

bool ProtoMessage::operator==(const ProtoMessage& other) const {
    // Checking the variant index first keeps a request from ever equalling a response, even when
    // their fields compare equal.
    return msg_.index() == other.msg_.index() &&
           google::protobuf::util::MessageDifferencer::Equals(message(), other.message());
}

Result<ProtoMessage, ProtoError> decode_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
    // Source 1 with destination 0 decodes as VornaResp, and 1 with 1 fails as InvalidModule.
    // Source 0 with destination 1 decodes as VornaReq, and 0 with 0 fails as
    // InvalidDestinationModule(Vorna, 0). A source other than 1 is never rejected on its own.
    if (source == MODULE_MCU) {
        if (destination == MODULE_MCU) return Err{ProtoError::invalid_module(MsgType::Vorna, source, destination)};
        return decode_as<VornaResp>(payload);
    }
    if (destination != MODULE_MCU) return Err{ProtoError::invalid_destination_module(MsgType::Vorna, destination)};
    return decode_as<VornaReq>(payload);
}

}  // namespace vorna::proto

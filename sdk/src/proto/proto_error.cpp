/*
 * Builds ProtoError values through named factories and renders them as "Kind(details)". Each
 * factory fixes which numbers are carried and in what order. DecodingError and JsonError carry
 * text instead of numbers, and both always record MsgType::Vorna.
 */
#include "proto/proto_error.hpp"

#include <algorithm>
#include <iterator>

namespace vorna::proto {
namespace {

// This is indexed by Kind's underlying value, so its order must match the enumeration's
// declaration order.
constexpr std::string_view KIND_NAMES[] = {
    "UnknownProtoType",
    "UnsupportedHeaderVersion",
    "UnsupportedPayloadVersion",
    "InvalidSourceModule",
    "InvalidDestinationModule",
    "InvalidModule",
    "DecodingError",
    "JsonError",
};

}  // namespace

ProtoError::ProtoError(Kind kind, MsgType type, std::initializer_list<uint8_t> numbers, std::string detail)
    : kind_(kind), type_(type), count_(numbers.size()), detail_(std::move(detail)) {
    // numbers_ holds two bytes, and each factory passes at most two, such as invalid_module's
    // source and destination.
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
// Only the error's text is stored, so equality compares that text rather than the DecodeError
// itself.
ProtoError ProtoError::decoding_error(DecodeError error) {
    return {Kind::DecodingError, MsgType::Vorna, {}, error.to_string()};
}
ProtoError ProtoError::json_error(std::string text) { return {Kind::JsonError, MsgType::Vorna, {}, std::move(text)}; }

std::string ProtoError::to_string() const {
    std::string out(KIND_NAMES[static_cast<std::size_t>(kind_)]);
    out += '(';
    // Text kinds print their detail alone; the others print the type name followed by each number,
    // so module 3 gives "InvalidDestinationModule(Vorna, 3)".
    if (kind_ == Kind::DecodingError || kind_ == Kind::JsonError) {
        out += detail_;
    } else {
        out += proto::to_string(type_);
        for (uint8_t n : numbers()) fmt::format_to(std::back_inserter(out), ", {}", n);
    }
    out += ')';
    return out;
}

}  // namespace vorna::proto

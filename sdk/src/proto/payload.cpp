/*
 * Turns a frame's module bytes and payload into a ProtoMessage. Payloads sent from the MCU are
 * first tried as a sensor packet and otherwise decoded as a response; payloads from any other
 * source are decoded as a request. Decoding failures are logged with the schema type's path and
 * returned as a DecodingError.
 */
#include "proto/payload.hpp"

#include "proto/frame.hpp"
#include "proto/sensor_packet.hpp"
#include "utils/log.hpp"

#include <string>

namespace vorna::proto {
namespace {

// The decoder's lines keep the target of the module that first held it.
constexpr const char* TARGET = "vorna_sdk::proto::enums";

// "proto.vorna.VornaReq" as the log lines name it: "proto::vorna::VornaReq".
std::string type_path(const google::protobuf::Descriptor& type) {
    std::string out;
    for (char c : type.full_name()) {
        if (c == '.')
            out += "::";
        else
            out += c;
    }
    return out;
}

template <class M>
Result<ProtoMessage, ProtoError> decode_as(std::span<const uint8_t> payload) {
    auto decoded = decode<M>(payload);
    if (!decoded) {
        // The error is logged here and also returned, so it is both recorded and seen by the
        // caller.
        LOG_ERROR(TARGET, "Decoding error for type {}: {}", type_path(*M::descriptor()), decoded.error().to_string());
        return Err{ProtoError::decoding_error(decoded.error())};
    }
    return ProtoMessage(std::move(decoded).value());
}

}  // namespace

Result<ProtoMessage, ProtoError> decode_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
    if (source == MODULE_MCU) {
        if (destination == MODULE_MCU) return Err{ProtoError::invalid_module(MsgType::Vorna, source, destination)};
        // A payload that decode_sensor_packet does not accept falls back to full VornaResp
        // decoding.
        if (auto packet = decode_sensor_packet(payload)) return ProtoMessage(std::move(*packet));
        return decode_as<VornaResp>(payload);
    }
    if (destination != MODULE_MCU) return Err{ProtoError::invalid_destination_module(MsgType::Vorna, destination)};
    return decode_as<VornaReq>(payload);
}

}  // namespace vorna::proto

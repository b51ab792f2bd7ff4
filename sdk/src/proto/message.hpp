// One decoded payload: a request or a response of the wire schema.
#pragma once

#include "proto/sensor_packet.hpp"
#include "vorna.pb.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace vorna::proto {

using VornaReq = ::proto::vorna::VornaReq;
using VornaResp = ::proto::vorna::VornaResp;

// Copies share the immutable message, so handing one to several handlers and
// channels is cheap. A sensor packet is a response too: its schema message is
// built only when someone asks for it (resp(), message()).
class ProtoMessage {
public:
    explicit ProtoMessage(VornaReq req);
    explicit ProtoMessage(VornaResp resp);
    explicit ProtoMessage(SensorPacket&& packet);

    bool is_request() const { return msg_.index() == 0; }
    bool is_response() const { return msg_.index() != 0; }
    // Precondition: the matching is_request()/is_response(); otherwise throws
    // std::bad_variant_access.
    const VornaReq& req() const { return *std::get<0>(msg_); }
    const VornaResp& resp() const;
    const google::protobuf::Message& message() const;
    uint32_t msg_id() const;
    // The packet when the message was decoded as one, else null.
    const SensorPacket* sensor_packet() const {
        const auto* held = std::get_if<2>(&msg_);
        return held ? &(*held)->packet : nullptr;
    }
    // The packet for its record: moved out when this is the message's last
    // copy (the message must not be read after), else copied.
    std::optional<SensorPacket> take_sensor_packet() &&;

    // When the frame's last byte reached the host, in seconds on the clock of
    // Python's time.time(); 0 for a message that was not received.
    double host_time() const { return host_time_; }
    void set_host_time(double seconds) { host_time_ = seconds; }

    // Same kind and equal fields (the arrival time is not a field).
    bool operator==(const ProtoMessage& other) const;

private:
    struct HeldPacket {
        explicit HeldPacket(SensorPacket&& p) : packet(std::move(p)) {}
        SensorPacket packet;
        mutable std::once_flag built;
        mutable std::unique_ptr<const VornaResp> resp;
    };
    std::variant<std::shared_ptr<const VornaReq>, std::shared_ptr<const VornaResp>, std::shared_ptr<const HeldPacket>>
        msg_;
    double host_time_ = 0;
};

}  // namespace vorna::proto

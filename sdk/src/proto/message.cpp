#include "proto/message.hpp"

#include "utils/block_pool.hpp"

#include <google/protobuf/util/message_differencer.h>

namespace vorna::proto {

ProtoMessage::ProtoMessage(VornaReq req) : msg_(std::make_shared<const VornaReq>(std::move(req))) {}
ProtoMessage::ProtoMessage(VornaResp resp) : msg_(std::make_shared<const VornaResp>(std::move(resp))) {}
// Sensor packets come dozens a second and are dropped on another thread: their
// holders come from a pool.
ProtoMessage::ProtoMessage(SensorPacket&& packet)
    : msg_(std::allocate_shared<const HeldPacket>(PooledAllocator<HeldPacket>(), std::move(packet))) {}

const VornaResp& ProtoMessage::resp() const {
    if (const auto* held = std::get_if<2>(&msg_)) {
        const HeldPacket& h = **held;
        std::call_once(h.built, [&] { h.resp = std::make_unique<const VornaResp>(h.packet.to_resp()); });
        return *h.resp;
    }
    return *std::get<1>(msg_);
}

uint32_t ProtoMessage::msg_id() const {
    if (const auto* packet = sensor_packet()) return packet->msg_id;
    return is_request() ? req().msg_id() : resp().msg_id();
}

std::optional<SensorPacket> ProtoMessage::take_sensor_packet() && {
    auto* held = std::get_if<2>(&msg_);
    if (!held) return std::nullopt;
    // The last owner: nobody else can read the packet. The object was made
    // non-const by make_shared.
    if (held->use_count() == 1) return std::move(const_cast<HeldPacket&>(**held).packet);
    return (*held)->packet;
}

const google::protobuf::Message& ProtoMessage::message() const {
    if (is_request()) return req();
    return resp();
}

bool ProtoMessage::operator==(const ProtoMessage& other) const {
    return is_request() == other.is_request() &&
           google::protobuf::util::MessageDifferencer::Equals(message(), other.message());
}

}  // namespace vorna::proto

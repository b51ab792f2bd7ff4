#include "proto/message.hpp"

#include <google/protobuf/util/message_differencer.h>

namespace vorna::proto {

ProtoMessage::ProtoMessage(VornaReq req) : msg_(std::make_shared<const VornaReq>(std::move(req))) {}
ProtoMessage::ProtoMessage(VornaResp resp) : msg_(std::make_shared<const VornaResp>(std::move(resp))) {}

const google::protobuf::Message& ProtoMessage::message() const {
    if (is_request()) return req();
    return resp();
}

bool ProtoMessage::operator==(const ProtoMessage& other) const {
    return msg_.index() == other.msg_.index() &&
           google::protobuf::util::MessageDifferencer::Equals(message(), other.message());
}

}  // namespace vorna::proto

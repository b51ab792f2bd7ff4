// One decoded payload: a request or a response of the wire schema.
#pragma once

#include "vorna.pb.h"

#include <cstdint>
#include <memory>
#include <variant>

namespace vorna::proto {

using VornaReq = ::proto::vorna::VornaReq;
using VornaResp = ::proto::vorna::VornaResp;

// Copies share the immutable message, so handing one to several handlers and
// channels is cheap.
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

    // When the frame's last byte reached the host, in seconds on the clock of
    // Python's time.time(); 0 for a message that was not received.
    double host_time() const { return host_time_; }
    void set_host_time(double seconds) { host_time_ = seconds; }

    // Same kind and equal fields (the arrival time is not a field).
    bool operator==(const ProtoMessage& other) const;

private:
    std::variant<std::shared_ptr<const VornaReq>, std::shared_ptr<const VornaResp>> msg_;
    double host_time_ = 0;
};

}  // namespace vorna::proto

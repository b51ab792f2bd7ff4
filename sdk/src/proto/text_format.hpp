// The message text form used by log lines, written once over reflection:
//   DeviceEvent { timestamp: 5, r#type: PowerOn }
// Every field in declaration order; absent messages print None, present ones
// Some(...); bytes and lists in square brackets; enumeration fields by member
// name, a non-member value as its number; floats in decimal notation.
#pragma once

#include "proto/message.hpp"

#include <google/protobuf/message.h>

#include <string>

namespace vorna::proto {

std::string to_text(const google::protobuf::Message& message);

// "VornaReq(VornaReq { ... })" or "VornaResp(VornaResp { ... })".
std::string to_text(const ProtoMessage& message);

// A float as the text form prints it: shortest round-trip digits, never an
// exponent, "1.0" for whole numbers.
std::string float_text(float value);

}  // namespace vorna::proto

// The request JSON form of the outgoing-request log line: the proto3 JSON
// mapping (lowerCamel names, no whitespace, defaults omitted, enumerations by
// wire name), members in declaration order.
#pragma once

#include "proto/message.hpp"
#include "utils/result.hpp"

#include <string>

namespace vorna::proto {

// Fails with "Invalid variant {value}" when any enumeration field holds a
// nonzero value that is not a member of its enumeration.
Result<std::string, std::string> to_json(const VornaReq& req);

}  // namespace vorna::proto

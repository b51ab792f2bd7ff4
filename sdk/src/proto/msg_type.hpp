// The protocol type named by a frame's header, and its text form.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace vorna::proto {

enum class MsgType : uint8_t { Vorna = 2, Quorel = 15 };

inline std::string_view to_string(MsgType type) {
    switch (type) {
    case MsgType::Vorna: return "Vorna";
    case MsgType::Quorel: return "Quorel";
    }
    return "Unknown";
}

}  // namespace vorna::proto

template <>
struct fmt::formatter<vorna::proto::MsgType> : fmt::formatter<std::string_view> {
    auto format(vorna::proto::MsgType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vorna::proto::to_string(t), ctx);
    }
};

// Lists in log lines: a caller or a peer can hand us thousands of items, and
// a log line must stay a line. Only the first items are shown, followed by how
// many were left out.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorna::log {

inline constexpr std::size_t kListItemsShown = 16;
inline constexpr std::size_t kDumpBytesShown = 64;

// ["a", "b"] ... (+4998 more)
template <class T>
std::string capped_list(std::span<const T> items, std::size_t shown = kListItemsShown) {
    if (items.size() <= shown) return fmt::format("{}", items);
    return fmt::format("{} ... (+{} more)", items.first(shown), items.size() - shown);
}

// [0a, ff] ... (+1136 bytes)
inline std::string capped_hex_list(std::span<const uint8_t> bytes, std::size_t shown = kDumpBytesShown) {
    if (bytes.size() <= shown) return fmt::format("[{:02x}]", fmt::join(bytes, ", "));
    return fmt::format("[{:02x}] ... (+{} bytes)", fmt::join(bytes.first(shown), ", "), bytes.size() - shown);
}

}  // namespace vorna::log

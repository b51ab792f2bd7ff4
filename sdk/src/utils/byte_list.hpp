// Byte sequences as log lines show them: "[5a, 56, 0b]", "[90, 86, 11]".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

namespace vorna {

namespace detail {
template <class Fmt>
std::string byte_list(std::span<const uint8_t> bytes, Fmt fmt_text) {
    std::string out;
    out.reserve(2 + bytes.size() * 4);
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), fmt_text, bytes[i]);
    }
    out += ']';
    return out;
}
}  // namespace detail

// Two-digit lower-case hexadecimal: "[5a, 02]".
inline std::string hex_list(std::span<const uint8_t> bytes) { return detail::byte_list(bytes, FMT_STRING("{:02x}")); }
// Lower-case hexadecimal without leading zeros: "[5a, 2]".
inline std::string short_hex_list(std::span<const uint8_t> bytes) {
    return detail::byte_list(bytes, FMT_STRING("{:x}"));
}
// Decimal: "[90, 2]".
inline std::string dec_list(std::span<const uint8_t> bytes) { return detail::byte_list(bytes, FMT_STRING("{}")); }

}  // namespace vorna

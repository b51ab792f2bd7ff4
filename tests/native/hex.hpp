// Byte strings written as hex text in tests: "5a 56 4b" (spaces optional).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::test {

inline std::vector<uint8_t> from_hex(std::string_view text) {
    std::vector<uint8_t> out;
    // This holds the pending high nibble, or -1 between bytes. For example, "0f" sets high to 0
    // and then pushes 0x0f.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == '\n')
            continue;
        else
            throw std::invalid_argument("not hex: " + std::string(text));
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit left without its partner means an odd digit count, and that throws.
    if (high >= 0) throw std::invalid_argument("odd hex length: " + std::string(text));
    return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte becomes two lowercase digits separated by single spaces, so {15, 16} gives "0f
        // 10".
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::string to_hex(const std::string& bytes) {
    return to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorna::test

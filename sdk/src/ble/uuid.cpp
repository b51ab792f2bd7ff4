/*
 * Turns a UUID in any accepted text form into lower-case hyphenated form. It strips an optional
 * case-insensitive "urn:uuid:" prefix and then any braces, checks and drops the dashes, and
 * rewrites the 32 hex digits with dashes after digits 8, 12, 16 and 20.
 */
#include "ble/uuid.hpp"

#include <cctype>

namespace vorna::ble {

std::optional<std::string> normalize_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // Strictly longer, so a bare prefix with nothing after it is kept and then refused by length.
    if (text.size() > kUrn.size()) {
        bool urn = true;
        for (std::size_t i = 0; i < kUrn.size(); ++i)
            urn = urn && std::tolower(static_cast<unsigned char>(text[i])) == kUrn[i];
        if (urn) text.remove_prefix(kUrn.size());
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);

    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_position != (text[i] == '-')) return std::nullopt;
            if (!dash_position) hex += text[i];
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(hex[i]);
        // Checked here for both branches, so any non-hex character, including a dash in the
        // 32-character form, is refused.
        if (!std::isxdigit(c)) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

}  // namespace vorna::ble

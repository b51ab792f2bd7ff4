// UUID text forms: what we accept from callers and what we hand to BlueZ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::ble {

// Parses the standard textual forms (hyphenated, 32 hex digits, braced,
// "urn:uuid:" prefixed; letter case ignored) into the lower-case hyphenated
// form BlueZ uses. nullopt for anything else.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace vorna::ble

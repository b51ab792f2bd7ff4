// Message digests as lowercase hexadecimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorna {

// Nothing if the crypto library refuses the algorithm.
std::optional<std::string> md5_hex(std::span<const uint8_t> data);
std::optional<std::string> sha256_hex(std::span<const uint8_t> data);

}  // namespace vorna

// Frame layout shared by the builder and the parser:
// "ZVKQ", header version, project id, payload version, payload length (u16 LE),
// source module, destination module, reserved, payload, CRC-16 (low byte first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::proto {

inline constexpr uint8_t HEADER_VERSION = 2;
inline constexpr uint8_t PROJECT_ID = 0x20;
inline constexpr uint8_t PAYLOAD_VERSION = 1;

inline constexpr std::size_t HEADER_PREFIX_LENGTH = 7;
inline constexpr std::size_t HEADER_LENGTH = 12;
inline constexpr std::size_t CRC_LENGTH = 2;
inline constexpr std::size_t PAYLOAD_LENGTH_OFFSET = 7;
inline constexpr std::size_t SOURCE_OFFSET = 9;
inline constexpr std::size_t DESTINATION_OFFSET = 10;

inline constexpr uint8_t MODULE_APP = 0;
inline constexpr uint8_t MODULE_MCU = 1;

using HeaderPrefix = std::array<uint8_t, HEADER_PREFIX_LENGTH>;

// The 7 bytes every frame of this header version starts with.
constexpr HeaderPrefix make_header_prefix(uint8_t header_version = HEADER_VERSION) {
    return {'Z', 'V', 'K', 'Q', header_version, PROJECT_ID, PAYLOAD_VERSION};
}

}  // namespace vorna::proto

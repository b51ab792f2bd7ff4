// Lookup tables of CRC-16/MODBUS, built at compile time. tables[0] is the
// classic byte table; tables[k][b] is the CRC state contribution of byte b
// followed by k zero bytes, which lets slice-by-16 process bytes independently.
#pragma once

#include <array>
#include <cstdint>

namespace vorna::proto::crc16_kernels {

inline constexpr uint16_t REFLECTED_POLY = 0xA001;
inline constexpr int SLICES = 16;

using Crc16Tables = std::array<std::array<uint16_t, 256>, SLICES>;

constexpr Crc16Tables make_tables() {
    Crc16Tables t{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ REFLECTED_POLY : crc >> 1);
        t[0][byte] = crc;
    }
    for (int k = 1; k < SLICES; ++k)
        for (unsigned byte = 0; byte < 256; ++byte) {
            const uint16_t prev = t[k - 1][byte];
            t[k][byte] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
        }
    return t;
}

inline constexpr Crc16Tables TABLES = make_tables();

}  // namespace vorna::proto::crc16_kernels

/*
 * The reference kernel: one table lookup per byte, continuing a running state.
 */
#include "proto/crc16_kernels.hpp"
#include "proto/crc16_tables.hpp"

namespace vorna::proto::crc16_kernels {

uint16_t bytewise(uint16_t crc, const uint8_t* data, std::size_t size) {
    const auto& table = TABLES[0];
    // The state's low byte XOR the input byte picks the entry; the high byte shifts down.
    for (std::size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

}  // namespace vorna::proto::crc16_kernels

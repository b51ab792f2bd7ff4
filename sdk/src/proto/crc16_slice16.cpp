#include "proto/crc16_kernels.hpp"
#include "proto/crc16_tables.hpp"

namespace vorna::proto::crc16_kernels {

uint16_t slice16(uint16_t crc, const uint8_t* data, std::size_t size) {
    const auto& t = TABLES;
    // The 16-bit state only touches the first two bytes of each block; every
    // byte then contributes through the table for its distance from the end.
    for (; size >= SLICES; data += SLICES, size -= SLICES) {
        const uint8_t* p = data;
        crc = static_cast<uint16_t>(t[15][p[0] ^ (crc & 0xFF)] ^ t[14][p[1] ^ (crc >> 8)] ^  //
                                    t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^  //
                                    t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^      //
                                    t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^  //
                                    t[1][p[14]] ^ t[0][p[15]]);
    }
    return bytewise(crc, data, size);
}

}  // namespace vorna::proto::crc16_kernels

// CRC-16/MODBUS (reflected 0x8005, init 0xFFFF, no final XOR) over a whole
// frame up to the last payload byte; shared by the builder and the parser.
// The fastest implementation this CPU runs is picked on first use; set
// VORNA_CPU_BASELINE=1 to use the portable one (no CPU-specific instructions).
#pragma once

#include <cstdint>
#include <span>

namespace vorna::proto {

uint16_t crc16(std::span<const uint8_t> data);

}  // namespace vorna::proto

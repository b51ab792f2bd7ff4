// The implementations behind crc16(), each continuing a running CRC state
// (0xFFFF for a fresh computation). All give the same result for any input;
// they differ only in speed and in the CPU they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorna::proto::crc16_kernels {

using Kernel = uint16_t (*)(uint16_t crc, const uint8_t* data, std::size_t size);

// One table lookup per byte: the reference, simplest to read.
uint16_t bytewise(uint16_t crc, const uint8_t* data, std::size_t size);

// Sixteen bytes per step through sixteen tables; runs on any CPU.
uint16_t slice16(uint16_t crc, const uint8_t* data, std::size_t size);

// Carry-less multiplication folding 64 bytes per step (x86-64 with PCLMULQDQ).
// Null where the build has no such path; call only if pclmul_supported().
extern const Kernel pclmul;
bool pclmul_supported();

// The same, 256 bytes per step with four 128-bit lanes per multiplication
// (x86-64 with VPCLMULQDQ and AVX-512). Null where the build has no such
// path; call only if vpclmul_supported().
extern const Kernel vpclmul;
bool vpclmul_supported();

// The kernel crc16() uses and its name, chosen once per process.
struct Choice {
    Kernel kernel;
    std::string_view name;
};
const Choice& active();

}  // namespace vorna::proto::crc16_kernels

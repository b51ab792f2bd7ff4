#include "algo/nn/float16.hpp"

#include <bit>
#include <cmath>

namespace vorna::nn {

float half_to_float(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1fu;
    const uint32_t fraction = bits & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: fraction * 2^-24, exact in float.
        const float magnitude = std::ldexp(static_cast<float>(fraction), -24);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)  // infinity or NaN, payload kept
        return std::bit_cast<float>(sign | 0x7f800000u | (fraction << 13));
    // Rebias the exponent from 15 to 127.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (fraction << 13));
}

}  // namespace vorna::nn

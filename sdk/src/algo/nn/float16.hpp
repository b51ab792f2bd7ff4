// IEEE-754 binary16 to binary32 widening (exact: every half value is a float).
#pragma once

#include <cstdint>

namespace vorna::nn {

float half_to_float(uint16_t bits);

}  // namespace vorna::nn

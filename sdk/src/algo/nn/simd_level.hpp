// Which vector instructions the kernels use. Chosen once per process from
// the CPU (and VORNA_CPU_BASELINE), read by each kernel when a model is
// planned; a plan keeps the kernels it was planned with.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vorna::nn {

enum class SimdLevel {
    Baseline,  // what every x86-64 runs (SSE2), or plain C++ elsewhere
    Avx2,      // AVX2 with FMA
    Avx512,    // AVX-512F with FMA
};

std::string_view simd_level_name(SimdLevel level);

// The level new plans use: the best this CPU runs, or Baseline when the
// environment variable VORNA_CPU_BASELINE is set to anything but "" or "0".
SimdLevel simd_level();

// Every level this CPU runs, lowest first (whatever the environment says).
std::vector<SimdLevel> supported_simd_levels();

// For tests: plan with `level` (one of the supported ones) until reset with
// std::nullopt.
void override_simd_level(std::optional<SimdLevel> level);

}  // namespace vorna::nn

/*
 * Picks the vector level the kernels use. The CPU's features give the best level, an environment
 * switch can force Baseline, and a test override beats both. simd_level caches the detected or
 * forced level on its first call. supported_simd_levels caches detection on its own, so it ignores
 * the environment.
 */
#include "algo/nn/simd_level.hpp"

#include <atomic>
#include <cstdlib>

namespace vorna::nn {
namespace {

SimdLevel best_supported() {
#if defined(__x86_64__) && defined(__GNUC__)
    // libgcc's checks include the OS saving the wider registers (XGETBV).
    __builtin_cpu_init();
    // Checked from best down, so the first match wins; AVX-512F without FMA falls through to the
    // AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) return SimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
#endif
    return SimdLevel::Baseline;
}

bool baseline_forced() {
    const char* value = std::getenv("VORNA_CPU_BASELINE");
    // Unset, empty and "0" leave detection on; any other text forces Baseline.
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

constexpr int kNoOverride = -1;
std::atomic<int> override_level{kNoOverride};

}  // namespace

std::string_view simd_level_name(SimdLevel level) {
    switch (level) {
    case SimdLevel::Baseline: return "baseline";
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx512: return "avx512";
    }
    return "baseline";
}

SimdLevel simd_level() {
    if (const int forced = override_level.load(std::memory_order_relaxed); forced != kNoOverride)
        return static_cast<SimdLevel>(forced);
    // Read once per process, so later changes to VORNA_CPU_BASELINE have no effect.
    static const SimdLevel level = baseline_forced() ? SimdLevel::Baseline : best_supported();
    return level;
}

std::vector<SimdLevel> supported_simd_levels() {
    static const SimdLevel best = best_supported();
    std::vector<SimdLevel> levels;
    for (SimdLevel l : {SimdLevel::Baseline, SimdLevel::Avx2, SimdLevel::Avx512})
        if (static_cast<int>(l) <= static_cast<int>(best)) levels.push_back(l);
    return levels;
}

void override_simd_level(std::optional<SimdLevel> level) {
    override_level.store(level ? static_cast<int>(*level) : kNoOverride, std::memory_order_relaxed);
}

}  // namespace vorna::nn

// What the hot kernels share to use the vector unit of the CPU they run on.
#pragma once

#include <cstring>

namespace vorna::nn {

// Marks a function to be compiled twice, for plain x86-64 and for AVX2, the
// loader picking one by the CPU. AVX2 without FMA: products and sums are
// rounded exactly as in the plain build, so results do not depend on the CPU.
// Helpers such a function calls must be inlined into it to profit.
// Not under ThreadSanitizer: its runtime is not up yet when the loader runs
// the clone resolvers, which it instruments.
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define VORNA_NN_CPU_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VORNA_NN_CPU_CLONES
#endif
#define VORNA_NN_INLINE [[gnu::always_inline]] inline

// kLanes floats as one value: two SSE registers on plain x86-64, one AVX
// register in the AVX2 build, the equivalent elsewhere.
inline constexpr int kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

VORNA_NN_INLINE void load_lanes(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }

VORNA_NN_INLINE void store_lanes(float* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace vorna::nn

// The vector operations the hot kernels are written in, once per level of
// SimdLevel. A kernel is a template over one of these structs; its entry
// point for a level carries the level's target attribute and gnu::flatten,
// so the template and these operations are compiled into it for that level
// alone, while the rest of the build keeps the plain x86-64 baseline.
#pragma once

#include "algo/nn/simd_level.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VORNA_NN_X86_LEVELS 1
#define VORNA_NN_TARGET_AVX2 gnu::target("avx2,fma")
#define VORNA_NN_TARGET_AVX512 gnu::target("avx512f,avx2,fma")
#endif

namespace vorna::nn::simd {

// GCC vector types: SSE2 on any x86-64, the native vector unit elsewhere.
struct Baseline {
    static constexpr int kLanes = 4;
    using V = float __attribute__((vector_size(kLanes * sizeof(float))));

    static V zero() { return V{}; }
    static V splat(float x) { return V{x, x, x, x}; }
    static V load(const float* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
    // p[first...] into lanes [first, first + count), zeros elsewhere; nothing
    // else is read.
    static V load_lanes(const float* p, int first, int count) {
        V v{};
        for (int i = first; i < first + count; ++i) v[i] = p[i];
        return v;
    }
    // Lanes [first, first + count) of v to p[first...]; nothing else is touched.
    static void store_lanes(float* p, V v, int first, int count) {
        for (int i = first; i < first + count; ++i) p[i] = v[i];
    }
    // p[0], p[1], p[0], p[1], ...: two neighbouring values in every pair of lanes.
    static V load_pair_splat(const float* p) { return V{p[0], p[1], p[0], p[1]}; }
    // Lane k of the result is v[2k] + v[2k + 1] for k < kLanes / 2; the rest
    // are unspecified.
    static V add_pairs(V v) { return V{v[0] + v[1], v[2] + v[3], 0.0f, 0.0f}; }
    static V mul_add(V a, V b, V c) { return a * b + c; }
    static V add(V a, V b) { return a + b; }
    // std::max(a, b) lane by lane: a unless a < b, so a NaN in b is skipped.
    static V max(V a, V b) { return a < b ? b : a; }
    // std::min(std::max(v, lo), hi) lane by lane: NaN passes through.
    static V clamp(V v, V lo, V hi) {
        const V low = v < lo ? lo : v;
        return hi < low ? hi : low;
    }
};

#ifdef VORNA_NN_X86_LEVELS

struct Avx2 {
    static constexpr int kLanes = 8;
    using V = __m256;

    [[VORNA_NN_TARGET_AVX2]] static V zero() { return _mm256_setzero_ps(); }
    [[VORNA_NN_TARGET_AVX2]] static V splat(float x) { return _mm256_set1_ps(x); }
    [[VORNA_NN_TARGET_AVX2]] static V load(const float* p) { return _mm256_loadu_ps(p); }
    [[VORNA_NN_TARGET_AVX2]] static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    [[VORNA_NN_TARGET_AVX2]] static __m256i lane_mask(int first, int count) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(first - 1)),
                                _mm256_cmpgt_epi32(_mm256_set1_epi32(first + count), lane));
    }
    // Masked-off lanes are not accessed at all.
    [[VORNA_NN_TARGET_AVX2]] static V load_lanes(const float* p, int first, int count) {
        return _mm256_maskload_ps(p, lane_mask(first, count));
    }
    [[VORNA_NN_TARGET_AVX2]] static void store_lanes(float* p, V v, int first, int count) {
        _mm256_maskstore_ps(p, lane_mask(first, count), v);
    }
    // One 64-bit broadcast: a load, no shuffle.
    [[VORNA_NN_TARGET_AVX2]] static V load_pair_splat(const float* p) {
        double pair;
        std::memcpy(&pair, p, sizeof pair);
        return _mm256_castpd_ps(_mm256_set1_pd(pair));
    }
    [[VORNA_NN_TARGET_AVX2]] static V add_pairs(V v) {
        const V sums = _mm256_add_ps(v, _mm256_permute_ps(v, 0xB1));  // lanes 2k and 2k + 1 swapped
        return _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    }
    [[VORNA_NN_TARGET_AVX2]] static V mul_add(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    [[VORNA_NN_TARGET_AVX2]] static V add(V a, V b) { return _mm256_add_ps(a, b); }
    // maxps/minps return their second operand when either is NaN.
    [[VORNA_NN_TARGET_AVX2]] static V max(V a, V b) { return _mm256_max_ps(b, a); }
    [[VORNA_NN_TARGET_AVX2]] static V clamp(V v, V lo, V hi) { return _mm256_min_ps(hi, _mm256_max_ps(lo, v)); }
};

struct Avx512 {
    static constexpr int kLanes = 16;
    using V = __m512;

    [[VORNA_NN_TARGET_AVX512]] static V zero() { return _mm512_setzero_ps(); }
    [[VORNA_NN_TARGET_AVX512]] static V splat(float x) { return _mm512_set1_ps(x); }
    [[VORNA_NN_TARGET_AVX512]] static V load(const float* p) { return _mm512_loadu_ps(p); }
    [[VORNA_NN_TARGET_AVX512]] static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static __mmask16 lane_mask(int first, int count) { return static_cast<__mmask16>(((1u << count) - 1u) << first); }
    // Masked-off lanes are not accessed at all.
    [[VORNA_NN_TARGET_AVX512]] static V load_lanes(const float* p, int first, int count) {
        return _mm512_maskz_loadu_ps(lane_mask(first, count), p);
    }
    [[VORNA_NN_TARGET_AVX512]] static void store_lanes(float* p, V v, int first, int count) {
        _mm512_mask_storeu_ps(p, lane_mask(first, count), v);
    }
    [[VORNA_NN_TARGET_AVX512]] static V load_pair_splat(const float* p) {
        double pair;
        std::memcpy(&pair, p, sizeof pair);
        return _mm512_castpd_ps(_mm512_set1_pd(pair));
    }
    [[VORNA_NN_TARGET_AVX512]] static V add_pairs(V v) {
        const V sums = _mm512_add_ps(v, _mm512_maskz_permute_ps(0xFFFF, v, 0xB1));  // lanes 2k and 2k + 1 swapped
        return _mm512_maskz_permutexvar_ps(
            0xFFFF, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14), sums);
    }
    [[VORNA_NN_TARGET_AVX512]] static V mul_add(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    [[VORNA_NN_TARGET_AVX512]] static V add(V a, V b) { return _mm512_add_ps(a, b); }
    // The zero-masking forms: GCC 12 warns about the plain ones' undefined
    // pass-through operand.
    [[VORNA_NN_TARGET_AVX512]] static V max(V a, V b) { return _mm512_maskz_max_ps(0xFFFF, b, a); }
    [[VORNA_NN_TARGET_AVX512]] static V clamp(V v, V lo, V hi) {
        return _mm512_maskz_min_ps(0xFFFF, hi, _mm512_maskz_max_ps(0xFFFF, lo, v));
    }
};

#endif

// Floats per vector at `level`.
inline int lanes(SimdLevel level) {
#ifdef VORNA_NN_X86_LEVELS
    if (level == SimdLevel::Avx512) return Avx512::kLanes;
    if (level == SimdLevel::Avx2) return Avx2::kLanes;
#endif
    return Baseline::kLanes;
}

// One kernel entry point per level, picked once when a model is planned.
template <class Fn>
struct ByLevel {
    Fn baseline;
    Fn avx2;
    Fn avx512;
    Fn pick(SimdLevel level) const {
        if (level == SimdLevel::Avx512 && avx512) return avx512;
        if (level == SimdLevel::Avx2 && avx2) return avx2;
        return baseline;
    }
};

}  // namespace vorna::nn::simd

// Defines `name` as the simd::ByLevel table of entry points
// `void name_<level> params` that call `body<Isa> args`: `body` and
// everything it calls is compiled into each entry for that level.
#ifdef VORNA_NN_X86_LEVELS
#define VORNA_NN_ENTRY_POINTS(name, body, params, args)                                                          \
    [[gnu::flatten]] void name##_baseline params { body<::vorna::nn::simd::Baseline> args; }                     \
    [[gnu::flatten, VORNA_NN_TARGET_AVX2]] void name##_avx2 params { body<::vorna::nn::simd::Avx2> args; }       \
    [[gnu::flatten, VORNA_NN_TARGET_AVX512]] void name##_avx512 params { body<::vorna::nn::simd::Avx512> args; } \
    constexpr ::vorna::nn::simd::ByLevel<void(*) params> name { name##_baseline, name##_avx2, name##_avx512 }
#else
#define VORNA_NN_ENTRY_POINTS(name, body, params, args)                                      \
    [[gnu::flatten]] void name##_baseline params { body<::vorna::nn::simd::Baseline> args; } \
    constexpr ::vorna::nn::simd::ByLevel<void(*) params> name { name##_baseline, nullptr, nullptr }
#endif

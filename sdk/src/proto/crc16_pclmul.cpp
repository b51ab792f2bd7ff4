// CRC-16/MODBUS by carry-less multiplication: the input is folded into four
// 128-bit accumulators, 64 bytes per step, then into one; the last 16 bytes
// of state and any tail go through slice-by-16. Where the CPU multiplies four
// 128-bit lanes at once (VPCLMULQDQ on 512-bit registers), sixteen
// accumulators take 256 bytes per step first. Only this file uses
// instructions beyond the x86-64 baseline, and only after crc16() has checked
// the CPU, so the rest of the build still runs on any x86-64.
#include "proto/crc16_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define VORNA_PCLMUL [[gnu::target("pclmul"), gnu::always_inline]] inline
#define VORNA_WIDE_TARGET gnu::target("pclmul,vpclmulqdq,avx512f")

namespace vorna::proto::crc16_kernels {
namespace {

// x^exponent mod P, with P = x^16 + x^15 + x^2 + 1 (0x8005 with its top term).
constexpr uint32_t x_pow_mod(unsigned exponent) {
    uint32_t r = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    return r;
}

// Bytes are bit-reflected: bit 0 of the first byte is the highest power, so
// a 64-bit lane holds degree d at bit 63-d. The carry-less product of two
// such lanes lands one degree short in its 128-bit result, hence x^(e-1).
constexpr uint64_t reflected_x_pow_mod(unsigned exponent) {
    const uint32_t r = x_pow_mod(exponent - 1);
    uint64_t out = 0;
    for (unsigned d = 0; d < 16; ++d)
        if ((r >> d) & 1) out |= uint64_t{1} << (63 - d);
    return out;
}

// Constants to carry an accumulator `Bits` further along the message: its
// low lane (the earlier eight bytes) moves by Bits + 64, its high lane by Bits.
template <unsigned Bits>
VORNA_PCLMUL __m128i fold_constants() {
    constexpr uint64_t high = reflected_x_pow_mod(Bits), low = reflected_x_pow_mod(Bits + 64);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

VORNA_PCLMUL __m128i fold(__m128i acc, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(acc, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VORNA_PCLMUL __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

constexpr std::size_t BLOCK = 16;
constexpr std::size_t STRIDE = 4 * BLOCK;

// Folds the rest of the input into four accumulators holding consecutive
// 16-byte blocks (a0 the earliest), then into one, and finishes the CRC.
VORNA_PCLMUL uint16_t finish(__m128i a0, __m128i a1, __m128i a2, __m128i a3, const uint8_t* data, std::size_t size) {
    const __m128i by_stride = fold_constants<STRIDE * 8>();
    const __m128i by_block = fold_constants<BLOCK * 8>();
    for (; size >= STRIDE; data += STRIDE, size -= STRIDE) {
        a0 = fold(a0, by_stride, load(data));
        a1 = fold(a1, by_stride, load(data + BLOCK));
        a2 = fold(a2, by_stride, load(data + 2 * BLOCK));
        a3 = fold(a3, by_stride, load(data + 3 * BLOCK));
    }
    __m128i acc = fold(fold(fold(a0, by_block, a1), by_block, a2), by_block, a3);
    for (; size >= BLOCK; data += BLOCK, size -= BLOCK) acc = fold(acc, by_block, load(data));

    // The accumulator is congruent to everything read so far: its CRC from a
    // zero state is the running CRC.
    alignas(16) uint8_t rest[BLOCK];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
    return slice16(slice16(0, rest, BLOCK), data, size);
}

[[gnu::target("pclmul")]] uint16_t crc16_pclmul(uint16_t crc, const uint8_t* data, std::size_t size) {
    if (size < STRIDE) return slice16(crc, data, size);
    // The running state enters by XOR into the first two bytes.
    const __m128i a0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(crc));
    return finish(a0, load(data + BLOCK), load(data + 2 * BLOCK), load(data + 3 * BLOCK), data + STRIDE, size - STRIDE);
}

// ---- four lanes per instruction -------------------------------------------------

constexpr std::size_t WIDE = 4 * STRIDE;

[[VORNA_WIDE_TARGET, gnu::always_inline]] inline __m512i fold(__m512i acc, __m512i constants, __m512i next) {
    const __m512i low = _mm512_clmulepi64_epi128(acc, constants, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(acc, constants, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

[[VORNA_WIDE_TARGET, gnu::always_inline]] inline __m512i load_wide(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Each 128-bit lane is carried as fold() carries one accumulator. (Here and
// below, the unmasked forms of the intrinsics trip g++ 12's -Wmaybe-uninitialized.)
template <unsigned Bits>
[[VORNA_WIDE_TARGET, gnu::always_inline]] inline __m512i wide_fold_constants() {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, fold_constants<Bits>());
}

[[VORNA_WIDE_TARGET]] uint16_t crc16_vpclmul(uint16_t crc, const uint8_t* data, std::size_t size) {
    if (size < WIDE) return crc16_pclmul(crc, data, size);
    const __m512i by_wide = wide_fold_constants<WIDE * 8>();
    const __m512i by_stride = wide_fold_constants<STRIDE * 8>();

    // Sixteen accumulators, 16 bytes apart, in four registers of four lanes.
    __m512i z0 =
        _mm512_xor_si512(load_wide(data), _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(crc), 0));
    __m512i z1 = load_wide(data + STRIDE);
    __m512i z2 = load_wide(data + 2 * STRIDE);
    __m512i z3 = load_wide(data + 3 * STRIDE);
    data += WIDE;
    size -= WIDE;
    for (; size >= WIDE; data += WIDE, size -= WIDE) {
        z0 = fold(z0, by_wide, load_wide(data));
        z1 = fold(z1, by_wide, load_wide(data + STRIDE));
        z2 = fold(z2, by_wide, load_wide(data + 2 * STRIDE));
        z3 = fold(z3, by_wide, load_wide(data + 3 * STRIDE));
    }
    // Each register carried one stride on, onto the next: the last holds the
    // last four blocks read.
    z3 = fold(fold(fold(z0, by_stride, z1), by_stride, z2), by_stride, z3);
    return finish(_mm512_maskz_extracti32x4_epi32(0xF, z3, 0), _mm512_maskz_extracti32x4_epi32(0xF, z3, 1),
                  _mm512_maskz_extracti32x4_epi32(0xF, z3, 2), _mm512_maskz_extracti32x4_epi32(0xF, z3, 3), data, size);
}

}  // namespace

const Kernel pclmul = &crc16_pclmul;
const Kernel vpclmul = &crc16_vpclmul;

bool pclmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

bool vpclmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("avx512f");
}

}  // namespace vorna::proto::crc16_kernels

#else

namespace vorna::proto::crc16_kernels {

const Kernel pclmul = nullptr;
const Kernel vpclmul = nullptr;
bool pclmul_supported() { return false; }
bool vpclmul_supported() { return false; }

}  // namespace vorna::proto::crc16_kernels

#endif

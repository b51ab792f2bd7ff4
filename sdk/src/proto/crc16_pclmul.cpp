// CRC-16/MODBUS by carry-less multiplication: the input is folded into four
// 128-bit accumulators, 64 bytes per step, then into one; the last 16 bytes
// of state and any tail go through slice-by-16. Only this file uses
// instructions beyond the x86-64 baseline, and only after crc16() has checked
// the CPU, so the rest of the build still runs on any x86-64.
#include "proto/crc16_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define VORNA_PCLMUL [[gnu::target("pclmul"), gnu::always_inline]] inline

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

[[gnu::target("pclmul")]] uint16_t crc16_pclmul(uint16_t crc, const uint8_t* data, std::size_t size) {
    if (size < STRIDE) return slice16(crc, data, size);

    const __m128i by_stride = fold_constants<STRIDE * 8>();
    const __m128i by_block = fold_constants<BLOCK * 8>();

    // The running state enters by XOR into the first two bytes.
    __m128i a0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(crc));
    __m128i a1 = load(data + BLOCK);
    __m128i a2 = load(data + 2 * BLOCK);
    __m128i a3 = load(data + 3 * BLOCK);
    data += STRIDE;
    size -= STRIDE;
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

}  // namespace

const Kernel pclmul = &crc16_pclmul;

bool pclmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

}  // namespace vorna::proto::crc16_kernels

#else

namespace vorna::proto::crc16_kernels {

const Kernel pclmul = nullptr;
bool pclmul_supported() { return false; }

}  // namespace vorna::proto::crc16_kernels

#endif

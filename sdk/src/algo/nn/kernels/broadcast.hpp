// Element-wise binary operators with numpy-style broadcasting (ADD, MUL).
#pragma once

#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/kernel.hpp"

#include <array>
#include <cstddef>

namespace vorna::nn {

// The iteration of a broadcast, folded to the fewest dimensions: size-1
// output dimensions dropped, neighbours with the same broadcast pattern merged.
struct Broadcast {
    Shape output;
    int rank = 0;  // of the folded iteration space
    std::array<ptrdiff_t, kMaxRank> size{};
    std::array<ptrdiff_t, kMaxRank> stride_a{};  // 0 where a repeats
    std::array<ptrdiff_t, kMaxRank> stride_b{};

    // out[i] = f(a[...], b[...]) over the output in row-major order.
    template <class F>
    void apply(const float* a, const float* b, float* out, F f) const {
        if (rank == 0) {
            out[0] = f(a[0], b[0]);
            return;
        }
        std::array<ptrdiff_t, kMaxRank> index{};
        const int last = rank - 1;
        const ptrdiff_t n = size[static_cast<size_t>(last)];
        const ptrdiff_t sa = stride_a[static_cast<size_t>(last)], sb = stride_b[static_cast<size_t>(last)];
        for (;;) {
            ptrdiff_t offset_a = 0, offset_b = 0;
            for (int d = 0; d < last; ++d) {
                offset_a += index[static_cast<size_t>(d)] * stride_a[static_cast<size_t>(d)];
                offset_b += index[static_cast<size_t>(d)] * stride_b[static_cast<size_t>(d)];
            }
            const float* __restrict pa = a + offset_a;
            const float* __restrict pb = b + offset_b;
            float* __restrict po = out;
            if (sa != 0 && sb != 0) {
                for (ptrdiff_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
            } else if (sa == 0) {
                const float va = pa[0];
                for (ptrdiff_t i = 0; i < n; ++i) po[i] = f(va, pb[i]);
            } else {
                const float vb = pb[0];
                for (ptrdiff_t i = 0; i < n; ++i) po[i] = f(pa[i], vb);
            }
            out += n;
            int d = last - 1;
            for (; d >= 0; --d) {
                if (++index[static_cast<size_t>(d)] < size[static_cast<size_t>(d)]) break;
                index[static_cast<size_t>(d)] = 0;
            }
            if (d < 0) return;
        }
    }
};

Result<Broadcast, std::string> broadcast(const Shape& a, const Shape& b);

// The shared prepare of ADD and MUL: two FLOAT32 inputs, broadcast shapes,
// the fused activation of the options.
struct BinaryParams {
    int32_t a = 0, b = 0, output = 0;
    Broadcast shape;
    Activation activation;
};
Result<BinaryParams, std::string> prepare_binary(const NodeContext& ctx, int8_t fused_activation_code);

}  // namespace vorna::nn

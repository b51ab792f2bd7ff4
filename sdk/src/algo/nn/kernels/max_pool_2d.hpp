// MAX_POOL_2D as the plan sees it, and its per-window vector code, which a
// convolution fused with the pool that follows it shares.
#pragma once

#include "algo/nn/kernels/pool_common.hpp"
#include "algo/nn/kernels/simd.hpp"

#include <algorithm>
#include <limits>

namespace vorna::nn {

class MaxPool2D final : public Op {
public:
    explicit MaxPool2D(PoolParams p);
    void eval(const Tensors& t) const override;

    const PoolParams& params() const { return p_; }

private:
    PoolParams p_;
    void (*run_)(const PoolParams&, const float*, float*);
};

namespace pool {

// NV vectors of channels from `c` on, over one window: NV independent
// maxima in flight; the fused activation (the ReLU after a pool) is applied
// before they leave the registers.
template <class Isa, int NV>
inline void max_vectors(const PoolParams& p, const float* corner, ptrdiff_t row_step, const TapRange& ry,
                        const TapRange& rx, ptrdiff_t c, float* o) {
    using V = typename Isa::V;
    constexpr int L = Isa::kLanes;
    V m[NV];
    for (int v = 0; v < NV; ++v) m[v] = Isa::splat(std::numeric_limits<float>::lowest());
    for (int y = 0; y < ry.end - ry.first; ++y) {
        const float* cell = corner + y * row_step + c;
        for (int x = 0; x < rx.end - rx.first; ++x, cell += p.channels)
            for (int v = 0; v < NV; ++v) m[v] = Isa::max(m[v], Isa::load(cell + v * L));
    }
    if (p.activation.clamps) {
        const V lo = Isa::splat(p.activation.lo), hi = Isa::splat(p.activation.hi);
        for (int v = 0; v < NV; ++v) m[v] = Isa::clamp(m[v], lo, hi);
    }
    for (int v = 0; v < NV; ++v) Isa::store(o + c + v * L, m[v]);
}

// One output pixel: its window's top-left cell is `corner`, rows
// `row_step` apart, cells p.channels apart. Channels innermost, up to four
// vectors at a time, then one value at a time.
template <class Isa>
inline void max_window(const PoolParams& p, const float* corner, ptrdiff_t row_step, const TapRange& ry,
                       const TapRange& rx, float* o) {
    constexpr int L = Isa::kLanes;
    const ptrdiff_t channels = p.channels;
    ptrdiff_t c = 0;
    for (; c + 4 * L <= channels; c += 4 * L) max_vectors<Isa, 4>(p, corner, row_step, ry, rx, c, o);
    for (; c + L <= channels; c += L) max_vectors<Isa, 1>(p, corner, row_step, ry, rx, c, o);
    for (; c < channels; ++c) {
        float m = std::numeric_limits<float>::lowest();
        for (int y = 0; y < ry.end - ry.first; ++y) {
            const float* cell = corner + y * row_step + c;
            for (int x = 0; x < rx.end - rx.first; ++x, cell += channels) m = std::max(m, *cell);
        }
        o[c] = p.activation(m);
    }
}

}  // namespace pool
}  // namespace vorna::nn

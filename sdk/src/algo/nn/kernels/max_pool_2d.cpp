// MAX_POOL_2D: per-channel maximum over the in-bounds cells of each window.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/pool_common.hpp"
#include "algo/nn/kernels/simd.hpp"

#include <algorithm>
#include <limits>

namespace vorna::nn {
namespace {

// NV vectors of channels from `c` on, over one window: NV independent
// maxima in flight; the fused activation (the ReLU after a pool) is applied
// before they leave the registers.
template <class Isa, int NV>
inline void pool_vectors(const PoolParams& p, const float* corner, ptrdiff_t row_step, const TapRange& ry,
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

// Channels innermost, up to four vectors at a time, then one value at a time.
template <class Isa>
void max_pool(const PoolParams& p, const float* in, float* o) {
    constexpr int L = Isa::kLanes;
    const ptrdiff_t channels = p.channels;
    const ptrdiff_t row_step = ptrdiff_t{p.in_w} * channels;
    for (int b = 0; b < p.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * p.in_h * row_step;
        for (const TapRange& ry : p.rows.taps) {
            for (const TapRange& rx : p.cols.taps) {
                const float* corner = image + ry.in_first * row_step + ptrdiff_t{rx.in_first} * channels;
                ptrdiff_t c = 0;
                for (; c + 4 * L <= channels; c += 4 * L) pool_vectors<Isa, 4>(p, corner, row_step, ry, rx, c, o);
                for (; c + L <= channels; c += L) pool_vectors<Isa, 1>(p, corner, row_step, ry, rx, c, o);
                for (; c < channels; ++c) {
                    float m = std::numeric_limits<float>::lowest();
                    for (int y = 0; y < ry.end - ry.first; ++y) {
                        const float* cell = corner + y * row_step + c;
                        for (int x = 0; x < rx.end - rx.first; ++x, cell += channels) m = std::max(m, *cell);
                    }
                    o[c] = p.activation(m);
                }
                o += channels;
            }
        }
    }
}

VORNA_NN_ENTRY_POINTS(max_pool_at, max_pool, (const PoolParams& p, const float* in, float* o), (p, in, o));

class MaxPool2D final : public Op {
public:
    explicit MaxPool2D(PoolParams p) : p_(std::move(p)), run_(max_pool_at.pick(simd_level())) {}
    void eval(const Tensors& t) const override { run_(p_, t.in(p_.input), t.out(p_.output)); }

private:
    PoolParams p_;
    decltype(max_pool_at.baseline) run_;
};

}  // namespace

Result<Prepared, std::string> prepare_max_pool_2d(const NodeContext& ctx) {
    auto params = prepare_pool(ctx);
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().output_shape();
    prepared.op = std::make_unique<MaxPool2D>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

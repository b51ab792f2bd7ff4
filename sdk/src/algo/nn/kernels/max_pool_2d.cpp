// MAX_POOL_2D: per-channel maximum over the in-bounds cells of each window.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/pool_common.hpp"
#include "algo/nn/kernels/simd.hpp"

#include <algorithm>
#include <limits>

namespace vorna::nn {
namespace {

// The whole operator; channels innermost so the maxima run across SIMD lanes.
VORNA_NN_CPU_CLONES void max_pool(const PoolParams& p, const float* in, float* o) {
    const ptrdiff_t channels = p.channels;
    const ptrdiff_t row_step = ptrdiff_t{p.in_w} * channels;
    for (int b = 0; b < p.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * p.in_h * row_step;
        for (const TapRange& ry : p.rows.taps) {
            for (const TapRange& rx : p.cols.taps) {
                std::fill(o, o + channels, std::numeric_limits<float>::lowest());
                for (int y = 0; y < ry.end - ry.first; ++y) {
                    const float* __restrict cell =
                        image + (ry.in_first + y) * row_step + ptrdiff_t{rx.in_first} * channels;
                    for (int x = 0; x < rx.end - rx.first; ++x, cell += channels) {
                        float* __restrict out = o;
                        for (ptrdiff_t c = 0; c < channels; ++c) out[c] = std::max(out[c], cell[c]);
                    }
                }
                p.activation.apply(o, static_cast<size_t>(channels));
                o += channels;
            }
        }
    }
}

class MaxPool2D final : public Op {
public:
    explicit MaxPool2D(PoolParams p) : p_(std::move(p)) {}
    void eval(const Tensors& t) const override { max_pool(p_, t.in(p_.input), t.out(p_.output)); }

private:
    PoolParams p_;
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

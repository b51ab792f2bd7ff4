// AVERAGE_POOL_2D: per-channel mean over the in-bounds cells of each window;
// padding cells are not counted.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/pool_common.hpp"

#include <algorithm>

namespace vorna::nn {
namespace {

class AveragePool2D final : public Op {
public:
    explicit AveragePool2D(PoolParams p) : p_(std::move(p)) {}

    // The output is written densely in NHWC order, one pixel of channels per window.
    void eval(const Tensors& t) const override {
        const float* in = t.in(p_.input);
        float* o = t.out(p_.output);
        const ptrdiff_t channels = p_.channels;
        const ptrdiff_t row_step = ptrdiff_t{p_.in_w} * channels;
        for (int b = 0; b < p_.batches; ++b) {
            const float* image = in + ptrdiff_t{b} * p_.in_h * row_step;
            // A TapRange is one output row or column: in_first is its first in-bounds input cell,
            // and end - first is its in-bounds tap count.
            for (const TapRange& ry : p_.rows.taps) {
                for (const TapRange& rx : p_.cols.taps) {
                    // The sums accumulate in the output pixel itself, which holds exactly
                    // `channels` values.
                    std::fill(o, o + channels, 0.0f);
                    for (int y = 0; y < ry.end - ry.first; ++y) {
                        const float* cell = image + (ry.in_first + y) * row_step + ptrdiff_t{rx.in_first} * channels;
                        for (int x = 0; x < rx.end - rx.first; ++x, cell += channels)
                            for (ptrdiff_t c = 0; c < channels; ++c) o[c] += cell[c];
                    }
                    // Only in-bounds cells count: a 3x3 window clipped to 2x3 at an edge divides
                    // by 6, not 9.
                    const float count = static_cast<float>((ry.end - ry.first) * (rx.end - rx.first));
                    for (ptrdiff_t c = 0; c < channels; ++c) o[c] = p_.activation(o[c] / count);
                    o += channels;
                }
            }
        }
    }

private:
    PoolParams p_;
};

}  // namespace

// Validation, padding and the window taps all come from prepare_pool. Its error passes through
// unchanged.
Result<Prepared, std::string> prepare_average_pool_2d(const NodeContext& ctx) {
    auto params = prepare_pool(ctx);
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().output_shape();
    prepared.op = std::make_unique<AveragePool2D>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

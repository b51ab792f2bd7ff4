// MAX_POOL_2D: per-channel maximum over the in-bounds cells of each window.
#include "algo/nn/kernels/max_pool_2d.hpp"

#include "algo/nn/kernels/builtin_kernels.hpp"

namespace vorna::nn {
namespace {

// Walks each batch image and each output position in row-major order, writing channels consecutive
// outputs per position. The tap ranges give each window's first in-bounds cell, so padding cells
// are never read.
template <class Isa>
void max_pool(const PoolParams& p, const float* in, float* o) {
    const ptrdiff_t channels = p.channels;
    const ptrdiff_t row_step = ptrdiff_t{p.in_w} * channels;
    for (int b = 0; b < p.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * p.in_h * row_step;
        for (const TapRange& ry : p.rows.taps) {
            for (const TapRange& rx : p.cols.taps) {
                // The corner offset uses NHWC steps: rows in_w*channels floats apart, cells
                // channels floats apart.
                pool::max_window<Isa>(p, image + ry.in_first * row_step + ptrdiff_t{rx.in_first} * channels, row_step,
                                      ry, rx, o);
                o += channels;
            }
        }
    }
}

VORNA_NN_ENTRY_POINTS(max_pool_at, max_pool, (const PoolParams& p, const float* in, float* o), (p, in, o));

}  // namespace

// The vector width is picked once from simd_level at construction, so eval only calls through
// run_.
MaxPool2D::MaxPool2D(PoolParams p) : p_(std::move(p)), run_(max_pool_at.pick(simd_level())) {}

void MaxPool2D::eval(const Tensors& t) const { run_(p_, t.in(p_.input), t.out(p_.output)); }

Result<Prepared, std::string> prepare_max_pool_2d(const NodeContext& ctx) {
    auto params = prepare_pool(ctx);
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().output_shape();
    prepared.op = std::make_unique<MaxPool2D>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

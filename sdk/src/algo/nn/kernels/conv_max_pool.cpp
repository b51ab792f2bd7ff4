#include "algo/nn/kernels/conv_max_pool.hpp"

#include "algo/nn/kernels/conv_2d_tiles.hpp"

#include <algorithm>

namespace vorna::nn {
namespace {

// Pool outputs per stretch: with the front end's 5-wide, stride-4 pool over
// 64 channels, 129 columns of convolution, 33 KB.
constexpr int kStretch = 32;

// The convolution columns [first, end) that pool outputs [j0, j1) read.
std::pair<int, int> stretch_columns(const PoolParams& p, int j0, int j1) {
    const int first = p.cols.taps[static_cast<size_t>(j0)].in_first;
    int end = first;
    for (int j = j0; j < j1; ++j) {
        const TapRange& rx = p.cols.taps[static_cast<size_t>(j)];
        end = std::max(end, rx.in_first + (rx.end - rx.first));
    }
    return {first, end};
}

}  // namespace

template <class Isa>
void conv_max_pool(const ConvMaxPool& op, const Tensors& t) {
    const ConvWindow& w = op.conv_->window();
    const conv::Kernel& k = op.conv_->kernel();
    const PoolParams& p = op.pool_;
    const ptrdiff_t channels = p.channels;
    float* buffer = op.columns_.data();
    conv::Destinations out;
    for (size_t d = 0; d < k.destinations.size(); ++d) {
        out.base[d] = buffer + k.destinations[d].offset;
        out.stride[d] = k.destinations[d].pixel_stride;
    }
    const float* in = t.in(w.input);
    float* o = t.out(p.output);
    const int out_w = p.cols.out_size;
    for (int b = 0; b < w.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * w.in_h * w.in_w * w.in_c;
        for (int j0 = 0; j0 < out_w; j0 += kStretch) {
            const int j1 = std::min(out_w, j0 + kStretch);
            const auto [first, end] = stretch_columns(p, j0, j1);
            conv::columns<Isa>(w, k, out, image, w.rows.taps[0], first, end, -ptrdiff_t{first});
            for (int j = j0; j < j1; ++j, o += channels) {
                const TapRange& rx = p.cols.taps[static_cast<size_t>(j)];
                pool::max_window<Isa>(p, buffer + (rx.in_first - first) * channels, 0, p.rows.taps[0], rx, o);
            }
        }
    }
}

namespace {

VORNA_NN_ENTRY_POINTS(conv_max_pool_at, conv_max_pool, (const ConvMaxPool& op, const Tensors& t), (op, t));

}  // namespace

bool ConvMaxPool::can_fuse(const Conv2D& conv, const MaxPool2D& pool) {
    const ConvWindow& w = conv.window();
    const PoolParams& p = pool.params();
    if (w.groups() != 1 || w.rows.out_size != 1 || p.rows.out_size != 1) return false;
    const TapRange& row = p.rows.taps[0];
    if (row.end - row.first != 1 || row.in_first != 0) return false;
    for (const ConvPart& part : conv.parts())
        if (part.destination.tensor != p.input || part.destination.pixel_stride != p.channels ||
            part.destination.residual >= 0)
            return false;
    return true;
}

ConvMaxPool::ConvMaxPool(std::unique_ptr<Conv2D> conv, const MaxPool2D& pool)
    : conv_(std::move(conv)), pool_(pool.params()), entry_(conv_max_pool_at.pick(conv_->kernel().level)) {
    size_t widest = 0;
    for (int j0 = 0; j0 < pool_.cols.out_size; j0 += kStretch) {
        const auto [first, end] = stretch_columns(pool_, j0, std::min(pool_.cols.out_size, j0 + kStretch));
        widest = std::max(widest, static_cast<size_t>(end - first));
    }
    columns_.assign(widest * static_cast<size_t>(pool_.channels), 0.0f);
}

void ConvMaxPool::eval(const Tensors& tensors) const { entry_(*this, tensors); }

}  // namespace vorna::nn

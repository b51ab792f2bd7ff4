// A convolution whose whole result only a max pool reads, as one step, so
// the convolution's full result is never written to memory. Where the pool's
// windows are regular and lie inside the convolution's unpadded columns, a
// register tile computes the pixels of a few windows and stores only their
// maxima; elsewhere the convolution fills a small buffer a stretch of
// columns at a time and the pool reads it back from the first-level cache.
#pragma once

#include "algo/nn/kernels/conv_2d.hpp"
#include "algo/nn/kernels/max_pool_2d.hpp"

#include <memory>
#include <vector>

namespace vorna::nn {

class ConvMaxPool final : public Op {
public:
    // Whether `pool` reads all of `conv`'s output, which is one row high and
    // not grouped.
    static bool can_fuse(const Conv2D& conv, const MaxPool2D& pool);

    ConvMaxPool(std::unique_ptr<Conv2D> conv, const MaxPool2D& pool);
    void eval(const Tensors& tensors) const override;

private:
    using Entry = void (*)(const ConvMaxPool&, const Tensors&);

    std::unique_ptr<Conv2D> conv_;
    PoolParams pool_;
    mutable std::vector<float> columns_;  // one stretch of the convolution's result
    Entry entry_;
    // Pool outputs [tiles_begin_, tiles_end_) go through register tiles for
    // windows of this shape (an index into the shapes those are built for),
    // or none when tile_shape_ < 0.
    int tile_shape_ = -1;
    int tiles_begin_ = 0, tiles_end_ = 0;

    template <class Isa>
    friend void conv_max_pool(const ConvMaxPool& op, const Tensors& t);
};

}  // namespace vorna::nn

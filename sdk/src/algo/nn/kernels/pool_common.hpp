// What MAX_POOL_2D and AVERAGE_POOL_2D share: options, window geometry and
// the walk over output positions.
#pragma once

#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/kernel.hpp"
#include "algo/nn/kernels/window.hpp"

#include <cstddef>

namespace vorna::nn {

struct PoolParams {
    int32_t input = 0;
    int32_t output = 0;
    int batches = 0, in_h = 0, in_w = 0, channels = 0;
    AxisWindow rows, cols;  // every window has at least one in-bounds cell
    Activation activation;

    Shape output_shape() const { return Shape{batches, rows.out_size, cols.out_size, channels}; }

    // Calls visit(out, window) for every output pixel, where out points at
    // its channels and window(cell) visits the in-bounds input pixels in
    // row-major order.
    template <class Visit>
    void for_each_window(const float* in, float* out, Visit visit) const {
        const ptrdiff_t row_stride = ptrdiff_t{in_w} * channels;
        for (int b = 0; b < batches; ++b) {
            const float* image = in + ptrdiff_t{b} * in_h * row_stride;
            for (const TapRange& ry : rows.taps) {
                for (const TapRange& rx : cols.taps) {
                    auto window = [&](auto&& cell) {
                        for (int y = ry.in_first; y < ry.in_first + (ry.end - ry.first); ++y) {
                            const float* pixel = image + y * row_stride + ptrdiff_t{rx.in_first} * channels;
                            for (int x = rx.first; x < rx.end; ++x, pixel += channels) cell(pixel);
                        }
                    };
                    visit(out, window, (ry.end - ry.first) * (rx.end - rx.first));
                    out += channels;
                }
            }
        }
    }
};

Result<PoolParams, std::string> prepare_pool(const NodeContext& ctx);

}  // namespace vorna::nn

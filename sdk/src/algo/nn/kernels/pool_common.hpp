// What MAX_POOL_2D and AVERAGE_POOL_2D share: options and window geometry.
#pragma once

#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/kernel.hpp"
#include "algo/nn/kernels/window.hpp"

namespace vorna::nn {

struct PoolParams {
    int32_t input = 0;
    int32_t output = 0;
    int batches = 0, in_h = 0, in_w = 0, channels = 0;
    AxisWindow rows, cols;  // every window has at least one in-bounds cell
    Activation activation;

    Shape output_shape() const { return Shape{batches, rows.out_size, cols.out_size, channels}; }
};

Result<PoolParams, std::string> prepare_pool(const NodeContext& ctx);

}  // namespace vorna::nn

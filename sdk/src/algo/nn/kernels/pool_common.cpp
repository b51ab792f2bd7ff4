/*
 * Checks a 4-D NHWC float input and its Pool2DOptions and turns them into PoolParams: batch, size
 * and channel counts, the fused activation, and per-axis window tap ranges from axis_window with
 * dilation 1. It rejects inputs where some window has no in-bounds cell.
 */
#include "algo/nn/kernels/pool_common.hpp"

#include <fmt/format.h>

namespace vorna::nn {
namespace {

// A range with first >= end is empty; pooling it would leave the starting lowest float as the
// output.
bool every_window_has_a_cell(const AxisWindow& w) {
    for (const TapRange& r : w.taps)
        if (r.first >= r.end) return false;
    return true;
}

}  // namespace

Result<PoolParams, std::string> prepare_pool(const NodeContext& ctx) {
    if (auto r = ctx.expect_inputs(1, 1); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    const Shape& in = input.value()->shape;
    if (in.rank != 4) return Err{fmt::format("input must be 4-D, is {}", to_string(in))};

    const tfl::Pool2DOptions* options = ctx.op().builtin_options_as_Pool2DOptions();
    // Unlike MUL, pooling has no defaults, so missing options are an error.
    if (!options) return Err{std::string("options are missing")};
    auto padding = padding_from(options->padding());
    if (!padding) return Err{padding.error()};
    auto activation = fused_activation(options->fused_activation_function());
    if (!activation) return Err{activation.error()};

    PoolParams p;
    p.input = ctx.input_index(0);
    p.output = ctx.output_index();
    p.batches = in[0];
    p.in_h = in[1];
    p.in_w = in[2];
    p.channels = in[3];
    p.activation = activation.value();
    // Pooling windows have no dilation, hence the 1.
    auto rows = axis_window(p.in_h, options->filter_height(), options->stride_h(), 1, padding.value(), "height");
    if (!rows) return Err{rows.error()};
    auto cols = axis_window(p.in_w, options->filter_width(), options->stride_w(), 1, padding.value(), "width");
    if (!cols) return Err{cols.error()};
    p.rows = std::move(rows.value());
    p.cols = std::move(cols.value());
    if (!every_window_has_a_cell(p.rows) || !every_window_has_a_cell(p.cols))
        return Err{std::string("a pooling window lies entirely in the padding")};
    return p;
}

}  // namespace vorna::nn

// FULLY_CONNECTED: rows of the flattened input times the [units, depth]
// weights, optional bias, fused activation.
#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vorna::nn {
namespace {

// Everything eval needs, fixed at prepare time: tensor indices, the row count taken from the
// input's element count, and the weights reordered for the inner loop.
struct FullyConnectedParams {
    int32_t input = 0, output = 0;
    // rows times depth equals the input's element count; units is the weights' first dimension and
    // the width of each output row.
    int rows = 0, depth = 0, units = 0;
    // Transposed to [depth][units]: the inner loop runs over units while each
    // unit still sums its products in input order.
    std::vector<float> weights;
    std::vector<float> bias;  // zeros when the model has none
    Activation activation;
};

class FullyConnected final : public Op {
public:
    explicit FullyConnected(FullyConnectedParams p) : p_(std::move(p)) {}

    // Each output row is built as a sum of scaled weight rows, one per input value, so the
    // innermost loop walks o and w contiguously. Bias and activation are applied in a last pass
    // once all depth products are in, so the bias is added after every product.
    void eval(const Tensors& t) const override {
        const float* in = t.in(p_.input);
        float* out = t.out(p_.output);
        const ptrdiff_t units = p_.units;
        for (int r = 0; r < p_.rows; ++r) {
            float* __restrict o = out + r * units;
            const float* x = in + ptrdiff_t{r} * p_.depth;
            // Clearing first lets the depth loop use += alone; with depth 0 each output is just
            // activation(bias).
            std::fill(o, o + units, 0.0f);
            for (int d = 0; d < p_.depth; ++d) {
                const float v = x[d];
                // Row d holds the weight of input d for every unit, because prepare transposed the
                // model's [units, depth] layout.
                const float* __restrict w = p_.weights.data() + d * units;
                for (ptrdiff_t u = 0; u < units; ++u) o[u] += v * w[u];
            }
            for (ptrdiff_t u = 0; u < units; ++u) o[u] = p_.activation(o[u] + p_.bias[static_cast<size_t>(u)]);
        }
    }

private:
    FullyConnectedParams p_;
};

}  // namespace

// Accepts two or three inputs: input, constant weights and an optional constant bias.
Result<Prepared, std::string> prepare_fully_connected(const NodeContext& ctx) {
    if (auto r = ctx.expect_inputs(2, 3); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    auto weights = ctx.float_constant(1, "weights");
    if (!weights) return Err{weights.error()};
    const Shape& in = input.value()->shape;
    const Shape& w = weights.value()->shape;
    if (w.rank != 2) return Err{fmt::format("weights must be 2-D, are {}", to_string(w))};

    FullyConnectedParams p;
    p.input = ctx.input_index(0);
    p.output = ctx.output_index();
    p.units = w[0];
    p.depth = w[1];
    // Rows come from the total element count, not the shape, so any input that splits evenly is
    // accepted: an input [2,3,4] with weights [10,4] has 24 elements, depth 4, 6 rows, and gives
    // an output [6,10], or [2,3,10] with keep_num_dims.
    const int64_t total = in.elements();
    if (total % p.depth != 0)
        return Err{fmt::format("input {} does not split into rows of {}", to_string(in), p.depth)};
    p.rows = static_cast<int>(total / p.depth);

    // Sized before the optional input is looked at; ctx.input(2) is null both when the third input
    // is left out and when it is marked -1.
    p.bias.assign(static_cast<size_t>(p.units), 0.0f);
    if (const TensorInfo* bias_info = ctx.input(2)) {
        auto bias = ctx.float_constant(2, "bias");
        if (!bias) return Err{bias.error()};
        // Only the element count is checked, so a bias of any shape with units elements is
        // accepted.
        if (bias_info->shape.elements() != p.units)
            return Err{fmt::format("bias {} does not match {} units", to_string(bias_info->shape), p.units)};
        std::copy_n(bias_info->f32, p.units, p.bias.begin());
    }

    // Without options there is no fused activation (code 0), the default weights layout and the
    // flattened output.
    const tfl::FullyConnectedOptions* options = ctx.op().builtin_options_as_FullyConnectedOptions();
    auto activation = fused_activation(options ? options->fused_activation_function() : int8_t{0});
    if (!activation) return Err{activation.error()};
    p.activation = activation.value();
    if (options && options->weights_format() != 0)
        return Err{fmt::format("unsupported weights format {}", options->weights_format())};

    Shape out;
    // Keeping the dimensions needs the rows to run along the leading dimensions, so the last one
    // must equal depth; the output then copies the input shape with the last dimension set to
    // units.
    if (options && options->keep_num_dims()) {
        if (in.rank < 1 || in[in.rank - 1] != p.depth)
            return Err{fmt::format("keep_num_dims needs the input's last dimension to be {}, input is {}", p.depth,
                                   to_string(in))};
        out = in;
        out[out.rank - 1] = p.units;
    } else {
        out = Shape{p.rows, p.units};
    }

    // The source is [units][depth]; element (u, d) moves to d*units+u. With units 2 and depth 3,
    // src[1*3+2] (u 1, d 2) lands at 2*2+1 = 5.
    p.weights.resize(static_cast<size_t>(w.elements()));
    const float* src = weights.value()->f32;
    for (int u = 0; u < p.units; ++u)
        for (int d = 0; d < p.depth; ++d)
            p.weights[static_cast<size_t>(d) * p.units + u] = src[static_cast<size_t>(u) * p.depth + d];

    Prepared prepared;
    prepared.output_shape = out;
    prepared.op = std::make_unique<FullyConnected>(std::move(p));
    return prepared;
}

}  // namespace vorna::nn

// CONV_2D: NHWC input, OHWI filter, optional bias, channel groups, SAME or
// VALID padding, strides, dilations, fused activation.
#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vorna::nn {
namespace {

struct ConvParams {
    int32_t input = 0;
    int32_t output = 0;
    int batches = 0, in_h = 0, in_w = 0, in_c = 0, out_c = 0;
    int groups = 1, group_in_c = 0, group_out_c = 0;
    int kernel_w = 0, dilation_h = 1, dilation_w = 1;
    AxisWindow rows, cols;
    Activation activation;
    // Repacked [kh][kw][group_in_c][out_c], so that the innermost loop runs
    // over output channels (contiguous, vectorisable) while each channel
    // still sums its taps in the reference order ky, kx, ic.
    std::vector<float> filter;
    std::vector<float> bias;  // zeros when the model has none
};

class Conv2D final : public Op {
public:
    explicit Conv2D(ConvParams p) : p_(std::move(p)) {}

    void eval(const Tensors& t) const override {
        const float* in = t.in(p_.input);
        float* out = t.out(p_.output);
        const ptrdiff_t oc_n = p_.out_c;
        const ptrdiff_t row_stride = ptrdiff_t{p_.in_w} * p_.in_c;
        float* o = out;
        for (int b = 0; b < p_.batches; ++b) {
            const float* image = in + ptrdiff_t{b} * p_.in_h * row_stride;
            for (const TapRange& ry : p_.rows.taps) {
                for (const TapRange& rx : p_.cols.taps) {
                    std::fill(o, o + oc_n, 0.0f);
                    int iy = ry.in_first;
                    for (int ky = ry.first; ky < ry.end; ++ky, iy += p_.dilation_h) {
                        int ix = rx.in_first;
                        for (int kx = rx.first; kx < rx.end; ++kx, ix += p_.dilation_w) {
                            const float* pixel = image + iy * row_stride + ptrdiff_t{ix} * p_.in_c;
                            const float* taps =
                                p_.filter.data() + (ptrdiff_t{ky} * p_.kernel_w + kx) * p_.group_in_c * oc_n;
                            accumulate(pixel, taps, o);
                        }
                    }
                    for (ptrdiff_t c = 0; c < oc_n; ++c) o[c] = p_.activation(o[c] + p_.bias[static_cast<size_t>(c)]);
                    o += oc_n;
                }
            }
        }
    }

private:
    // o[g-slice] += pixel[g-slice] x taps, for every group.
    void accumulate(const float* pixel, const float* taps, float* o) const {
        const ptrdiff_t oc_n = p_.out_c;
        for (int g = 0; g < p_.groups; ++g) {
            const float* in_g = pixel + ptrdiff_t{g} * p_.group_in_c;
            float* __restrict out_g = o + ptrdiff_t{g} * p_.group_out_c;
            for (int ic = 0; ic < p_.group_in_c; ++ic) {
                const float v = in_g[ic];
                const float* __restrict w = taps + ic * oc_n + ptrdiff_t{g} * p_.group_out_c;
                for (int oc = 0; oc < p_.group_out_c; ++oc) out_g[oc] += v * w[oc];
            }
        }
    }

    ConvParams p_;
};

}  // namespace

Result<Prepared, std::string> prepare_conv_2d(const NodeContext& ctx) {
    if (auto r = ctx.expect_inputs(2, 3); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    auto filter = ctx.float_constant(1, "filter");
    if (!filter) return Err{filter.error()};
    const Shape& in = input.value()->shape;
    const Shape& f = filter.value()->shape;
    if (in.rank != 4) return Err{fmt::format("input must be 4-D, is {}", to_string(in))};
    if (f.rank != 4) return Err{fmt::format("filter must be 4-D, is {}", to_string(f))};

    ConvParams p;
    p.input = ctx.input_index(0);
    p.output = ctx.output_index();
    p.batches = in[0];
    p.in_h = in[1];
    p.in_w = in[2];
    p.in_c = in[3];
    p.out_c = f[0];
    p.kernel_w = f[2];
    p.group_in_c = f[3];
    if (p.in_c % p.group_in_c != 0)
        return Err{fmt::format("input channels {} are not a multiple of the filter's {}", p.in_c, p.group_in_c)};
    p.groups = p.in_c / p.group_in_c;
    if (p.out_c % p.groups != 0)
        return Err{fmt::format("output channels {} do not split into {} groups", p.out_c, p.groups)};
    p.group_out_c = p.out_c / p.groups;

    p.bias.assign(static_cast<size_t>(p.out_c), 0.0f);
    if (const TensorInfo* bias_info = ctx.input(2)) {
        auto bias = ctx.float_constant(2, "bias");
        if (!bias) return Err{bias.error()};
        if (bias_info->shape.elements() != p.out_c)
            return Err{fmt::format("bias {} does not match {} output channels", to_string(bias_info->shape), p.out_c)};
        std::copy_n(bias_info->f32, p.out_c, p.bias.begin());
    }

    const tfl::Conv2DOptions* options = ctx.op().builtin_options_as_Conv2DOptions();
    if (!options) return Err{std::string("options are missing")};
    auto padding = padding_from(options->padding());
    if (!padding) return Err{padding.error()};
    auto activation = fused_activation(options->fused_activation_function());
    if (!activation) return Err{activation.error()};
    p.activation = activation.value();
    p.dilation_h = options->dilation_h_factor();
    p.dilation_w = options->dilation_w_factor();
    auto rows = axis_window(p.in_h, f[1], options->stride_h(), p.dilation_h, padding.value(), "height");
    if (!rows) return Err{rows.error()};
    auto cols = axis_window(p.in_w, f[2], options->stride_w(), p.dilation_w, padding.value(), "width");
    if (!cols) return Err{cols.error()};
    p.rows = std::move(rows.value());
    p.cols = std::move(cols.value());

    // OHWI -> HWIO.
    const int kh = f[1], kw = f[2], ci = f[3], co = f[0];
    const float* src = filter.value()->f32;
    p.filter.resize(static_cast<size_t>(filter.value()->shape.elements()));
    for (int o = 0; o < co; ++o)
        for (int y = 0; y < kh; ++y)
            for (int x = 0; x < kw; ++x)
                for (int i = 0; i < ci; ++i)
                    p.filter[((static_cast<size_t>(y) * kw + x) * ci + i) * co + o] =
                        src[((static_cast<size_t>(o) * kh + y) * kw + x) * ci + i];

    Prepared prepared;
    prepared.output_shape = Shape{p.batches, p.rows.out_size, p.cols.out_size, p.out_c};
    prepared.op = std::make_unique<Conv2D>(std::move(p));
    return prepared;
}

}  // namespace vorna::nn

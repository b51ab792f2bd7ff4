// CONV_2D: NHWC input, OHWI filter, optional bias, channel groups, SAME or
// VALID padding, strides, dilations, fused activation.
#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/simd.hpp"
#include "algo/nn/kernels/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vorna::nn {
namespace {

constexpr int kTile = 4;  // output pixels per register block

struct ConvParams {
    int32_t input = 0;
    int32_t output = 0;
    int batches = 0, in_h = 0, in_w = 0, in_c = 0, out_c = 0;
    int groups = 1, group_in_c = 0, group_out_c = 0;
    int kernel_w = 0, stride_w = 1, dilation_h = 1, dilation_w = 1;
    AxisWindow rows, cols;
    Activation activation;
    // Repacked [kh][kw][group_in_c][out_c]: the inner loops run over output
    // channels (contiguous, vectorisable) while each output still sums its
    // products in the reference order ky, kx, ic, then adds the bias.
    std::vector<float> filter;
    std::vector<float> bias;  // zeros when the model has none
    // Output columns [block_begin, block_end) have their whole column window
    // inside the input; with one group and out_c a multiple of kLanes they
    // go kTile at a time through the register-blocked path.
    bool blocked = false;
    int block_begin = 0, block_end = 0;
};

// One output pixel, any tap range, any groups.
VORNA_NN_INLINE void convolve_pixel(const ConvParams& p, const float* image, const TapRange& ry, const TapRange& rx,
                                    float* o) {
    const ptrdiff_t oc_n = p.out_c;
    const ptrdiff_t row_stride = ptrdiff_t{p.in_w} * p.in_c;
    std::fill(o, o + oc_n, 0.0f);
    int iy = ry.in_first;
    for (int ky = ry.first; ky < ry.end; ++ky, iy += p.dilation_h) {
        int ix = rx.in_first;
        for (int kx = rx.first; kx < rx.end; ++kx, ix += p.dilation_w) {
            const float* pixel = image + iy * row_stride + ptrdiff_t{ix} * p.in_c;
            const float* taps = p.filter.data() + (ptrdiff_t{ky} * p.kernel_w + kx) * p.group_in_c * oc_n;
            for (int g = 0; g < p.groups; ++g) {
                const float* in_g = pixel + ptrdiff_t{g} * p.group_in_c;
                float* __restrict out_g = o + ptrdiff_t{g} * p.group_out_c;
                for (int ic = 0; ic < p.group_in_c; ++ic) {
                    const float v = in_g[ic];
                    const float* __restrict w = taps + ic * oc_n + ptrdiff_t{g} * p.group_out_c;
                    for (int oc = 0; oc < p.group_out_c; ++oc) out_g[oc] += v * w[oc];
                }
            }
        }
    }
    for (ptrdiff_t c = 0; c < oc_n; ++c) o[c] = p.activation(o[c] + p.bias[static_cast<size_t>(c)]);
}

// kTile neighbouring output pixels from column x0 on, all in the blocked
// range: a kTile x kLanes block of sums stays in registers while the taps
// stream past.
VORNA_NN_INLINE void convolve_block(const ConvParams& p, const float* image, const TapRange& ry, int x0, float* o) {
    const ptrdiff_t in_c = p.in_c, out_c = p.out_c;
    const ptrdiff_t row_stride = ptrdiff_t{p.in_w} * in_c;
    const ptrdiff_t step = ptrdiff_t{p.stride_w} * in_c;  // between neighbouring output pixels
    const TapRange& rx = p.cols.taps[static_cast<size_t>(x0)];
    const float* first_pixel = image + ry.in_first * row_stride + ptrdiff_t{rx.in_first} * in_c;
    const float* first_taps = p.filter.data() + ptrdiff_t{ry.first} * p.kernel_w * in_c * out_c;
    for (ptrdiff_t oc0 = 0; oc0 < out_c; oc0 += kLanes) {
        Lanes acc0{}, acc1{}, acc2{}, acc3{};
        for (int r = 0; r < ry.end - ry.first; ++r) {
            const float* px = first_pixel + r * p.dilation_h * row_stride;
            const float* w = first_taps + r * p.kernel_w * in_c * out_c + oc0;
            for (int kx = 0; kx < p.kernel_w; ++kx, px += ptrdiff_t{p.dilation_w} * in_c) {
                for (ptrdiff_t ic = 0; ic < in_c; ++ic, w += out_c) {
                    Lanes wv;
                    load_lanes(wv, w);
                    acc0 += px[ic] * wv;
                    acc1 += px[step + ic] * wv;
                    acc2 += px[2 * step + ic] * wv;
                    acc3 += px[3 * step + ic] * wv;
                }
            }
        }
        Lanes bias;
        load_lanes(bias, p.bias.data() + oc0);
        const Lanes sums[kTile] = {acc0 + bias, acc1 + bias, acc2 + bias, acc3 + bias};
        for (int j = 0; j < kTile; ++j) {
            float* out = o + j * out_c + oc0;
            store_lanes(out, sums[j]);
            p.activation.apply(out, kLanes);
        }
    }
}

VORNA_NN_CPU_CLONES void convolve(const ConvParams& p, const float* in, float* out) {
    const int out_w = p.cols.out_size;
    for (int b = 0; b < p.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * p.in_h * p.in_w * p.in_c;
        for (const TapRange& ry : p.rows.taps) {
            int x = 0;
            while (x < out_w) {
                if (p.blocked && x >= p.block_begin && x + kTile <= p.block_end) {
                    convolve_block(p, image, ry, x, out);
                    out += kTile * p.out_c;
                    x += kTile;
                } else {
                    convolve_pixel(p, image, ry, p.cols.taps[static_cast<size_t>(x)], out);
                    out += p.out_c;
                    x += 1;
                }
            }
        }
    }
}

class Conv2D final : public Op {
public:
    explicit Conv2D(ConvParams p) : p_(std::move(p)) {}
    void eval(const Tensors& t) const override { convolve(p_, t.in(p_.input), t.out(p_.output)); }

private:
    ConvParams p_;
};

void find_blocked_columns(ConvParams& p) {
    const auto& taps = p.cols.taps;
    for (size_t x = 0; x < taps.size(); ++x) {
        if (taps[x].first != 0 || taps[x].end != p.kernel_w) continue;
        if (p.block_end == 0) p.block_begin = static_cast<int>(x);
        p.block_end = static_cast<int>(x) + 1;
    }
    p.blocked = p.groups == 1 && p.out_c % kLanes == 0;
}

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
    p.stride_w = options->stride_w();
    auto rows = axis_window(p.in_h, f[1], options->stride_h(), p.dilation_h, padding.value(), "height");
    if (!rows) return Err{rows.error()};
    auto cols = axis_window(p.in_w, f[2], options->stride_w(), p.dilation_w, padding.value(), "width");
    if (!cols) return Err{cols.error()};
    p.rows = std::move(rows.value());
    p.cols = std::move(cols.value());
    find_blocked_columns(p);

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

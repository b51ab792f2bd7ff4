// CONV_2D: NHWC input, OHWI filter, optional bias, channel groups, SAME or
// VALID padding, strides, dilations, fused activation.
//
// Without groups a convolution is a matrix product whose rows are output
// pixels, read in place from the input (a pixel's taps along a row are
// contiguous), and whose columns are output channels. The channels are cut
// into chunks of up to four vectors; a tile of neighbouring pixels times one
// chunk keeps its sums in registers while the taps stream past, each tap
// broadcast once per pixel. Pixels whose window is clipped by the padding
// go one at a time over their own taps. When the last vector of channels
// would be at most half full (8 channels in 16 lanes), the channels are laid
// out paired instead: each lane pair sums one channel's even and odd taps,
// so a multiply-add does two taps' work and no lanes idle.
#include "algo/nn/kernels/conv_2d.hpp"

#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/conv_2d_tiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

namespace vorna::nn {

namespace {

using conv::ConvChunk;
using conv::Destinations;
using conv::kMaxChunkVectors;
using conv::kMaxParts;
using conv::StoreOp;

template <class Isa>
void convolve(const ConvWindow& w, const conv::Kernel& k, const Tensors& t) {
    Destinations out;
    for (size_t d = 0; d < k.destinations.size(); ++d) {
        const ChannelDestination& dest = k.destinations[d];
        out.base[d] = t.out(dest.tensor) + dest.offset;
        out.stride[d] = dest.pixel_stride;
        if (dest.residual >= 0) out.residual[d] = t.in(dest.residual) + dest.offset;
    }
    const float* in = t.in(w.input);
    ptrdiff_t row_pixel = 0;
    for (int b = 0; b < w.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * w.in_h * w.in_w * w.in_c;
        for (const TapRange& ry : w.rows.taps) {
            conv::columns<Isa>(w, k, out, image, ry, 0, w.cols.out_size, row_pixel);
            row_pixel += w.cols.out_size;
        }
    }
}

VORNA_NN_ENTRY_POINTS(convolve_at, convolve, (const ConvWindow& w, const conv::Kernel& k, const Tensors& t), (w, k, t));

// Grouped convolutions (rare): one pixel at a time in plain C++, the sums
// in the reference order ky, kx, ic, then the bias. `weights` is HWIO.
void convolve_grouped(const ConvWindow& w, const conv::Kernel& k, const Tensors& t) {
    const ptrdiff_t out_c = static_cast<ptrdiff_t>(k.bias.size());
    const int groups = w.groups();
    const ptrdiff_t group_out_c = out_c / groups;
    const ChannelDestination& dest = k.destinations[0];
    const float* in = t.in(w.input);
    float* o = t.out(dest.tensor) + dest.offset;
    const ptrdiff_t row_stride = ptrdiff_t{w.in_w} * w.in_c;
    for (int b = 0; b < w.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * w.in_h * row_stride;
        for (const TapRange& ry : w.rows.taps) {
            for (const TapRange& rx : w.cols.taps) {
                std::fill(o, o + out_c, 0.0f);
                int iy = ry.in_first;
                for (int ky = ry.first; ky < ry.end; ++ky, iy += w.dilation_h) {
                    int ix = rx.in_first;
                    for (int kx = rx.first; kx < rx.end; ++kx, ix += w.dilation_w) {
                        const float* px = image + iy * row_stride + ptrdiff_t{ix} * w.in_c;
                        const float* taps = k.weights.data() + (ptrdiff_t{ky} * w.kernel_w + kx) * w.group_in_c * out_c;
                        for (int g = 0; g < groups; ++g)
                            for (int ic = 0; ic < w.group_in_c; ++ic) {
                                const float v = px[g * w.group_in_c + ic];
                                const float* __restrict wt = taps + ic * out_c + g * group_out_c;
                                float* __restrict s = o + g * group_out_c;
                                for (ptrdiff_t oc = 0; oc < group_out_c; ++oc) s[oc] += v * wt[oc];
                            }
                    }
                }
                for (ptrdiff_t c = 0; c < out_c; ++c) o[c] = k.activation(o[c] + k.bias[static_cast<size_t>(c)]);
                o += dest.pixel_stride;
            }
        }
    }
}

// Output columns [begin, end) whose whole window lies inside the input.
std::pair<int, int> inner_columns(const ConvWindow& w) {
    int begin = 0, end = 0;
    for (size_t x = 0; x < w.cols.taps.size(); ++x) {
        if (w.cols.taps[x].first != 0 || w.cols.taps[x].end != w.kernel_w) continue;
        if (end == 0) begin = static_cast<int>(x);
        end = static_cast<int>(x) + 1;
    }
    return {begin, end};
}

}  // namespace

Conv2D::Conv2D(ConvWindow window, ConvPart part) : window_(std::move(window)) {
    parts_.push_back(std::move(part));
    lay_out();
}

Conv2D::~Conv2D() = default;

void Conv2D::eval(const Tensors& tensors) const { kernel_->entry(window_, *kernel_, tensors); }

bool Conv2D::can_absorb(const Conv2D& other) const {
    const ConvWindow& a = window_;
    const ConvWindow& b = other.window_;
    const bool same_rows = a.rows.out_size == b.rows.out_size && a.rows.pad_before == b.rows.pad_before;
    return a.groups() == 1 && b.groups() == 1 && a.input == b.input && a.batches == b.batches && a.in_h == b.in_h &&
           a.in_w == b.in_w && a.in_c == b.in_c && a.kernel_h == b.kernel_h && a.stride_h == b.stride_h &&
           a.stride_w == b.stride_w && a.dilation_h == b.dilation_h && a.dilation_w == b.dilation_w && same_rows &&
           a.cols.out_size == b.cols.out_size && (a.cols.pad_before - b.cols.pad_before) % a.dilation_w == 0 &&
           parts_.size() + other.parts_.size() <= kMaxParts;
}

void Conv2D::absorb(Conv2D&& other) {
    // The union window starts at the earliest first tap of either.
    ConvWindow& w = window_;
    const int pad = std::max(w.cols.pad_before, other.window_.cols.pad_before);
    for (ConvPart& part : parts_) part.first_tap += (pad - w.cols.pad_before) / w.dilation_w;
    for (ConvPart& part : other.parts_) {
        part.first_tap += (pad - other.window_.cols.pad_before) / w.dilation_w;
        parts_.push_back(std::move(part));
    }
    w.kernel_w = 0;
    for (const ConvPart& part : parts_) w.kernel_w = std::max(w.kernel_w, part.first_tap + part.kernel_w);
    w.cols = axis_taps(w.in_w, w.kernel_w, w.stride_w, w.dilation_w, w.cols.out_size, pad);
    lay_out();
}

void Conv2D::redirect(int32_t output, const ChannelDestination& destination) {
    for (ConvPart& part : parts_)
        if (part.output == output) part.destination = destination;
    for (size_t p = 0; p < parts_.size(); ++p) kernel_->destinations[p] = parts_[p].destination;
}

bool Conv2D::add_residual(int32_t from, int32_t to, int32_t residual) {
    if (window_.groups() != 1) return false;
    for (ConvPart& part : parts_)
        if (part.destination.tensor == from) {
            part.destination.tensor = to;
            part.destination.residual = residual;
        }
    for (size_t p = 0; p < parts_.size(); ++p) kernel_->destinations[p] = parts_[p].destination;
    return true;
}

void Conv2D::lay_out() {
    const ConvWindow& w = window_;
    auto k = std::make_unique<conv::Kernel>();
    for (const ConvPart& part : parts_) k->destinations.push_back(part.destination);
    std::tie(k->block_begin, k->block_end) = inner_columns(w);

    int channels = 0;
    for (const ConvPart& part : parts_) channels += part.out_c;
    const size_t taps = static_cast<size_t>(w.kernel_h) * w.kernel_w * w.group_in_c;
    // Weight of tap t (row, column, input channel) of the step's window for
    // output channel o of a part: zero outside the part's own window.
    auto weight = [&](const ConvPart& part, int o, size_t t) {
        const int ic = static_cast<int>(t % static_cast<size_t>(w.group_in_c));
        const int column = static_cast<int>(t / static_cast<size_t>(w.group_in_c)) % w.kernel_w - part.first_tap;
        const int row = static_cast<int>(t / (static_cast<size_t>(w.group_in_c) * w.kernel_w));
        if (column < 0 || column >= part.kernel_w) return 0.0f;
        return part.filter[((static_cast<size_t>(o) * w.kernel_h + row) * part.kernel_w + column) * w.group_in_c + ic];
    };

    if (w.groups() > 1) {
        // Only a convolution of its own is ever grouped.
        const ConvPart& part = parts_[0];
        k->entry = convolve_grouped;
        k->bias.assign(part.bias.begin(), part.bias.end());
        k->activation = part.activation;
        k->weights.resize(part.filter.size());
        for (size_t o = 0; o < static_cast<size_t>(channels); ++o)
            for (size_t t = 0; t < taps; ++t)
                k->weights[t * static_cast<size_t>(channels) + o] = part.filter[o * taps + t];
        kernel_ = std::move(k);
        return;
    }

    const SimdLevel level = simd_level();
    k->entry = convolve_at.pick(level);
    k->level = level;
    const int lanes = k->lanes = simd::lanes(level);
    const int vectors = (channels + lanes - 1) / lanes;
    const size_t padded = static_cast<size_t>(vectors) * lanes;

    // Parts with like windows side by side, two vectors to a group, so that
    // a chunk sums over its own parts' taps rather than the whole window's
    // (the zeros of narrower parts). That needs parts that fill whole vectors.
    struct Group {
        std::vector<size_t> parts;
        int first_tap = 0, end_tap = 0, vectors = 0;
    };
    constexpr int kGroupVectors = 2;
    bool whole_vectors = true, same_windows = true;
    for (const ConvPart& part : parts_) {
        whole_vectors = whole_vectors && part.out_c % lanes == 0;
        same_windows = same_windows && part.first_tap == 0 && part.kernel_w == w.kernel_w;
    }
    std::vector<size_t> order(parts_.size());
    for (size_t p = 0; p < order.size(); ++p) order[p] = p;
    std::vector<Group> groups;
    if (whole_vectors && !same_windows) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const ConvPart& pa = parts_[a];
            const ConvPart& pb = parts_[b];
            if (pa.first_tap != pb.first_tap) return pa.first_tap < pb.first_tap;
            return pa.first_tap + pa.kernel_w > pb.first_tap + pb.kernel_w;
        });
        for (size_t p : order) {
            const ConvPart& part = parts_[p];
            const int part_vectors = part.out_c / lanes;
            if (groups.empty() || groups.back().vectors + part_vectors > kGroupVectors)
                groups.push_back({{}, part.first_tap, part.first_tap + part.kernel_w, 0});
            Group& g = groups.back();
            g.parts.push_back(p);
            g.first_tap = std::min(g.first_tap, part.first_tap);
            g.end_tap = std::max(g.end_tap, part.first_tap + part.kernel_w);
            g.vectors += part_vectors;
        }
    } else {
        groups.push_back({order, 0, w.kernel_w, vectors});
    }

    // Every channel's part and its channel within that part, in layout order.
    std::vector<std::pair<int, int>> owner;
    std::vector<int> part_first(parts_.size());
    for (const Group& g : groups)
        for (size_t p : g.parts) {
            part_first[p] = static_cast<int>(owner.size());
            for (int c = 0; c < parts_[p].out_c; ++c) owner.emplace_back(static_cast<int>(p), c);
        }

    constexpr float kInf = std::numeric_limits<float>::infinity();
    k->bias.assign(padded, 0.0f);
    k->lo.assign(padded, -kInf);
    k->hi.assign(padded, kInf);
    for (size_t g = 0; g < owner.size(); ++g) {
        const ConvPart& part = parts_[static_cast<size_t>(owner[g].first)];
        k->bias[g] = part.bias[static_cast<size_t>(owner[g].second)];
        if (part.activation.clamps) {
            k->clamps = true;
            k->lo[g] = part.activation.lo;
            k->hi[g] = part.activation.hi;
        }
    }

    // Each group in chunks of at most kMaxChunkVectors vectors, as even as
    // can be. A last vector at most half full makes the (single) group
    // paired, when the taps come in pairs (an even number of input channels).
    const int half = lanes / 2;
    const int last_vector_channels = channels - (vectors - 1) * lanes;
    const bool paired = half > 0 && w.group_in_c % 2 == 0 && last_vector_channels <= half;
    const int width = paired ? half : lanes;  // channels per vector
    auto add_chunk = [&](ConvChunk c) {
        c.weights = k->weights.size();
        const size_t steps = paired ? taps / 2 : taps;
        for (size_t t = 0; t < steps; ++t)
            for (int lane = 0; lane < c.vectors * lanes; ++lane) {
                const int n = lane / lanes, l = lane % lanes;
                const size_t g = static_cast<size_t>(c.first_channel + n * width + (paired ? l / 2 : l));
                const size_t tap = paired ? 2 * t + static_cast<size_t>(l % 2) : t;
                if (g >= owner.size()) {
                    k->weights.push_back(0.0f);
                    continue;
                }
                const auto [p, o] = owner[g];
                k->weights.push_back(weight(parts_[static_cast<size_t>(p)], o, tap));
            }
        for (int n = 0; n < c.vectors; ++n) {
            c.stores[static_cast<size_t>(n)] = static_cast<int>(k->stores.size());
            const int g0 = c.first_channel + n * width;
            for (size_t p = 0; p < parts_.size(); ++p) {
                const int begin = std::max(part_first[p], g0);
                const int end = std::min({part_first[p] + parts_[p].out_c, g0 + width, channels});
                if (begin < end)
                    k->stores.push_back({static_cast<int>(p), begin - g0, end - begin, g0 - part_first[p]});
            }
        }
        c.stores[static_cast<size_t>(c.vectors)] = static_cast<int>(k->stores.size());
        k->chunks.push_back(c);
    };
    int first_channel = 0;
    k->weights.reserve(taps * padded);
    for (const Group& group : groups) {
        const int group_vectors = paired ? (channels + half - 1) / half : group.vectors;
        const int chunk_count = (group_vectors + kMaxChunkVectors - 1) / kMaxChunkVectors;
        for (int ci = 0; ci < chunk_count; ++ci) {
            ConvChunk c;
            c.vectors = group_vectors / chunk_count + (ci < group_vectors % chunk_count ? 1 : 0);
            c.paired = paired;
            c.first_channel = first_channel;
            c.first_tap = group.first_tap;
            c.taps = group.end_tap - group.first_tap;
            add_chunk(c);
            first_channel += c.vectors * width;
        }
    }
    kernel_ = std::move(k);
}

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

    ConvWindow w;
    w.input = ctx.input_index(0);
    w.batches = in[0];
    w.in_h = in[1];
    w.in_w = in[2];
    w.in_c = in[3];
    w.kernel_h = f[1];
    w.kernel_w = f[2];
    w.group_in_c = f[3];
    ConvPart part;
    part.output = ctx.output_index();
    part.out_c = f[0];
    part.kernel_w = f[2];
    if (w.group_in_c < 1 || w.in_c % w.group_in_c != 0)
        return Err{fmt::format("input channels {} are not a multiple of the filter's {}", w.in_c, w.group_in_c)};
    if (part.out_c % w.groups() != 0)
        return Err{fmt::format("output channels {} do not split into {} groups", part.out_c, w.groups())};

    part.bias.assign(static_cast<size_t>(part.out_c), 0.0f);
    if (const TensorInfo* bias_info = ctx.input(2)) {
        auto bias = ctx.float_constant(2, "bias");
        if (!bias) return Err{bias.error()};
        if (bias_info->shape.elements() != part.out_c)
            return Err{
                fmt::format("bias {} does not match {} output channels", to_string(bias_info->shape), part.out_c)};
        std::copy_n(bias_info->f32, part.out_c, part.bias.begin());
    }

    const tfl::Conv2DOptions* options = ctx.op().builtin_options_as_Conv2DOptions();
    if (!options) return Err{std::string("options are missing")};
    auto padding = padding_from(options->padding());
    if (!padding) return Err{padding.error()};
    auto activation = fused_activation(options->fused_activation_function());
    if (!activation) return Err{activation.error()};
    part.activation = activation.value();
    w.dilation_h = options->dilation_h_factor();
    w.dilation_w = options->dilation_w_factor();
    w.stride_h = options->stride_h();
    w.stride_w = options->stride_w();
    auto rows = axis_window(w.in_h, w.kernel_h, w.stride_h, w.dilation_h, padding.value(), "height");
    if (!rows) return Err{rows.error()};
    auto cols = axis_window(w.in_w, w.kernel_w, w.stride_w, w.dilation_w, padding.value(), "width");
    if (!cols) return Err{cols.error()};
    w.rows = std::move(rows.value());
    w.cols = std::move(cols.value());

    const float* src = filter.value()->f32;
    part.filter.assign(src, src + filter.value()->shape.elements());
    part.destination = {part.output, 0, part.out_c};

    Prepared prepared;
    prepared.output_shape = Shape{w.batches, w.rows.out_size, w.cols.out_size, part.out_c};
    prepared.op = std::make_unique<Conv2D>(std::move(w), std::move(part));
    return prepared;
}

}  // namespace vorna::nn

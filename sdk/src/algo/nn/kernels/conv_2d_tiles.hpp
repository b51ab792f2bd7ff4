// The convolution's register tiles, shared by CONV_2D and the steps that
// run a convolution fused with what consumes it (kernels/simd.hpp explains
// how they are built once per instruction set).
#pragma once

#include "algo/nn/aligned_vector.hpp"
#include "algo/nn/kernels/conv_2d.hpp"
#include "algo/nn/kernels/simd.hpp"

#include <algorithm>
#include <array>

namespace vorna::nn::conv {

constexpr int kMaxChunkVectors = 4;
constexpr size_t kMaxParts = 8;  // convolutions one step computes

// Lanes [first_lane, first_lane + lanes) of one vector of sums belong to
// part `part`; lane l goes to its destination at pixel offset + column + l.
struct StoreOp {
    int part;
    int first_lane, lanes;
    int column;
};

struct ConvChunk {
    int vectors = 0;
    int first_channel = 0;  // of lane 0 of the first vector
    // Its column taps within the step's window (its parts' taps; the
    // others' weights are zero).
    int first_tap = 0, taps = 0;
    size_t weights = 0;  // into Kernel::weights: [taps][vectors * lanes], or [taps / 2][vectors * lanes] paired
    // Paired, a vector holds lanes / 2 channels, each twice, summing the
    // even and the odd taps apart, so that one multiply-add covers two taps
    // (the inputs are read two at a time, a 64-bit broadcast); the halves
    // are added at the end. Worth it when a last vector would be at most
    // half full.
    bool paired = false;

    int channels_per_vector(int lanes) const { return paired ? lanes / 2 : lanes; }
    // The StoreOps of vector n are stores[n] .. stores[n + 1] in Kernel::stores.
    std::array<int, kMaxChunkVectors + 1> stores{};
};

// A convolution step laid out for the vector width of one SimdLevel.
struct Kernel {
    using Entry = void (*)(const ConvWindow&, const Kernel&, const Tensors&);
    Entry entry = nullptr;
    SimdLevel level = SimdLevel::Baseline;  // the vector width the weights are laid out for
    int lanes = 1;
    int block_begin = 0, block_end = 0;  // output columns whose whole window lies in the input
    bool clamps = false;
    Activation activation;                         // grouped convolutions only
    std::vector<ChannelDestination> destinations;  // by part
    AlignedVector<float> weights;
    AlignedVector<float> bias, lo, hi;  // by channel, padded to whole vectors
    std::vector<ConvChunk> chunks;
    std::vector<StoreOp> stores;
};

template <class Isa>
constexpr int tile_pixels(int vectors) {
    const int registers = Isa::kLanes == 16 ? 32 : 16;
    return std::min(12, (registers - vectors - 2) / vectors);
}

struct Destinations {
    std::array<float*, kMaxParts> base{};
    std::array<ptrdiff_t, kMaxParts> stride{};
    std::array<const float*, kMaxParts> residual{};  // null where none
};

// The sums of MR output pixels from column x on (all with the taps of
// column x, shifted by the stride), one chunk of channels, bias included.
template <class Isa, int MR, int NR>
inline void accumulate(const ConvWindow& w, const Kernel& k, const ConvChunk& c, const float* image, const TapRange& ry,
                       int x, typename Isa::V (&acc)[MR][NR]) {
    using V = typename Isa::V;
    constexpr int L = Isa::kLanes;
    constexpr ptrdiff_t kTapWidth = ptrdiff_t{NR} * L;  // weights per tap

    const TapRange& window = w.cols.taps[static_cast<size_t>(x)];
    TapRange rx = window;
    rx.first = std::max(window.first, c.first_tap);
    rx.end = std::max(rx.first, std::min(window.end, c.first_tap + c.taps));
    rx.in_first = window.in_first + (rx.first - window.first) * w.dilation_w;
    const ptrdiff_t in_c = w.in_c;
    const ptrdiff_t row_stride = ptrdiff_t{w.in_w} * in_c;
    const ptrdiff_t pixel_step = ptrdiff_t{w.stride_w} * in_c;
    const ptrdiff_t row_step = ptrdiff_t{w.dilation_h} * row_stride;
    // Undilated, a row's taps are one run of taps * in_c values, in the
    // input and in the weights alike.
    const int taps = rx.end - rx.first;
    const int runs = w.dilation_w == 1 ? std::min(taps, 1) : taps;
    const int run = w.dilation_w == 1 ? taps * w.in_c : w.in_c;
    const ptrdiff_t run_step = ptrdiff_t{w.dilation_w} * in_c;

    const float* src = image + ry.in_first * row_stride + rx.in_first * in_c;
    if (c.paired) {
        // Two taps per multiply-add: runs are of even length, as in_c is even.
        constexpr ptrdiff_t kPairWidth = kTapWidth / 2;  // weights per tap
        const float* weights =
            k.weights.data() + c.weights + (ptrdiff_t{ry.first} * w.kernel_w + rx.first) * in_c * kPairWidth;
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m)
#pragma GCC unroll 4
            for (int n = 0; n < NR; ++n) acc[m][n] = Isa::zero();
        for (int r = 0; r < ry.end - ry.first; ++r) {
            const float* src_r = src + r * row_step;
            const float* weights_r = weights + r * w.kernel_w * in_c * kPairWidth;
            for (int s = 0; s < runs; ++s) {
                const float* xs = src_r + s * run_step;
                const float* ws = weights_r + s * in_c * kPairWidth;
                for (int i = 0; i < run; i += 2) {
                    V wv[NR];
#pragma GCC unroll 4
                    for (int n = 0; n < NR; ++n) wv[n] = Isa::load(ws + i * kPairWidth + n * L);
#pragma GCC unroll 16
                    for (int m = 0; m < MR; ++m) {
                        const V xv = Isa::load_pair_splat(xs + m * pixel_step + i);
#pragma GCC unroll 4
                        for (int n = 0; n < NR; ++n) acc[m][n] = Isa::mul_add(xv, wv[n], acc[m][n]);
                    }
                }
            }
        }
#pragma GCC unroll 4
        for (int n = 0; n < NR; ++n) {
            const V bias = Isa::load(k.bias.data() + c.first_channel + n * (L / 2));
#pragma GCC unroll 16
            for (int m = 0; m < MR; ++m) acc[m][n] = Isa::add(Isa::add_pairs(acc[m][n]), bias);
        }
        return;
    }
    const float* weights =
        k.weights.data() + c.weights + (ptrdiff_t{ry.first} * w.kernel_w + rx.first) * in_c * kTapWidth;

    // The sums start from the bias.
#pragma GCC unroll 4
    for (int n = 0; n < NR; ++n) {
        const V bias = Isa::load(k.bias.data() + c.first_channel + n * L);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) acc[m][n] = bias;
    }
    for (int r = 0; r < ry.end - ry.first; ++r) {
        const float* src_r = src + r * row_step;
        const float* weights_r = weights + r * w.kernel_w * in_c * kTapWidth;
        for (int s = 0; s < runs; ++s) {
            const float* xs = src_r + s * run_step;
            const float* ws = weights_r + s * in_c * kTapWidth;
            for (int i = 0; i < run; ++i) {
                V wv[NR];
#pragma GCC unroll 4
                for (int n = 0; n < NR; ++n) wv[n] = Isa::load(ws + i * kTapWidth + n * L);
#pragma GCC unroll 16
                for (int m = 0; m < MR; ++m) {
                    const V xv = Isa::splat(xs[m * pixel_step + i]);
#pragma GCC unroll 4
                    for (int n = 0; n < NR; ++n) acc[m][n] = Isa::mul_add(xv, wv[n], acc[m][n]);
                }
            }
        }
    }
}

// The chunk's fused activations, on MR pixels' sums.
template <class Isa, int MR, int NR>
inline void clamp(const Kernel& k, const ConvChunk& c, typename Isa::V (&acc)[MR][NR]) {
    if (!k.clamps) return;
#pragma GCC unroll 4
    for (int n = 0; n < NR; ++n) {
        const size_t channel = static_cast<size_t>(c.first_channel + n * c.channels_per_vector(Isa::kLanes));
        const typename Isa::V lo = Isa::load(k.lo.data() + channel), hi = Isa::load(k.hi.data() + channel);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) acc[m][n] = Isa::clamp(acc[m][n], lo, hi);
    }
}

// Pixels [pixel, pixel + count) of one chunk to their destinations, from
// acc[0 .. count) (count <= MR), plus the residuals where there are some.
template <class Isa, int MR, int NR>
inline void store(const Kernel& k, const ConvChunk& c, const Destinations& out, ptrdiff_t pixel,
                  const typename Isa::V (&acc)[MR][NR], int count = MR) {
    constexpr int L = Isa::kLanes;
#pragma GCC unroll 4
    for (int n = 0; n < NR; ++n) {
        const StoreOp* op = k.stores.data() + c.stores[static_cast<size_t>(n)];
        const StoreOp* end = k.stores.data() + c.stores[static_cast<size_t>(n) + 1];
        for (; op != end; ++op) {
            const ptrdiff_t stride = out.stride[static_cast<size_t>(op->part)];
            const ptrdiff_t at = pixel * stride + op->column;
            float* dst = out.base[static_cast<size_t>(op->part)] + at;
            if (const float* res = out.residual[static_cast<size_t>(op->part)]) {
                res += at;
                if (op->lanes == L) {
#pragma GCC unroll 16
                    for (int m = 0; m < MR; ++m)
                        if (m < count) Isa::store(dst + m * stride, Isa::add(acc[m][n], Isa::load(res + m * stride)));
                } else {
#pragma GCC unroll 16
                    for (int m = 0; m < MR; ++m)
                        if (m < count)
                            Isa::store_lanes(
                                dst + m * stride,
                                Isa::add(acc[m][n], Isa::load_lanes(res + m * stride, op->first_lane, op->lanes)),
                                op->first_lane, op->lanes);
                }
            } else if (op->lanes == L) {
#pragma GCC unroll 16
                for (int m = 0; m < MR; ++m)
                    if (m < count) Isa::store(dst + m * stride, acc[m][n]);
            } else {
#pragma GCC unroll 16
                for (int m = 0; m < MR; ++m)
                    if (m < count) Isa::store_lanes(dst + m * stride, acc[m][n], op->first_lane, op->lanes);
            }
        }
    }
}

// MR output pixels from column x on, one chunk, computed and stored.
template <class Isa, int MR, int NR>
inline void conv_tile(const ConvWindow& w, const Kernel& k, const ConvChunk& c, const Destinations& out,
                      const float* image, const TapRange& ry, int x, ptrdiff_t pixel) {
    typename Isa::V acc[MR][NR];
    accumulate<Isa, MR, NR>(w, k, c, image, ry, x, acc);
    clamp<Isa, MR, NR>(k, c, acc);
    store<Isa, MR, NR>(k, c, out, pixel, acc);
}

// Output columns [x_begin, x_end) of one row, one chunk: whole tiles where
// the window lies in the input, single pixels elsewhere. Column x is pixel
// row_pixel + x of the destinations.
template <class Isa, int NR>
inline void conv_row(const ConvWindow& w, const Kernel& k, const ConvChunk& c, const Destinations& out,
                     const float* image, const TapRange& ry, int x_begin, int x_end, ptrdiff_t row_pixel) {
    constexpr int kWide = tile_pixels<Isa>(NR);
    constexpr int kNarrow = std::min(kWide, 4);
    const int tiles_end = std::min(k.block_end, x_end);
    int x = x_begin;
    while (x < x_end) {
        const bool inside = x >= k.block_begin;
        if (inside && x + kWide <= tiles_end) {
            conv_tile<Isa, kWide, NR>(w, k, c, out, image, ry, x, row_pixel + x);
            x += kWide;
        } else if (inside && x + kNarrow <= tiles_end) {
            conv_tile<Isa, kNarrow, NR>(w, k, c, out, image, ry, x, row_pixel + x);
            x += kNarrow;
        } else {
            conv_tile<Isa, 1, NR>(w, k, c, out, image, ry, x, row_pixel + x);
            x += 1;
        }
    }
}

// Output columns [x_begin, x_end) of one row, every chunk.
template <class Isa>
inline void columns(const ConvWindow& w, const Kernel& k, const Destinations& out, const float* image,
                    const TapRange& ry, int x_begin, int x_end, ptrdiff_t row_pixel) {
    for (const ConvChunk& c : k.chunks) {
        switch (c.vectors) {
        case 1: conv_row<Isa, 1>(w, k, c, out, image, ry, x_begin, x_end, row_pixel); break;
        case 2: conv_row<Isa, 2>(w, k, c, out, image, ry, x_begin, x_end, row_pixel); break;
        case 3: conv_row<Isa, 3>(w, k, c, out, image, ry, x_begin, x_end, row_pixel); break;
        default: conv_row<Isa, 4>(w, k, c, out, image, ry, x_begin, x_end, row_pixel); break;
        }
    }
}

}  // namespace vorna::nn::conv

#include "algo/nn/kernels/conv_max_pool.hpp"

#include "algo/nn/kernels/conv_2d_tiles.hpp"

#include <algorithm>
#include <limits>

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

// Window shapes (stride, width) along the row that register tiles are built
// for; other pools take the buffer everywhere.
struct WindowShape {
    int stride, width;
};
constexpr WindowShape kTileShapes[] = {{2, 2}, {2, 3}, {3, 3}, {4, 4}, {4, 5}};
constexpr int kMaxTileVectors = 2;  // wider chunks take the buffer

// Pool windows one register tile covers: as many as fit with their pixels'
// sums in registers, beside a tap's weights and one broadcast input.
constexpr int tile_windows(int registers, int vectors, WindowShape shape) {
    const int pixels = (registers - vectors - 1) / vectors;
    return pixels < shape.width ? 0 : (pixels - shape.width) / shape.stride + 1;
}

constexpr int registers(SimdLevel level) { return level == SimdLevel::Avx512 ? 32 : 16; }

}  // namespace

namespace pooled {

// `count` (at most kWindows) pool outputs from output j on, one chunk of
// channels: the pixels their windows read, from convolution column x on,
// are summed in registers and only each window's maximum is stored.
template <class Isa, WindowShape kShape, int NR>
inline void tile(const ConvWindow& w, const conv::Kernel& k, const conv::ConvChunk& c, const conv::Destinations& out,
                 const float* image, int x, ptrdiff_t j, int count, const Activation& activation) {
    using V = typename Isa::V;
    constexpr int kWindows = tile_windows(Isa::kLanes == 16 ? 32 : 16, NR, kShape);
    constexpr int kPixels = (kWindows - 1) * kShape.stride + kShape.width;
    V acc[kPixels][NR];
    conv::accumulate<Isa, kPixels, NR>(w, k, c, image, w.rows.taps[0], x, acc);
    // As the pool does: maxima from the lowest float, so that NaN is skipped.
    // The clamps are monotonic, so they commute with the maximum.
    V top[kWindows][NR];
#pragma GCC unroll 16
    for (int q = 0; q < kWindows; ++q)
#pragma GCC unroll 4
        for (int n = 0; n < NR; ++n) {
            V m = Isa::splat(std::numeric_limits<float>::lowest());
#pragma GCC unroll 8
            for (int t = 0; t < kShape.width; ++t) m = Isa::max(m, acc[q * kShape.stride + t][n]);
            top[q][n] = m;
        }
    conv::clamp<Isa, kWindows, NR>(k, c, top);
    if (activation.clamps) {
        const V lo = Isa::splat(activation.lo), hi = Isa::splat(activation.hi);
#pragma GCC unroll 16
        for (int q = 0; q < kWindows; ++q)
#pragma GCC unroll 4
            for (int n = 0; n < NR; ++n) top[q][n] = Isa::clamp(top[q][n], lo, hi);
    }
    conv::store<Isa, kWindows, NR>(k, c, out, j, top, count);
}

// Pool outputs [j_begin, j_end) of every chunk through register tiles.
template <class Isa, WindowShape kShape>
inline void windows(const ConvWindow& w, const conv::Kernel& k, const conv::Destinations& out, const float* image,
                    const PoolParams& p, int j_begin, int j_end) {
    for (const conv::ConvChunk& c : k.chunks) {
        auto run = [&]<int NR>() {
            constexpr int kWindows = tile_windows(Isa::kLanes == 16 ? 32 : 16, NR, kShape);
            for (int j = j_begin; j < j_end; j += kWindows)
                tile<Isa, kShape, NR>(w, k, c, out, image, p.cols.taps[static_cast<size_t>(j)].in_first, j,
                                      std::min(kWindows, j_end - j), p.activation);
        };
        if (c.vectors == 1)
            run.template operator()<1>();
        else
            run.template operator()<2>();
    }
}

template <class Isa, size_t... I>
inline void windows_of_shape(size_t shape, const ConvWindow& w, const conv::Kernel& k, const conv::Destinations& out,
                             const float* image, const PoolParams& p, int j_begin, int j_end,
                             std::index_sequence<I...>) {
    ((shape == I ? windows<Isa, kTileShapes[I]>(w, k, out, image, p, j_begin, j_end) : void()), ...);
}

}  // namespace pooled

template <class Isa>
void conv_max_pool(const ConvMaxPool& op, const Tensors& t) {
    const ConvWindow& w = op.conv_->window();
    const conv::Kernel& k = op.conv_->kernel();
    const PoolParams& p = op.pool_;
    const ptrdiff_t channels = p.channels;
    float* buffer = op.columns_.data();
    conv::Destinations to_buffer, to_output;
    for (size_t d = 0; d < k.destinations.size(); ++d) {
        to_buffer.base[d] = buffer + k.destinations[d].offset;
        to_buffer.stride[d] = to_output.stride[d] = k.destinations[d].pixel_stride;
    }
    const float* in = t.in(w.input);
    const int out_w = p.cols.out_size;
    for (int b = 0; b < w.batches; ++b) {
        const float* image = in + ptrdiff_t{b} * w.in_h * w.in_w * w.in_c;
        float* const output = t.out(p.output) + ptrdiff_t{b} * out_w * channels;
        // Pool outputs [j_begin, j_end) through the buffer.
        auto buffered = [&](int j_begin, int j_end) {
            float* o = output + ptrdiff_t{j_begin} * channels;
            for (int j0 = j_begin; j0 < j_end; j0 += kStretch) {
                const int j1 = std::min(j_end, j0 + kStretch);
                const auto [first, end] = stretch_columns(p, j0, j1);
                conv::columns<Isa>(w, k, to_buffer, image, w.rows.taps[0], first, end, -ptrdiff_t{first});
                for (int j = j0; j < j1; ++j, o += channels) {
                    const TapRange& rx = p.cols.taps[static_cast<size_t>(j)];
                    pool::max_window<Isa>(p, buffer + (rx.in_first - first) * channels, 0, p.rows.taps[0], rx, o);
                }
            }
        };
        if (op.tile_shape_ < 0) {
            buffered(0, out_w);
            continue;
        }
        buffered(0, op.tiles_begin_);
        for (size_t d = 0; d < k.destinations.size(); ++d) to_output.base[d] = output + k.destinations[d].offset;
        pooled::windows_of_shape<Isa>(static_cast<size_t>(op.tile_shape_), w, k, to_output, image, p, op.tiles_begin_,
                                      op.tiles_end_, std::make_index_sequence<std::size(kTileShapes)>{});
        buffered(op.tiles_end_, out_w);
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

    // Register tiles: a built shape, chunks narrow enough, and the longest
    // run of windows of that shape, evenly spaced, whose tiles read only
    // columns with whole convolution windows.
    const conv::Kernel& k = conv_->kernel();
    const std::vector<TapRange>& taps = pool_.cols.taps;
    if (taps.size() < 2) return;
    const WindowShape shape{taps[1].in_first - taps[0].in_first, taps[0].end - taps[0].first};
    int tile_pixels = 0;
    for (const conv::ConvChunk& c : k.chunks) {
        const int windows = c.vectors <= kMaxTileVectors ? tile_windows(registers(k.level), c.vectors, shape) : 0;
        if (windows == 0) return;
        tile_pixels = std::max(tile_pixels, (windows - 1) * shape.stride + shape.width);
    }
    int found = -1;
    for (size_t i = 0; i < std::size(kTileShapes); ++i)
        if (kTileShapes[i].stride == shape.stride && kTileShapes[i].width == shape.width) found = static_cast<int>(i);
    if (found < 0) return;
    auto whole = [&](size_t j) {
        const TapRange& rx = taps[j];
        return rx.end - rx.first == shape.width && rx.in_first >= k.block_begin &&
               rx.in_first + tile_pixels <= k.block_end;
    };
    size_t begin = 0;
    while (begin < taps.size() && !whole(begin)) ++begin;
    size_t end = begin;
    while (end < taps.size() && whole(end) &&
           (end == begin || taps[end].in_first - taps[end - 1].in_first == shape.stride))
        ++end;
    if (end > begin) {
        tile_shape_ = found;
        tiles_begin_ = static_cast<int>(begin);
        tiles_end_ = static_cast<int>(end);
    }
}

void ConvMaxPool::eval(const Tensors& tensors) const { entry_(*this, tensors); }

}  // namespace vorna::nn

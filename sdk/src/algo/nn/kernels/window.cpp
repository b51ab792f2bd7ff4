/*
 * Computes sliding-window geometry along one axis. axis_window checks stride, dilation and filter
 * size, derives the output size and the padding before the first window from the SAME or VALID
 * rule, then calls axis_taps. For each output position, axis_taps records which filter taps land
 * inside the input and where the first of them reads. Kernels can then loop over in-bounds taps
 * only and never test for padding cells.
 */
#include "algo/nn/kernels/window.hpp"

#include "algo/nn/shape.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorna::nn {
namespace {

// Floor division for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// Codes 0 and 1 are the same values as Padding's enumerators.
Result<Padding, std::string> padding_from(int8_t code) {
    if (code == 0) return Padding::Same;
    if (code == 1) return Padding::Valid;
    return Err{fmt::format("unknown padding {}", code)};
}

Result<AxisWindow, std::string> axis_window(int64_t in, int64_t filter, int64_t stride, int64_t dilation,
                                            Padding padding, const char* axis) {
    // Bounded so that the products below stay far from int64 overflow.
    constexpr int64_t kLimit = kMaxTensorElements;
    if (stride < 1 || stride > kLimit) return Err{fmt::format("{} stride {} out of range", axis, stride)};
    if (dilation < 1 || dilation > kLimit) return Err{fmt::format("{} dilation {} out of range", axis, dilation)};
    if (filter < 1 || filter > kLimit) return Err{fmt::format("{} filter size {} out of range", axis, filter)};

    // Filter 3 with dilation 2 spans 5 input cells.
    const int64_t effective = (filter - 1) * dilation + 1;
    // With in 10 and stride 3, SAME gives 4. VALID with effective 5 gives (10 - 5) / 3 + 1 = 2.
    const int64_t out = padding == Padding::Same ? (in + stride - 1) / stride : (in - effective) / stride + 1;
    // The extra VALID test is needed because division truncates toward zero. For in 3 and
    // effective 5, (3 - 5) / 3 is 0, so out would be 1.
    if (out < 1 || (padding == Padding::Valid && in < effective))
        return Err{fmt::format("{} filter {} (dilation {}) does not fit input size {}", axis, filter, dilation, in)};
    // For SAME with in 10, stride 3 and effective 5: (4 - 1) * 3 + 5 - 10 = 4, so pad_before is 2.
    const int64_t total_pad = std::max<int64_t>(0, (out - 1) * stride + effective - in);
    // Keeps pad_before within the int32 it is narrowed to.
    if (total_pad / 2 > kLimit)
        return Err{
            fmt::format("{} filter {} (dilation {}) is far larger than input size {}", axis, filter, dilation, in)};

    return axis_taps(in, filter, stride, dilation, static_cast<int32_t>(out), static_cast<int32_t>(total_pad / 2));
}

AxisWindow axis_taps(int64_t in, int64_t filter, int64_t stride, int64_t dilation, int32_t out, int32_t pad_before) {
    AxisWindow w;
    w.out_size = out;
    w.pad_before = pad_before;
    w.taps.resize(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        const int64_t origin = o * stride - w.pad_before;
        // Taps t with 0 <= origin + t * dilation < in, within [0, filter).
        const int64_t first = std::max<int64_t>(0, floor_div(-origin + dilation - 1, dilation));
        // end is one past the last tap whose position is at most in - 1, capped at the filter
        // size.
        const int64_t end = std::min<int64_t>(filter, floor_div(in - 1 - origin, dilation) + 1);
        TapRange& r = w.taps[static_cast<size_t>(o)];
        r.first = static_cast<int32_t>(first);
        // When no tap falls inside the input, end is clamped to first, so the range is empty and
        // in_first is set to 0.
        r.end = static_cast<int32_t>(std::max(first, end));
        r.in_first = static_cast<int32_t>(first < end ? origin + first * dilation : 0);
    }
    return w;
}

}  // namespace vorna::nn

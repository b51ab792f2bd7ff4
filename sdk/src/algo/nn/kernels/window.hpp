// Sliding-window geometry along one spatial axis (CONV_2D and the pools):
// output size, padding, and the in-bounds taps of every output position.
#pragma once

#include "utils/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorna::nn {

enum class Padding : int8_t { Same = 0, Valid = 1 };

Result<Padding, std::string> padding_from(int8_t code);

// The taps [first, end) of one output position that fall inside the input;
// tap t reads input position `in_first + (t - first) * dilation`.
struct TapRange {
    int32_t first;
    int32_t end;
    int32_t in_first;
};

struct AxisWindow {
    int32_t out_size = 0;
    int32_t pad_before = 0;
    std::vector<TapRange> taps;  // by output position
};

// SAME: out = ceil(in / stride); VALID: out = floor((in - effective) / stride) + 1
// with effective = (filter - 1) * dilation + 1. Total padding is what the last
// window needs beyond the input; the odd unit goes after.
Result<AxisWindow, std::string> axis_window(int64_t in, int64_t filter, int64_t stride, int64_t dilation,
                                            Padding padding, const char* axis);

// The taps of `out` positions with `pad_before` given (arguments already
// checked by axis_window).
AxisWindow axis_taps(int64_t in, int64_t filter, int64_t stride, int64_t dilation, int32_t out, int32_t pad_before);

}  // namespace vorna::nn

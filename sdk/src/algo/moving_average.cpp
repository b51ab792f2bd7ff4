#include "algo/moving_average.hpp"

namespace vorna::algo {

float MovingAverage::push(float value) {
    values_[pos_] = value;
    if (++pos_ == W) {
        pos_ = 0;
        full_ = true;
    }
    const size_t n = full_ ? W : pos_;
    // Summed in slot order, in single precision.
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += values_[i];
    return sum / static_cast<float>(n);
}

}  // namespace vorna::algo

// Mean of the last W values pushed (of all of them until W have been pushed).
#pragma once

#include <array>
#include <cstddef>

namespace vorna::algo {

class MovingAverage {
public:
    static constexpr size_t W = 10;

    // Stores `value` and returns the current mean.
    float push(float value);

private:
    std::array<float, W> values_{};
    size_t pos_ = 0;
    bool full_ = false;
};

}  // namespace vorna::algo

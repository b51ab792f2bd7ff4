// Stand-in models for the algorithm tests: tiny TFLite files whose outputs
// are chosen samples of the window, so a score tells which sample reached
// the model and in which order.
#pragma once

#include "nn_support.hpp"

#include <cstdint>
#include <vector>

namespace vorna::test {

// Input 1 x 1 x `length` x 1; output j is input sample picks[j] (RESHAPE, then
// FULLY_CONNECTED with one-hot weights).
inline std::vector<uint8_t> pick_model(const std::vector<int32_t>& picks, int32_t length = 1200) {
    constexpr int32_t kFullyConnected = 9, kReshape = 22;
    constexpr uint8_t kFcOptions = 8, kReshapeOptions = 17;
    const auto outs = static_cast<int32_t>(picks.size());
    std::vector<float> weights(picks.size() * static_cast<size_t>(length), 0.0f);
    for (size_t j = 0; j < picks.size(); ++j)
        weights[j * static_cast<size_t>(length) + static_cast<size_t>(picks[j])] = 1.0f;

    ModelBuilder b;
    const int32_t x = b.tensor({1, 1, length, 1}, "x");
    const int32_t flat = b.tensor({1, length}, "flat");
    const int32_t w = b.constant({outs, length}, weights, "w");
    const int32_t y = b.tensor({1, outs}, "y");
    b.op(kReshape, {x}, {flat}, kReshapeOptions, reshape_options({1, length}));
    b.op(kFullyConnected, {flat, w, -1}, {y}, kFcOptions, fc_options(0));
    b.inputs = {x};
    b.outputs = {y};
    return b.finish();
}

// Output 0 is the newest sample.
inline std::vector<uint8_t> newest_sample_model() { return pick_model({1199}); }
// Output 0 (relaxation) is the oldest sample, output 1 (awareness) the newest.
inline std::vector<uint8_t> oldest_newest_model() { return pick_model({0, 1199}); }

}  // namespace vorna::test

// Fused activations: a clamp applied to an operator's result.
#pragma once

#include "utils/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorna::nn {

struct Activation {
    bool clamps = false;  // false for NONE: values pass unchanged
    float lo = 0.0f;
    float hi = 0.0f;

    float operator()(float v) const { return clamps ? std::min(std::max(v, lo), hi) : v; }
    void apply(float* values, size_t n) const {
        if (!clamps) return;
        const float low = lo, high = hi;  // locals: `values` could alias the members
        for (size_t i = 0; i < n; ++i) values[i] = std::min(std::max(values[i], low), high);
    }
};

// From the file's ActivationFunctionType. TANH and SIGN_BIT are refused:
// TFLite's float kernels leave them unapplied, so honouring them would
// disagree with the reference and ignoring them would disagree with the file.
Result<Activation, std::string> fused_activation(int8_t code);

}  // namespace vorna::nn

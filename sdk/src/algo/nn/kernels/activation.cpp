/*
 * Maps a fused activation code from the model to a clamp range, or to an error for codes the float
 * clamp cannot express.
 */
#include "algo/nn/kernels/activation.hpp"

#include <fmt/format.h>

#include <limits>

namespace vorna::nn {

Result<Activation, std::string> fused_activation(int8_t code) {
    constexpr float kMax = std::numeric_limits<float>::max();
    switch (code) {
    case 0: return Activation{};                   // NONE
    // The upper bound is the largest float, so finite values are clamped only from below.
    case 1: return Activation{true, 0.0f, kMax};   // RELU
    case 2: return Activation{true, -1.0f, 1.0f};  // RELU_N1_TO_1
    case 3: return Activation{true, 0.0f, 6.0f};   // RELU6
    case 4: return Err{std::string("unsupported fused activation TANH")};
    case 5: return Err{std::string("unsupported fused activation SIGN_BIT")};
    // Any other code, negative codes included, is an error that names it.
    default: return Err{fmt::format("unknown fused activation {}", code)};
    }
}

}  // namespace vorna::nn

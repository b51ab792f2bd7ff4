// LOGISTIC: 1 / (1 + e^-x), saturated where float runs out of precision.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/unary.hpp"

#include <cmath>

namespace vorna::nn {
namespace {

float logistic(float x) {
    // Above this, 1 / (1 + e^-x) rounds to 1; below -9, e^x is already the
    // answer to float precision and avoids overflowing e^-x.
    constexpr float kUpper = 16.619047164916992188f;
    constexpr float kLower = -9.0f;
    if (x > kUpper) return 1.0f;
    if (x < kLower) return std::exp(x);
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

Result<Prepared, std::string> prepare_logistic(const NodeContext& ctx) { return prepare_unary<logistic>(ctx); }

}  // namespace vorna::nn

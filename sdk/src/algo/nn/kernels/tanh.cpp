// TANH: hyperbolic tangent, element-wise.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/unary.hpp"

#include <cmath>

namespace vorna::nn {
namespace {

// A plain function, so its address can be the template argument of prepare_unary.
float hyperbolic_tangent(float x) { return std::tanh(x); }

}  // namespace

// All checks and the output shape come from prepare_unary; only the function differs from
// LOGISTIC.
Result<Prepared, std::string> prepare_tanh(const NodeContext& ctx) { return prepare_unary<hyperbolic_tangent>(ctx); }

}  // namespace vorna::nn

// The prepare step of every operator we run, one per kernel file.
#pragma once

#include "algo/nn/kernels/kernel.hpp"

namespace vorna::nn {

// Each prepare checks one node's inputs and options and returns the output shape with an op ready
// to run. Otherwise it returns a message saying why the node cannot run, and the caller decides
// how to report it.
Result<Prepared, std::string> prepare_add(const NodeContext& ctx);
Result<Prepared, std::string> prepare_average_pool_2d(const NodeContext& ctx);
Result<Prepared, std::string> prepare_concatenation(const NodeContext& ctx);
Result<Prepared, std::string> prepare_conv_2d(const NodeContext& ctx);
Result<Prepared, std::string> prepare_dequantize(const NodeContext& ctx);
Result<Prepared, std::string> prepare_fully_connected(const NodeContext& ctx);
Result<Prepared, std::string> prepare_logistic(const NodeContext& ctx);
Result<Prepared, std::string> prepare_max_pool_2d(const NodeContext& ctx);
Result<Prepared, std::string> prepare_mean(const NodeContext& ctx);
Result<Prepared, std::string> prepare_mul(const NodeContext& ctx);
Result<Prepared, std::string> prepare_reshape(const NodeContext& ctx);
Result<Prepared, std::string> prepare_tanh(const NodeContext& ctx);

}  // namespace vorna::nn

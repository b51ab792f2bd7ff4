// The operators this engine runs: like an op resolver, only what the
// embedded models need.
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <array>

namespace vorna::nn {
namespace {

using tfl::BuiltinOptions;

// Each entry pairs an operator code with the options table kind that prepare_operator accepts
// besides NONE, and with the function that checks the node and builds its op. LOGISTIC and TANH
// list NONE, so they accept no options at all.
constexpr std::array kKernels = {
    Kernel{OpCode::Add, BuiltinOptions::BuiltinOptions_AddOptions, prepare_add},
    Kernel{OpCode::AveragePool2D, BuiltinOptions::BuiltinOptions_Pool2DOptions, prepare_average_pool_2d},
    Kernel{OpCode::Concatenation, BuiltinOptions::BuiltinOptions_ConcatenationOptions, prepare_concatenation},
    Kernel{OpCode::Conv2D, BuiltinOptions::BuiltinOptions_Conv2DOptions, prepare_conv_2d},
    Kernel{OpCode::Dequantize, BuiltinOptions::BuiltinOptions_DequantizeOptions, prepare_dequantize},
    Kernel{OpCode::FullyConnected, BuiltinOptions::BuiltinOptions_FullyConnectedOptions, prepare_fully_connected},
    Kernel{OpCode::Logistic, BuiltinOptions::BuiltinOptions_NONE, prepare_logistic},
    Kernel{OpCode::MaxPool2D, BuiltinOptions::BuiltinOptions_Pool2DOptions, prepare_max_pool_2d},
    Kernel{OpCode::Mul, BuiltinOptions::BuiltinOptions_MulOptions, prepare_mul},
    Kernel{OpCode::Reshape, BuiltinOptions::BuiltinOptions_ReshapeOptions, prepare_reshape},
    Kernel{OpCode::Tanh, BuiltinOptions::BuiltinOptions_NONE, prepare_tanh},
    Kernel{OpCode::Mean, BuiltinOptions::BuiltinOptions_ReducerOptions, prepare_mean},
};

}  // namespace

// Scans the twelve entries in table order. The codes are distinct, so the first match is the only
// one. Any code not listed gives nullptr, which the loader reports as an unsupported operator.
const Kernel* find_kernel(int32_t code) {
    for (const Kernel& k : kKernels)
        if (static_cast<int32_t>(k.code) == code) return &k;
    return nullptr;
}

}  // namespace vorna::nn

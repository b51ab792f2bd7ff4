// Names of the format's operator codes and tensor types, for error texts.
#pragma once

#include <cstdint>
#include <string>

namespace vorna::nn {

// The builtin operator codes this engine runs (values of the file format).
enum class OpCode : int32_t {
    Add = 0,
    AveragePool2D = 1,
    Concatenation = 2,
    Conv2D = 3,
    Dequantize = 6,
    FullyConnected = 9,
    Logistic = 14,
    MaxPool2D = 17,
    Mul = 18,
    Reshape = 22,
    Tanh = 28,
    Mean = 40,
};

// Tensor element types of the file format that the engine handles.
enum class TensorType : int8_t {
    Float32 = 0,
    Float16 = 1,
    Int32 = 2,
};

// "CONV_2D"; the number itself for codes the format does not define.
std::string op_name(int32_t code);
// "FLOAT32"; the number itself for codes the format does not define.
std::string tensor_type_name(int32_t code);

}  // namespace vorna::nn

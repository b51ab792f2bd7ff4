// The contract between the model loader and the kernels.
//
// Every operator kind has one file here with a prepare step and the Op it
// returns. Prepare runs once at load: it checks the inputs and options,
// computes the output shape and precomputes everything the evaluation needs
// (repacked weights, padding, window bounds). Eval only computes; it never
// allocates and never fails.
#pragma once

#include "algo/nn/names.hpp"
#include "algo/nn/shape.hpp"
#include "algo/nn/tflite_subset_generated.h"
#include "utils/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorna::nn {

// What prepare may know about a tensor.
struct TensorInfo {
    std::string_view name;
    Shape shape;
    TensorType type = TensorType::Float32;
    bool constant = false;
    // Constant contents by type (null / empty for values computed at run time).
    const float* f32 = nullptr;    // owned by the model, lives as long as it
    const int32_t* i32 = nullptr;  // valid during load only
    std::span<const uint8_t> f16;  // raw little-endian halves, valid during load only
};

// Float32 storage of every tensor, by tensor index, as the plan laid it out.
struct Tensors {
    float* const* data;
    const float* in(int32_t index) const { return data[index]; }
    float* out(int32_t index) const { return data[index]; }
};

class Op {
public:
    virtual ~Op() = default;
    virtual void eval(const Tensors& tensors) const = 0;
};

struct Prepared {
    Shape output_shape;
    std::unique_ptr<Op> op;
    // The output depends on constants only: evaluate once at load and keep
    // the result as a constant.
    bool evaluate_at_load = false;
};

// One operator as prepare sees it.
class NodeContext {
public:
    NodeContext(const tfl::Operator& op, std::span<const int32_t> inputs, int32_t output,
                std::span<const TensorInfo> tensors)
        : op_(op), inputs_(inputs), output_(output), tensors_(tensors) {}

    const tfl::Operator& op() const { return op_; }
    size_t input_count() const { return inputs_.size(); }
    // Input i, or null when the operator leaves it out (index -1 or past the list).
    const TensorInfo* input(size_t i) const;
    int32_t input_index(size_t i) const { return inputs_[i]; }
    int32_t output_index() const { return output_; }

    // Error unless the operator has between `min` and `max` inputs.
    Result<Unit, std::string> expect_inputs(size_t min, size_t max) const;
    // Input i as a FLOAT32 tensor; the error names its role ("filter").
    Result<const TensorInfo*, std::string> float_input(size_t i, std::string_view role) const;
    // Input i as a constant FLOAT32 tensor (weights, biases).
    Result<const TensorInfo*, std::string> float_constant(size_t i, std::string_view role) const;
    // Input i as a constant INT32 tensor (axes, shapes).
    Result<const TensorInfo*, std::string> int32_constant(size_t i, std::string_view role) const;

private:
    const tfl::Operator& op_;
    std::span<const int32_t> inputs_;
    int32_t output_;
    std::span<const TensorInfo> tensors_;
};

using PrepareFn = Result<Prepared, std::string> (*)(const NodeContext&);

struct Kernel {
    OpCode code;
    // The options table this operator carries, if any (a BuiltinOptions member).
    tfl::BuiltinOptions options;
    PrepareFn prepare;
};

// The kernel of a builtin operator code, or null when we do not run it.
const Kernel* find_kernel(int32_t code);

}  // namespace vorna::nn

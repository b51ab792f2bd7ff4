// Our TensorFlow Lite inference engine: reads a .tflite flatbuffer from
// bytes, checks it, plans it once (shapes, folded constants, one arena for
// all activations) and runs it on float32 tensors.
#pragma once

#include "utils/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorna::nn {

// A model input or output as the file describes it.
struct TensorFact {
    std::string name;
    std::vector<int32_t> shape;      // as stored; the batch is concrete (1)
    std::vector<int32_t> signature;  // the same, with -1 for dimensions unknown at conversion
    size_t elements() const;
};

// "float32 [?, 1, 1200, 1] (serving_default_input_1:0)": signature
// dimensions, "?" where unknown.
std::string describe(const TensorFact& fact);

struct Plan;

class Model {
public:
    // Refuses, with a text that says why, anything it cannot run exactly:
    // a damaged or hostile file, another operator or tensor type, shapes
    // that do not agree. Never reads outside `bytes`; keeps no reference to them.
    static Result<Model, std::string> load(std::span<const uint8_t> bytes);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // The one float32 input and the one float32 output.
    const TensorFact& input() const;
    const TensorFact& output() const;

    // Runs the plan on `input` (input().elements() values, row-major) and
    // writes output().elements() values to `output`. Allocates nothing;
    // one Model must not run on two threads at once.
    Result<Unit, std::string> run(std::span<const float> input, std::span<float> output);

    // The file's operators, in order (DEQUANTIZE of constants is done at
    // load and not listed). The plan may do the work of several in one step.
    std::vector<std::string> steps() const;
    // Activation memory: the planned arena, and what the same tensors
    // would take without sharing.
    size_t arena_bytes() const;
    size_t unshared_activation_bytes() const;

private:
    explicit Model(std::unique_ptr<Plan> plan);
    std::unique_ptr<Plan> plan_;
};

}  // namespace vorna::nn

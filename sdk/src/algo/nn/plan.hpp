// What load produces and run executes.
#pragma once

#include "algo/nn/aligned_vector.hpp"
#include "algo/nn/kernels/kernel.hpp"
#include "algo/nn/model.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vorna::nn {

struct Plan {
    struct Step {
        std::string name;
        std::unique_ptr<Op> op;
        std::vector<int32_t> reads;   // tensors computed at run time that the step reads
        std::vector<int32_t> writes;  // and writes (several when it does several operators' work)
    };

    TensorFact input, output;
    int32_t input_tensor = 0, output_tensor = 0;
    size_t input_elements = 0, output_elements = 0;

    std::vector<std::vector<float>> constants;  // by tensor index; empty unless a float32 constant
    AlignedVector<float> arena;                 // every activation, placed by the memory planner
    std::vector<float*> data;                   // by tensor index: into `constants` or `arena`, or null
    std::vector<Step> steps;
    std::vector<std::string> operators;  // the file's operators, less DEQUANTIZE of constants
    size_t unshared_activation_bytes = 0;
};

// Reads, checks and plans a model (model_loader.cpp).
Result<std::unique_ptr<Plan>, std::string> load_plan(std::span<const uint8_t> bytes);

}  // namespace vorna::nn

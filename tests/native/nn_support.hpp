// Helpers of the inference engine tests: test data files and a builder of
// small hand-made models (for the cases no converter writes).
#pragma once

#include "algo/nn/simd_level.hpp"
#include "algo/nn/tflite_subset_generated.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorna::test {

std::filesystem::path nn_data_dir();
std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
std::vector<float> read_floats(const std::filesystem::path& path);

using vorna::nn::simd_level_name;
using vorna::nn::SimdLevel;
using vorna::nn::supported_simd_levels;

// Models loaded while it lives use the kernels of `level`.
class ScopedSimdLevel {
public:
    explicit ScopedSimdLevel(SimdLevel level) { vorna::nn::override_simd_level(level); }
    ~ScopedSimdLevel() { vorna::nn::override_simd_level(std::nullopt); }
    ScopedSimdLevel(const ScopedSimdLevel&) = delete;
    ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;
};

// Heap allocations made so far by this test binary (operator new is
// replaced in nn_alloc_count.cpp); -1 in sanitizer builds.
int heap_allocations();

// Builds a one-subgraph TFLite model tensor by tensor and op by op. The
// defaults make a valid file; tests then break one thing at a time.
class ModelBuilder {
public:
    using Options = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

    struct TensorSpec {
        std::string name;
        std::vector<int32_t> shape;
        int8_t type = 0;  // FLOAT32
        std::vector<uint8_t> data;
        int32_t buffer = -1;  // -1: a fresh buffer holding `data`
        bool sparse = false;
        uint64_t buffer_offset = 0;
    };
    struct OpSpec {
        int32_t code = 0;
        std::vector<int32_t> inputs, outputs;
        uint8_t options_type = 0;
        Options options;
        std::string custom_code;
        int32_t opcode_index = -1;  // -1: the entry made for `code`
    };

    int32_t tensor(std::vector<int32_t> shape, std::string name = "");
    int32_t constant(std::vector<int32_t> shape, const std::vector<float>& values, std::string name = "");
    int32_t constant_i32(std::vector<int32_t> shape, const std::vector<int32_t>& values, std::string name = "");
    OpSpec& op(int32_t code, std::vector<int32_t> inputs, std::vector<int32_t> outputs, uint8_t options_type = 0,
               Options options = {});

    std::vector<uint8_t> finish();

    std::vector<TensorSpec> tensors;
    std::vector<OpSpec> ops;
    std::vector<int32_t> inputs, outputs;
    uint32_t version = 3;
    bool no_subgraph = false;
};

// Options tables, as the converter writes them.
ModelBuilder::Options conv_options(int8_t padding, int32_t stride_w, int32_t stride_h, int8_t activation = 0,
                                   int32_t dilation_w = 1, int32_t dilation_h = 1);
ModelBuilder::Options pool_options(int8_t padding, int32_t stride_w, int32_t stride_h, int32_t filter_w,
                                   int32_t filter_h, int8_t activation = 0);
ModelBuilder::Options add_options(int8_t activation);
ModelBuilder::Options concat_options(int32_t axis, int8_t activation = 0);
ModelBuilder::Options fc_options(int8_t activation, int8_t weights_format = 0, bool keep_num_dims = false);
ModelBuilder::Options reshape_options(std::vector<int32_t> new_shape);
ModelBuilder::Options reducer_options(bool keep_dims);

}  // namespace vorna::test

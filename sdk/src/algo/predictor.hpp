// One model loaded into our inference engine, run on a 1200-sample window.
#pragma once

#include "algo/nn/model.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorna::algo {

class Predictor {
public:
    // Reads and plans the model (all optimisation happens here, once) and
    // logs its input and output facts and the resolved input shape.
    static Result<Predictor, std::string> load(std::span<const uint8_t> model_bytes);

    // Model output 0, row-major. The window must hold exactly as many values
    // as the resolved input shape.
    Result<std::vector<float>, std::string> predict(std::span<const float> window);

    // Input 0 with every dimension unknown at conversion (the batch) taken as 1.
    const std::vector<size_t>& input_shape() const { return input_shape_; }

private:
    Predictor(nn::Model model, std::vector<size_t> input_shape);

    nn::Model model_;
    std::vector<size_t> input_shape_;
    size_t input_elements_ = 0;
};

}  // namespace vorna::algo

/*
 * Wraps an nn::Model with a fixed input shape. load reads the model, logs its input and output
 * facts, and resolves the input signature into sizes. predict checks a window's length against
 * that shape, then runs the model into an output vector sized from the model's output.
 */
#include "algo/predictor.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::predictor";
}

Predictor::Predictor(nn::Model model, std::vector<size_t> input_shape)
    : model_(std::move(model)), input_shape_(std::move(input_shape)) {
    input_elements_ = 1;
    for (size_t d : input_shape_) input_elements_ *= d;
}

Result<Predictor, std::string> Predictor::load(std::span<const uint8_t> model_bytes) {
    auto model = nn::Model::load(model_bytes);
    if (!model) return Err{model.error()};

    // Our engine takes exactly one input and one output.
    LOG_INFO(kTarget, "  model input[{}]: {}", 0, nn::describe(model->input()));
    LOG_INFO(kTarget, "  model output[{}]: {}", 0, nn::describe(model->output()));

    std::vector<size_t> shape;
    // Negative signature entries, unknown at conversion, become 1, so [-1, 1200, 1] resolves to
    // [1, 1200, 1], that is 1200 input elements.
    for (int32_t d : model->input().signature) shape.push_back(d < 0 ? 1 : static_cast<size_t>(d));
    LOG_INFO(kTarget, "  resolved input shape: [{}]", fmt::join(shape, ", "));
    return Predictor(std::move(model.value()), std::move(shape));
}

Result<std::vector<float>, std::string> Predictor::predict(std::span<const float> window) {
    // The length is checked before running, so the model only ever gets windows of the resolved
    // element count.
    if (window.size() != input_elements_)
        return Err{fmt::format("input of {} values does not fit the shape [{}] ({} values)", window.size(),
                               fmt::join(input_shape_, ", "), input_elements_)};
    std::vector<float> output(model_.output().elements());
    auto ran = model_.run(window, output);
    if (!ran) return Err{ran.error()};
    return output;
}

}  // namespace vorna::algo

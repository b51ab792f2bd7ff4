// The back-end behind a named model. This build has one: the built-in
// inference engine of Predictor. The wrapper is where a second back-end
// would be tried when the first cannot load a model.
#pragma once

#include "algo/predictor.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorna::algo {

class InferenceBackend {
public:
    // `name` ("stress") appears in the log lines and the error text.
    static Result<InferenceBackend, std::string> load(std::string name, std::span<const uint8_t> model_bytes);

    Result<std::vector<float>, std::string> predict(std::span<const float> window) {
        return predictor_.predict(window);
    }
    const std::string& name() const { return name_; }

private:
    InferenceBackend(std::string name, Predictor predictor)
        : name_(std::move(name)), predictor_(std::move(predictor)) {}

    std::string name_;
    Predictor predictor_;
};

}  // namespace vorna::algo

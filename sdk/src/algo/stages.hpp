// The four scoring stages the engine drives. Each turns a model's output
// into smoothed 0-100 scores; emotion is derived from the stress score.
#pragma once

#include "algo/backend.hpp"
#include "algo/moving_average.hpp"
#include "algo/predictor.hpp"
#include "utils/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorna::algo {

// One model output value as a score: clamped to [0, 1], times 100. A NaN
// (a window of non-finite voltages gives one) is an error, so that it never
// reaches a smoother.
inline Result<float, std::string> to_score(float output, std::string_view model) {
    if (std::isnan(output)) return Err{fmt::format("{} model output is not a number", model)};
    return std::clamp(output, 0.0f, 1.0f) * 100.0f;
}

class AttentionAlgo {
public:
    static Result<AttentionAlgo, std::string> create(std::span<const uint8_t> model_bytes);
    // The smoothed attention score.
    Result<float, std::string> run(std::span<const float> window);

private:
    explicit AttentionAlgo(Predictor predictor) : predictor_(std::move(predictor)) {}
    Predictor predictor_;
    MovingAverage smoother_;
};

struct MeditationScores {
    float awareness = 0;
    float relaxation = 0;
};

class MeditationAlgo {
public:
    static Result<MeditationAlgo, std::string> create(std::span<const uint8_t> model_bytes);
    // Output 0 is relaxation, output 1 awareness.
    Result<MeditationScores, std::string> run(std::span<const float> window);

private:
    explicit MeditationAlgo(Predictor predictor) : predictor_(std::move(predictor)) {}
    Predictor predictor_;
    MovingAverage relaxation_;
    MovingAverage awareness_;
};

class StressAlgo {
public:
    static Result<StressAlgo, std::string> create(std::span<const uint8_t> model_bytes);
    // The smoothed stress score.
    Result<float, std::string> run(std::span<const float> window);

private:
    explicit StressAlgo(InferenceBackend backend) : backend_(std::move(backend)) {}
    InferenceBackend backend_;
    MovingAverage smoother_;
};

// No model of its own: the inverse of stress, updated on every 5th stress
// score and smoothed again.
class EmotionAlgo {
public:
    static constexpr uint32_t DIVIDER = 5;

    static Result<EmotionAlgo, std::string> create();
    // Takes a smoothed stress score; returns the emotion score on every 5th offer.
    std::optional<float> offer(float stress);

private:
    EmotionAlgo() = default;
    MovingAverage smoother_;
    uint32_t offers_ = 0;
};

}  // namespace vorna::algo

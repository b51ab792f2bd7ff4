/*
 * Builds the stress stage over an InferenceBackend and turns each window's first model output into
 * a clamped, smoothed 0-100 score.
 */
#include "algo/stages.hpp"

#include "utils/log.hpp"

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::stress";
}

Result<StressAlgo, std::string> StressAlgo::create(std::span<const uint8_t> model_bytes) {
    LOG_INFO(kTarget, "Initializing stress model");
    auto backend = InferenceBackend::load("stress", model_bytes);
    if (!backend) return Err{backend.error()};
    LOG_INFO(kTarget, "Stress model initialized");
    return StressAlgo(std::move(backend.value()));
}

Result<float, std::string> StressAlgo::run(std::span<const float> window) {
    auto output = backend_.predict(window);
    if (!output) return Err{output.error()};
    // Only output 0 is used. An empty output is returned as an error instead of being indexed, and
    // to_score refuses a NaN before it reaches the smoother.
    if (output->empty()) return Err{fmt::format("stress model output too short: {}", output->size())};
    auto score = to_score((*output)[0], "stress");
    if (!score) return Err{score.error()};
    return smoother_.push(*score);
}

}  // namespace vorna::algo

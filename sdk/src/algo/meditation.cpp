/*
 * Builds the meditation stage from model bytes and turns each window into two smoothed scores:
 * output 0 is relaxation and output 1 is awareness, each checked by to_score and pushed through
 * its own smoother.
 */
#include "algo/stages.hpp"

#include "utils/log.hpp"

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::meditation";
}

Result<MeditationAlgo, std::string> MeditationAlgo::create(std::span<const uint8_t> model_bytes) {
    LOG_INFO(kTarget, "Initializing meditation model");
    auto predictor = Predictor::load(model_bytes);
    if (!predictor) return Err{predictor.error()};
    LOG_INFO(kTarget, "Meditation model initialized");
    return MeditationAlgo(std::move(predictor.value()));
}

Result<MeditationScores, std::string> MeditationAlgo::run(std::span<const float> window) {
    auto output = predictor_.predict(window);
    if (!output) return Err{output.error()};
    // Fewer than two outputs is an error; any outputs beyond the second are ignored.
    if (output->size() < 2) return Err{fmt::format("meditation model output too short: {}", output->size())};
    // Both values are checked before either smoother changes.
    auto relaxation = to_score((*output)[0], "meditation");
    if (!relaxation) return Err{relaxation.error()};
    auto awareness = to_score((*output)[1], "meditation");
    if (!awareness) return Err{awareness.error()};
    // Each smoother advances exactly once per successful run.
    return MeditationScores{.awareness = awareness_.push(*awareness), .relaxation = relaxation_.push(*relaxation)};
}

}  // namespace vorna::algo

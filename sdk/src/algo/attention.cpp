/*
 * Builds the attention stage from model bytes and scores one window at a time: the predictor's
 * first output goes through to_score, then the smoother, whose value is returned.
 */
#include "algo/stages.hpp"

#include "utils/log.hpp"

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::attention";
}

Result<AttentionAlgo, std::string> AttentionAlgo::create(std::span<const uint8_t> model_bytes) {
    LOG_INFO(kTarget, "Initializing attention model");
    auto predictor = Predictor::load(model_bytes);
    if (!predictor) return Err{predictor.error()};
    LOG_INFO(kTarget, "Attention model initialized");
    return AttentionAlgo(std::move(predictor.value()));
}

Result<float, std::string> AttentionAlgo::run(std::span<const float> window) {
    auto output = predictor_.predict(window);
    if (!output) return Err{output.error()};
    if (output->empty()) return Err{fmt::format("attention model output too short: {}", output->size())};
    auto score = to_score((*output)[0], "attention");
    if (!score) return Err{score.error()};
    // A failed to_score leaves the smoother unchanged, since the push happens only after that
    // check.
    return smoother_.push(*score);
}

}  // namespace vorna::algo

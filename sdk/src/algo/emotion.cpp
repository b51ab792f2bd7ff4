/*
 * Derives an emotion score from stress without a model: every DIVIDER-th offered stress becomes
 * 100 - stress, clamped to [0, 100] and smoothed, and the other offers return nothing.
 */
#include "algo/stages.hpp"

#include "utils/log.hpp"

#include <algorithm>

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::emotion";
}

Result<EmotionAlgo, std::string> EmotionAlgo::create() {
    LOG_INFO(kTarget, "Initializing emotion algo (placeholder, no dedicated model yet)");
    return EmotionAlgo();
}

std::optional<float> EmotionAlgo::offer(float stress) {
    if (++offers_ < DIVIDER) return std::nullopt;
    offers_ = 0;
    return smoother_.push(std::clamp(100.0f - stress, 0.0f, 100.0f));
}

}  // namespace vorna::algo

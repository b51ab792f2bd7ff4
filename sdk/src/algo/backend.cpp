/*
 * Loads a named model through the built-in Predictor and wraps it as an InferenceBackend; a failed
 * load yields an error naming the model, and no other back-end is attempted.
 */
#include "algo/backend.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::backend";
}

Result<InferenceBackend, std::string> InferenceBackend::load(std::string name, std::span<const uint8_t> model_bytes) {
    auto predictor = Predictor::load(model_bytes);
    if (predictor) {
        LOG_INFO(kTarget, "  {}: using the built-in inference backend", name);
        return InferenceBackend(std::move(name), std::move(predictor.value()));
    }
    // The Predictor's error text appears only in this warning; the returned error points the
    // reader back to it.
    LOG_WARN(kTarget, "  {}: built-in inference backend failed ({}), trying a fallback backend", name,
             predictor.error());
    // No other back-end is compiled into this build.
    return Err{
        fmt::format("No backend available for {} model. Hint: this build has only the built-in inference "
                    "backend and no build option adds another; the warning above gives its load error.",
                    name)};
}

}  // namespace vorna::algo

/*
 * Implements Model as a thin shell over a Plan built by load_plan. run checks both span sizes and
 * copies the caller's input into the input tensor's buffer. It then evaluates every step in order
 * through one Tensors view of the plan's data pointers and copies the output tensor out.
 * TensorFact, describe and the accessors report what the loader recorded in the plan.
 */
#include "algo/nn/model.hpp"

#include "algo/nn/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorna::nn {

// The product of the stored dimensions; an empty shape gives 1.
size_t TensorFact::elements() const {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

std::string describe(const TensorFact& fact) {
    std::string dims;
    for (size_t i = 0; i < fact.signature.size(); ++i) {
        if (i) dims += ", ";
        // Any negative signature entry prints as "?".
        dims += fact.signature[i] < 0 ? std::string("?") : std::to_string(fact.signature[i]);
    }
    return fmt::format("float32 [{}] ({})", dims, fact.name);
}

Result<Model, std::string> Model::load(std::span<const uint8_t> bytes) {
    auto plan = load_plan(bytes);
    if (!plan) return Err{plan.error()};
    return Model(std::move(plan.value()));
}

Model::Model(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const TensorFact& Model::input() const { return plan_->input; }
const TensorFact& Model::output() const { return plan_->output; }

Result<Unit, std::string> Model::run(std::span<const float> input, std::span<float> output) {
    Plan& p = *plan_;
    // Both sizes must match exactly; on a mismatch nothing is written.
    if (input.size() != p.input_elements)
        return Err{fmt::format("input has {} values, the model takes {}", input.size(), p.input_elements)};
    if (output.size() != p.output_elements)
        return Err{fmt::format("output has room for {} values, the model gives {}", output.size(), p.output_elements)};
    // The loader gave the input tensor a buffer in the arena, so this is the only place run writes
    // input values.
    std::copy(input.begin(), input.end(), p.data[static_cast<size_t>(p.input_tensor)]);
    const Tensors tensors{p.data.data()};
    // Steps run in file order, each reading buffers that constants or earlier steps filled.
    for (const Plan::Step& step : p.steps) step.op->eval(tensors);
    const float* result = p.data[static_cast<size_t>(p.output_tensor)];
    std::copy(result, result + p.output_elements, output.begin());
    return Unit{};
}

std::vector<std::string> Model::steps() const { return plan_->operators; }

// The arena is a float vector, so its length counts floats.
size_t Model::arena_bytes() const { return plan_->arena.size() * sizeof(float); }
size_t Model::unshared_activation_bytes() const { return plan_->unshared_activation_bytes; }

}  // namespace vorna::nn

/*
 * Implements the NodeContext lookups that each prepare step uses to fetch and check an operator's
 * inputs. input maps a slot to the tensor table and returns null for a slot past the list or
 * marked -1. float_input, float_constant and int32_constant build on it; each returns the tensor
 * or an error that names the slot, its role and the tensor's name. float_constant only adds a
 * constness check to float_input's type check.
 */
#include "algo/nn/kernels/kernel.hpp"

#include <fmt/format.h>

namespace vorna::nn {

const TensorInfo* NodeContext::input(size_t i) const {
    if (i >= inputs_.size() || inputs_[i] < 0) return nullptr;
    return &tensors_[static_cast<size_t>(inputs_[i])];
}

// Both bounds are inclusive; when they are equal the message gives a single count.
Result<Unit, std::string> NodeContext::expect_inputs(size_t min, size_t max) const {
    if (inputs_.size() < min || inputs_.size() > max) {
        if (min == max) return Err{fmt::format("expects {} inputs, has {}", min, inputs_.size())};
        return Err{fmt::format("expects {} to {} inputs, has {}", min, max, inputs_.size())};
    }
    return Unit{};
}

Result<const TensorInfo*, std::string> NodeContext::float_input(size_t i, std::string_view role) const {
    const TensorInfo* t = input(i);
    if (!t) return Err{fmt::format("input {} ({}) is missing", i, role)};
    if (t->type != TensorType::Float32)
        return Err{fmt::format("input {} ({}) '{}' is {}, expected FLOAT32", i, role, t->name,
                               tensor_type_name(static_cast<int32_t>(t->type)))};
    return t;
}

// Passes float_input's error on unchanged, so a missing or wrongly typed input reads the same from
// both.
Result<const TensorInfo*, std::string> NodeContext::float_constant(size_t i, std::string_view role) const {
    auto t = float_input(i, role);
    if (!t) return t;
    if (!(*t)->constant) return Err{fmt::format("input {} ({}) '{}' must be a constant", i, role, (*t)->name)};
    return t;
}

// Wrong type and non-constant share one message here, unlike the float checks.
Result<const TensorInfo*, std::string> NodeContext::int32_constant(size_t i, std::string_view role) const {
    const TensorInfo* t = input(i);
    if (!t) return Err{fmt::format("input {} ({}) is missing", i, role)};
    if (t->type != TensorType::Int32 || !t->constant)
        return Err{fmt::format("input {} ({}) '{}' must be a constant INT32 tensor", i, role, t->name)};
    return t;
}

}  // namespace vorna::nn

// CONCATENATION: joins inputs of equal rank along one axis.
#include "algo/nn/kernels/concatenation.hpp"

#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vorna::nn {

// output_block is the sum of the parts' blocks. Joining 3 and 5 channels of [1,2,2,c] inputs along
// the last axis gives blocks 3 and 5 at offsets 0 and 3, output_block 8 and outer 4.
Concatenation::Concatenation(int32_t output, ptrdiff_t outer, bool last_axis, std::vector<Part> parts)
    : output_(output), outer_(outer), last_axis_(last_axis), parts_(std::move(parts)) {
    for (const Part& part : parts_) output_block_ += part.block;
}

// For each outer index, every part copies its block to its own offset within that index's output
// block.
void Concatenation::eval(const Tensors& t) const {
    float* out = t.out(output_);
    for (const Part& part : parts_) {
        const float* src = t.in(part.tensor);
        float* dst = out + part.offset;
        for (ptrdiff_t o = 0; o < outer_; ++o, src += part.block, dst += output_block_)
            std::copy(src, src + part.block, dst);
    }
}

// Removes every part of that tensor, so later evaluations copy none of it.
void Concatenation::drop(int32_t tensor) {
    std::erase_if(parts_, [&](const Part& part) { return part.tensor == tensor; });
}

Result<Prepared, std::string> prepare_concatenation(const NodeContext& ctx) {
    if (ctx.input_count() < 1) return Err{std::string("has no inputs")};
    auto first = ctx.float_input(0, "values");
    if (!first) return Err{first.error()};
    const Shape& shape0 = first.value()->shape;

    const tfl::ConcatenationOptions* options = ctx.op().builtin_options_as_ConcatenationOptions();
    auto activation = fused_activation(options ? options->fused_activation_function() : int8_t{0});
    if (!activation) return Err{activation.error()};
    // TFLite's reference kernel refuses these as well.
    if (activation.value().clamps) return Err{std::string("a fused activation on CONCATENATION is not supported")};
    int64_t axis = options ? options->axis() : 0;
    // A negative axis counts from the end: -1 on a rank-4 input becomes 3.
    if (axis < 0) axis += shape0.rank;
    if (axis < 0 || axis >= shape0.rank)
        return Err{fmt::format("axis {} out of range for {}", options ? options->axis() : 0, to_string(shape0))};
    const int ax = static_cast<int>(axis);

    std::vector<Concatenation::Part> parts;
    ptrdiff_t offset = 0;
    // Values per step along the axis. For the last axis this is an empty product, so a part's
    // block is its channel count.
    const int64_t inner = shape0.product(ax + 1, shape0.rank);
    Shape out = shape0;
    // Starts at zero and grows by each input's size along the axis.
    out[ax] = 0;
    // The loop starts at input 0 again, so the first input is both checked and counted.
    for (size_t i = 0; i < ctx.input_count(); ++i) {
        auto input = ctx.float_input(i, "values");
        if (!input) return Err{input.error()};
        const Shape& s = input.value()->shape;
        bool compatible = s.rank == shape0.rank;
        // Ranks must match, and every dimension except the axis must equal the first input's.
        for (int d = 0; compatible && d < s.rank; ++d) compatible = d == ax || s[d] == shape0[d];
        if (!compatible)
            return Err{
                fmt::format("input {} {} does not join {} along axis {}", i, to_string(s), to_string(shape0), ax)};
        // The sum is checked in 64 bits before it is stored, so the size along the axis cannot
        // overflow.
        if (int64_t{out[ax]} + s[ax] > kMaxTensorElements) return Err{std::string("output is too large")};
        out[ax] += s[ax];
        const auto block = static_cast<ptrdiff_t>(s[ax] * inner);
        parts.push_back({ctx.input_index(i), block, offset});
        offset += block;
    }

    Prepared prepared;
    prepared.output_shape = out;
    // outer is the product of the dimensions before the axis, and the last-axis flag tells fusion
    // whether parts can be written in place.
    prepared.op = std::make_unique<Concatenation>(ctx.output_index(), static_cast<ptrdiff_t>(shape0.product(0, ax)),
                                                  ax == shape0.rank - 1, std::move(parts));
    return prepared;
}

}  // namespace vorna::nn

// RESHAPE: same values, new shape (from the shape input or the options).
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <span>
#include <vector>

namespace vorna::nn {
namespace {

// Values are copied unchanged, so the new shape exists only as the prepared output shape and eval
// does no index arithmetic.
class Reshape final : public Op {
public:
    Reshape(int32_t input, int32_t output, ptrdiff_t elements) : input_(input), output_(output), elements_(elements) {}

    // Copies elements_ values, the element count fixed when the node was prepared.
    void eval(const Tensors& t) const override {
        const float* in = t.in(input_);
        std::copy(in, in + elements_, t.out(output_));
    }

private:
    int32_t input_, output_;
    ptrdiff_t elements_;
};

// Resolves one -1 entry from the element count.
Result<Shape, std::string> resolve(std::span<const int32_t> requested, int64_t elements) {
    // The text form is built once so that every error names the requested shape, e.g. "[2, -1,
    // 3]".
    const std::string text = fmt::format("[{}]", fmt::join(requested, ", "));
    if (requested.size() > static_cast<size_t>(kMaxRank))
        return Err{fmt::format("new shape {} has too many dimensions", text)};
    Shape shape;
    // Holds the position of the first -1. A second -1 fails the unknown < 0 test, falls to the d <
    // 1 branch and is refused, as are 0 and other negatives.
    int unknown = -1;
    int64_t known = 1;
    for (int32_t d : requested) {
        if (d == -1 && unknown < 0) {
            unknown = shape.rank;
        } else if (d < 1) {
            return Err{fmt::format("new shape {} is not valid", text)};
        } else {
            // known is the product of the given dimensions only. It is checked against
            // kMaxTensorElements after every multiply, so it stays far inside int64.
            known *= d;
            if (known > kMaxTensorElements) return Err{fmt::format("new shape {} is too large", text)};
        }
        // The -1 is stored as well and overwritten once its value is known.
        shape[shape.rank++] = d;
    }
    // With 12 values and [2, -1, 3]: known is 6, 12 % 6 is 0, so the -1 becomes 2.
    if (unknown >= 0) {
        if (elements % known != 0) return Err{fmt::format("new shape {} does not fit {} values", text, elements)};
        shape[unknown] = static_cast<int32_t>(elements / known);
    }
    // Catches a shape with no -1 whose product differs, e.g. [5] for 6 values.
    if (shape.elements() != elements) return Err{fmt::format("new shape {} does not hold {} values", text, elements)};
    return shape;
}

}  // namespace

Result<Prepared, std::string> prepare_reshape(const NodeContext& ctx) {
    // One or two inputs: the data, and optionally a shape tensor.
    if (auto r = ctx.expect_inputs(1, 2); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    const int64_t elements = input.value()->shape.elements();

    std::span<const int32_t> requested;
    const tfl::ReshapeOptions* options = ctx.op().builtin_options_as_ReshapeOptions();
    const TensorInfo* shape_input = ctx.input(1);
    // A rank-1 INT32 second input wins over the options' new_shape. int32_constant must succeed,
    // so a shape that is only known at run time is refused rather than falling back to the
    // options.
    if (shape_input && shape_input->type == TensorType::Int32 && shape_input->shape.rank == 1) {
        auto shape_tensor = ctx.int32_constant(1, "shape");
        if (!shape_tensor) return Err{shape_tensor.error()};
        // The span points into the loader's int32 constant storage, which lives while operators
        // are prepared.
        requested = {shape_tensor.value()->i32, static_cast<size_t>(shape_input->shape[0])};
    } else if (options && options->new_shape()) {
        requested = {options->new_shape()->data(), options->new_shape()->size()};
    } else {
        return Err{std::string("no target shape (neither a shape input nor options)")};
    }

    // In the scalar case below, out stays a default Shape.
    Shape out;
    // A legacy new_shape of [0] with a single input asks for a scalar.
    if (!(requested.size() == 1 && requested[0] == 0 && ctx.input_count() == 1 && elements == 1)) {
        auto resolved = resolve(requested, elements);
        if (!resolved) return Err{resolved.error()};
        out = resolved.value();
    }

    Prepared prepared;
    prepared.output_shape = out;
    // The element count is taken now, so eval does no shape work.
    prepared.op = std::make_unique<Reshape>(ctx.input_index(0), ctx.output_index(), static_cast<ptrdiff_t>(elements));
    return prepared;
}

}  // namespace vorna::nn

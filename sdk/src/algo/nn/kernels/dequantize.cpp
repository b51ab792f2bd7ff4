// DEQUANTIZE of FLOAT16 constants to FLOAT32. Its input is always a
// constant, so the loader evaluates it once and keeps the result as a
// constant; it never runs in the plan.
#include "algo/nn/float16.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>

namespace vorna::nn {
namespace {

class Dequantize final : public Op {
public:
    Dequantize(std::span<const uint8_t> halves, int32_t output) : halves_(halves), output_(output) {}

    void eval(const Tensors& t) const override {
        float* out = t.out(output_);
        const size_t n = halves_.size() / 2;
        for (size_t i = 0; i < n; ++i) {
            const uint16_t bits = static_cast<uint16_t>(halves_[2 * i] | (halves_[2 * i + 1] << 8));
            out[i] = half_to_float(bits);
        }
    }

private:
    std::span<const uint8_t> halves_;  // the model bytes: valid during load only
    int32_t output_;
};

}  // namespace

Result<Prepared, std::string> prepare_dequantize(const NodeContext& ctx) {
    if (auto r = ctx.expect_inputs(1, 1); !r) return Err{r.error()};
    const TensorInfo* input = ctx.input(0);
    if (!input) return Err{std::string("input 0 is missing")};
    if (input->type != TensorType::Float16 || !input->constant)
        return Err{fmt::format("input '{}' must be a constant FLOAT16 tensor, is {}{}", input->name,
                               input->constant ? "" : "a computed ",
                               tensor_type_name(static_cast<int32_t>(input->type)))};
    Prepared prepared;
    prepared.output_shape = input->shape;
    prepared.op = std::make_unique<Dequantize>(input->f16, ctx.output_index());
    prepared.evaluate_at_load = true;
    return prepared;
}

}  // namespace vorna::nn

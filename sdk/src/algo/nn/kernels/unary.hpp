// Element-wise functions of one FLOAT32 tensor (LOGISTIC, TANH).
#pragma once

#include "algo/nn/kernels/kernel.hpp"

namespace vorna::nn {

// F is a compile-time function pointer, so each instantiation calls it directly inside the loop
// instead of through a stored pointer.
template <float (*F)(float)>
class Unary final : public Op {
public:
    Unary(int32_t input, int32_t output, ptrdiff_t n) : input_(input), output_(output), n_(n) {}

    // __restrict tells the compiler that in and out do not alias, which lets it vectorise the
    // loop.
    void eval(const Tensors& t) const override {
        const float* __restrict in = t.in(input_);
        float* __restrict out = t.out(output_);
        for (ptrdiff_t i = 0; i < n_; ++i) out[i] = F(in[i]);
    }

private:
    int32_t input_, output_;
    ptrdiff_t n_;
};

template <float (*F)(float)>
Result<Prepared, std::string> prepare_unary(const NodeContext& ctx) {
    // Exactly one input.
    if (auto r = ctx.expect_inputs(1, 1); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    Prepared prepared;
    // The output keeps the input's shape, so n_ is the input's element count.
    prepared.output_shape = input.value()->shape;
    prepared.op = std::make_unique<Unary<F>>(ctx.input_index(0), ctx.output_index(),
                                             static_cast<ptrdiff_t>(prepared.output_shape.elements()));
    return prepared;
}

}  // namespace vorna::nn

// ADD: element-wise sum with broadcasting and a fused activation.
#include "algo/nn/kernels/add.hpp"

#include "algo/nn/kernels/builtin_kernels.hpp"

namespace vorna::nn {

// The clamp choice is made once outside the loop, so the unclamped path runs a plain sum with no
// test per element.
void Add::eval(const Tensors& t) const {
    const Activation act = p_.activation;
    if (act.clamps)
        p_.shape.apply(t.in(p_.a), t.in(p_.b), t.out(p_.output), [act](float x, float y) { return act(x + y); });
    else
        p_.shape.apply(t.in(p_.a), t.in(p_.b), t.out(p_.output), [](float x, float y) { return x + y; });
}

// Options may be absent; code 0 then means no activation. The output shape is the broadcast's
// unfolded shape, so [4,1] + [3] gives [4,3].
Result<Prepared, std::string> prepare_add(const NodeContext& ctx) {
    const tfl::AddOptions* options = ctx.op().builtin_options_as_AddOptions();
    auto params = prepare_binary(ctx, options ? options->fused_activation_function() : int8_t{0});
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().shape.output;
    prepared.op = std::make_unique<Add>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

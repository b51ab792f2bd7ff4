// MUL: element-wise product with broadcasting and a fused activation.
#include "algo/nn/kernels/broadcast.hpp"
#include "algo/nn/kernels/builtin_kernels.hpp"

namespace vorna::nn {
namespace {

class Mul final : public Op {
public:
    explicit Mul(BinaryParams p) : p_(std::move(p)) {}

    // The lambda is chosen once per eval, so without clamping each element is a bare product, with
    // no activation call per element.
    void eval(const Tensors& t) const override {
        const Activation act = p_.activation;
        if (act.clamps)
            p_.shape.apply(t.in(p_.a), t.in(p_.b), t.out(p_.output), [act](float x, float y) { return act(x * y); });
        else
            p_.shape.apply(t.in(p_.a), t.in(p_.b), t.out(p_.output), [](float x, float y) { return x * y; });
    }

private:
    BinaryParams p_;
};

}  // namespace

// Missing MulOptions mean activation code 0; prepare_binary builds the broadcast parameters that
// give both the walk and the output shape.
Result<Prepared, std::string> prepare_mul(const NodeContext& ctx) {
    const tfl::MulOptions* options = ctx.op().builtin_options_as_MulOptions();
    auto params = prepare_binary(ctx, options ? options->fused_activation_function() : int8_t{0});
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().shape.output;
    prepared.op = std::make_unique<Mul>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

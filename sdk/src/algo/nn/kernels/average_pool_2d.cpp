// AVERAGE_POOL_2D: per-channel mean over the in-bounds cells of each window;
// padding cells are not counted.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/pool_common.hpp"

#include <algorithm>

namespace vorna::nn {
namespace {

class AveragePool2D final : public Op {
public:
    explicit AveragePool2D(PoolParams p) : p_(std::move(p)) {}

    void eval(const Tensors& t) const override {
        const ptrdiff_t channels = p_.channels;
        p_.for_each_window(t.in(p_.input), t.out(p_.output), [&](float* __restrict o, auto&& window, int cells) {
            std::fill(o, o + channels, 0.0f);
            window([&](const float* __restrict cell) {
                for (ptrdiff_t c = 0; c < channels; ++c) o[c] += cell[c];
            });
            const float count = static_cast<float>(cells);
            for (ptrdiff_t c = 0; c < channels; ++c) o[c] = p_.activation(o[c] / count);
        });
    }

private:
    PoolParams p_;
};

}  // namespace

Result<Prepared, std::string> prepare_average_pool_2d(const NodeContext& ctx) {
    auto params = prepare_pool(ctx);
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().output_shape();
    prepared.op = std::make_unique<AveragePool2D>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

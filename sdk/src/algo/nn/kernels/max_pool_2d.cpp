// MAX_POOL_2D: per-channel maximum over the in-bounds cells of each window.
#include "algo/nn/kernels/builtin_kernels.hpp"
#include "algo/nn/kernels/pool_common.hpp"

#include <algorithm>
#include <limits>

namespace vorna::nn {
namespace {

class MaxPool2D final : public Op {
public:
    explicit MaxPool2D(PoolParams p) : p_(std::move(p)) {}

    void eval(const Tensors& t) const override {
        const ptrdiff_t channels = p_.channels;
        p_.for_each_window(t.in(p_.input), t.out(p_.output), [&](float* __restrict o, auto&& window, int) {
            std::fill(o, o + channels, std::numeric_limits<float>::lowest());
            window([&](const float* __restrict cell) {
                for (ptrdiff_t c = 0; c < channels; ++c) o[c] = std::max(o[c], cell[c]);
            });
            p_.activation.apply(o, static_cast<size_t>(channels));
        });
    }

private:
    PoolParams p_;
};

}  // namespace

Result<Prepared, std::string> prepare_max_pool_2d(const NodeContext& ctx) {
    auto params = prepare_pool(ctx);
    if (!params) return Err{params.error()};
    Prepared prepared;
    prepared.output_shape = params.value().output_shape();
    prepared.op = std::make_unique<MaxPool2D>(std::move(params.value()));
    return prepared;
}

}  // namespace vorna::nn

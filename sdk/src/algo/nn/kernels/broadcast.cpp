/*
 * Computes the numpy-style broadcast of two shapes and folds it into the compact iteration that
 * Broadcast::apply walks. Shapes align from the right, size-1 output dimensions are dropped, and
 * neighbours with the same repeat pattern merge, so apply runs long inner loops. prepare_binary
 * wraps this into the shared ADD/MUL setup.
 */
#include "algo/nn/kernels/broadcast.hpp"

#include <fmt/format.h>

namespace vorna::nn {

Result<Broadcast, std::string> broadcast(const Shape& a, const Shape& b) {
    Broadcast r;
    const int rank = std::max(a.rank, b.rank);
    r.output.rank = rank;
    // Per output dimension: size, and whether a / b repeat along it.
    std::array<bool, kMaxRank> a_repeats{}, b_repeats{};
    for (int i = 0; i < rank; ++i) {
        // Right alignment: for a [2,3,4] and b [4], b's only dimension lines up with output
        // dimension 2, and the missing leading dimensions act as 1.
        const int ia = i - (rank - a.rank), ib = i - (rank - b.rank);
        const int32_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
        // Sizes must match unless one of them is 1.
        if (da != db && da != 1 && db != 1)
            return Err{fmt::format("shapes {} and {} do not broadcast", to_string(a), to_string(b))};
        r.output[i] = std::max(da, db);
        a_repeats[static_cast<size_t>(i)] = da == 1;
        b_repeats[static_cast<size_t>(i)] = db == 1;
    }

    // Fold: skip size-1 dimensions, merge neighbours with equal patterns.
    std::array<bool, kMaxRank> fa{}, fb{};
    for (int i = 0; i < rank; ++i) {
        const int32_t n = r.output[i];
        // Nothing iterates along a size-1 dimension. If every output dimension is 1, the rank
        // stays 0 and apply computes one element.
        if (n == 1) continue;
        const bool ra = a_repeats[static_cast<size_t>(i)], rb = b_repeats[static_cast<size_t>(i)];
        // For [2,3,4] + [4]: a repeats nowhere and b repeats on the first two dimensions, so those
        // two merge into size 6 and the fold is sizes {6, 4}.
        if (r.rank > 0 && fa[static_cast<size_t>(r.rank - 1)] == ra && fb[static_cast<size_t>(r.rank - 1)] == rb) {
            r.size[static_cast<size_t>(r.rank - 1)] *= n;
        } else {
            fa[static_cast<size_t>(r.rank)] = ra;
            fb[static_cast<size_t>(r.rank)] = rb;
            r.size[static_cast<size_t>(r.rank)] = n;
            ++r.rank;
        }
    }
    // Row-major strides of each input over the folded dimensions.
    ptrdiff_t step_a = 1, step_b = 1;
    // In the example this gives stride_a {4, 1} and stride_b {0, 1}. A repeated dimension gets
    // stride 0 and does not grow that input's step.
    for (int d = r.rank - 1; d >= 0; --d) {
        const size_t i = static_cast<size_t>(d);
        r.stride_a[i] = fa[i] ? 0 : step_a;
        r.stride_b[i] = fb[i] ? 0 : step_b;
        if (!fa[i]) step_a *= r.size[i];
        if (!fb[i]) step_b *= r.size[i];
    }
    return r;
}

// The first failure is returned, checked in this order: input count, each input, shape
// compatibility, activation code.
Result<BinaryParams, std::string> prepare_binary(const NodeContext& ctx, int8_t fused_activation_code) {
    if (auto r = ctx.expect_inputs(2, 2); !r) return Err{r.error()};
    auto a = ctx.float_input(0, "x");
    if (!a) return Err{a.error()};
    auto b = ctx.float_input(1, "y");
    if (!b) return Err{b.error()};
    auto shape = broadcast(a.value()->shape, b.value()->shape);
    if (!shape) return Err{shape.error()};
    auto activation = fused_activation(fused_activation_code);
    if (!activation) return Err{activation.error()};
    BinaryParams p;
    p.a = ctx.input_index(0);
    p.b = ctx.input_index(1);
    p.output = ctx.output_index();
    p.shape = shape.value();
    p.activation = activation.value();
    return p;
}

}  // namespace vorna::nn

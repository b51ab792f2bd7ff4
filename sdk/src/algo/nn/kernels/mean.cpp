// MEAN: average over the given axes, keeping them as size 1 or dropping them.
#include "algo/nn/kernels/builtin_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vorna::nn {
namespace {

// The input walked in row-major order, folded like a broadcast: size-1
// dimensions dropped, neighbours that are both reduced or both kept merged.
struct MeanParams {
    int32_t input = 0, output = 0;
    int rank = 0;
    // Only the first rank entries are used, and neighbouring entries always differ in reduced,
    // because prepare merges neighbours that match.
    std::array<ptrdiff_t, kMaxRank> size{};
    std::array<bool, kMaxRank> reduced{};
    ptrdiff_t out_elements = 1;
    float count = 1.0f;  // reduced elements per output
};

class Mean final : public Op {
public:
    explicit Mean(MeanParams p) : p_(p) {}

    // Zeroes the output, adds every input element into its output slot, then divides all outputs
    // by count.
    void eval(const Tensors& t) const override {
        const float* in = t.in(p_.input);
        float* out = t.out(p_.output);
        // Zeroing is needed because most outputs collect sums over several passes of the loop
        // below.
        std::fill(out, out + p_.out_elements, 0.0f);
        // Rank 0 means every input dimension had size 1, so the single element is also the only
        // output.
        if (p_.rank == 0) {
            out[0] = in[0];
        } else {
            // Sums every output in input order, which is row-major order over
            // its reduced coordinates.
            std::array<ptrdiff_t, kMaxRank> index{}, out_stride{};
            // Reduced dimensions get stride 0, so inputs that differ only in reduced coordinates
            // land on the same output. Folded sizes [6 kept, 4 reduced] give strides [1, 0].
            ptrdiff_t step = 1;
            for (int d = p_.rank - 1; d >= 0; --d) {
                const size_t i = static_cast<size_t>(d);
                out_stride[i] = p_.reduced[i] ? 0 : step;
                if (!p_.reduced[i]) step *= p_.size[i];
            }
            // The innermost folded dimension is one contiguous run of n inputs per pass; the outer
            // ones are walked by the index below.
            const int last = p_.rank - 1;
            const ptrdiff_t n = p_.size[static_cast<size_t>(last)];
            const bool last_reduced = p_.reduced[static_cast<size_t>(last)];
            for (;;) {
                ptrdiff_t o = 0;
                for (int d = 0; d < last; ++d) o += index[static_cast<size_t>(d)] * out_stride[static_cast<size_t>(d)];
                float* __restrict po = out + o;
                // A reduced run collapses into one output, summed in a register; a kept run adds
                // element-wise into n consecutive outputs.
                if (last_reduced) {
                    float sum = po[0];
                    for (ptrdiff_t i = 0; i < n; ++i) sum += in[i];
                    po[0] = sum;
                } else {
                    for (ptrdiff_t i = 0; i < n; ++i) po[i] += in[i];
                }
                in += n;
                // Advances the outer index like an odometer; when every digit wraps, all input has
                // been read. With rank 1, d starts at -1 and the loop runs once.
                int d = last - 1;
                for (; d >= 0; --d) {
                    if (++index[static_cast<size_t>(d)] < p_.size[static_cast<size_t>(d)]) break;
                    index[static_cast<size_t>(d)] = 0;
                }
                if (d < 0) break;
            }
        }
        // Dividing by the reduced element count turns each sum into a mean.
        for (ptrdiff_t i = 0; i < p_.out_elements; ++i) out[i] /= p_.count;
    }

private:
    MeanParams p_;
};

}  // namespace

// Input [2,1,3,4] with axes [-1,1]: the axes resolve to 3 and 1, count is 1*4 = 4, and the output
// is [2,3], or [2,1,3,1] with keep_dims. The size-1 axis is skipped, and the kept 2 and 3 merge,
// so the folded dimensions are [6 kept, 4 reduced].
Result<Prepared, std::string> prepare_mean(const NodeContext& ctx) {
    if (auto r = ctx.expect_inputs(2, 2); !r) return Err{r.error()};
    auto input = ctx.float_input(0, "input");
    if (!input) return Err{input.error()};
    auto axes = ctx.int32_constant(1, "axes");
    if (!axes) return Err{axes.error()};
    const Shape& in = input.value()->shape;
    const Shape& axes_shape = axes.value()->shape;
    // A 0-D axes tensor has one element and names a single axis.
    if (axes_shape.rank > 1) return Err{fmt::format("axes must be 0-D or 1-D, are {}", to_string(axes_shape))};

    std::array<bool, kMaxRank> reduce{};
    const int64_t axis_count = axes_shape.elements();
    for (int64_t i = 0; i < axis_count; ++i) {
        int64_t axis = axes.value()->i32[i];
        // Negative axes count from the end, so -1 is the last dimension.
        if (axis < 0) axis += in.rank;
        if (axis < 0 || axis >= in.rank)
            return Err{fmt::format("axis {} out of range for input {}", axes.value()->i32[i], to_string(in))};
        reduce[static_cast<size_t>(axis)] = true;  // repeats are harmless
    }

    const tfl::ReducerOptions* options = ctx.op().builtin_options_as_ReducerOptions();
    // Without options, reduced dimensions are dropped.
    const bool keep_dims = options && options->keep_dims();

    MeanParams p;
    p.input = ctx.input_index(0);
    p.output = ctx.output_index();
    Shape out;
    int64_t count = 1;
    for (int d = 0; d < in.rank; ++d) {
        const bool r = reduce[static_cast<size_t>(d)];
        if (r) count *= in[d];
        if (!r)
            out[out.rank++] = in[d];
        else if (keep_dims)
            out[out.rank++] = 1;
        // Size-1 dimensions add nothing to the walk, so they are left out of the folding whether
        // reduced or not.
        if (in[d] == 1) continue;
        if (p.rank > 0 && p.reduced[static_cast<size_t>(p.rank - 1)] == r) {
            p.size[static_cast<size_t>(p.rank - 1)] *= in[d];
        } else {
            p.reduced[static_cast<size_t>(p.rank)] = r;
            p.size[static_cast<size_t>(p.rank)] = in[d];
            ++p.rank;
        }
    }
    p.out_elements = static_cast<ptrdiff_t>(out.elements());
    p.count = static_cast<float>(count);

    Prepared prepared;
    prepared.output_shape = out;
    prepared.op = std::make_unique<Mean>(p);
    return prepared;
}

}  // namespace vorna::nn

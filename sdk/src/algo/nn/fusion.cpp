/*
 * Rewrites a plan's step list in four passes that fold one step into another and erase the folded
 * step. Convolutions sharing an input and window merge. Convolution results that feed a last-axis
 * concatenation are stored straight into its output. Element-wise ADDs become residuals that their
 * convolutions add as they store. A max pool over a lone convolution result is wrapped together
 * with that convolution. Every pass keeps each step's reads and writes lists matching what its op
 * now touches, because the later passes count readers and writers from those lists alone.
 */
#include "algo/nn/fusion.hpp"

#include "algo/nn/kernels/add.hpp"
#include "algo/nn/kernels/concatenation.hpp"
#include "algo/nn/kernels/conv_2d.hpp"
#include "algo/nn/kernels/conv_max_pool.hpp"
#include "algo/nn/kernels/max_pool_2d.hpp"

#include <algorithm>

namespace vorna::nn {
namespace {

// Null when the step's op is of another type, which is how each pass skips steps it cannot fuse.
template <class T>
T* op_as(const Plan::Step& step) {
    return dynamic_cast<T*>(step.op.get());
}

// Renames, then sorts and deduplicates, so the list never holds a tensor twice: {5, 3, 7} with 3
// renamed to 7 becomes {5, 7, 7}, then {5, 7}.
void replace(std::vector<int32_t>& list, int32_t from, int32_t to) {
    std::replace(list.begin(), list.end(), from, to);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Later convolutions with the same input and window join the first one.
void merge_convolutions(std::vector<Plan::Step>& steps) {
    // Step i absorbs every later match before i advances, so three mergeable convolutions end as
    // one step.
    for (size_t i = 0; i < steps.size(); ++i) {
        auto* first = op_as<Conv2D>(steps[i]);
        if (!first) continue;
        for (size_t j = i + 1; j < steps.size();) {
            auto* later = op_as<Conv2D>(steps[j]);
            if (!later || !first->can_absorb(*later)) {
                ++j;
                continue;
            }
            // Moving `later` forward is safe: its input is `first`'s, and
            // nothing reads its outputs before it ran.
            first->absorb(std::move(*later));
            // The merged step writes the tensors of both, so readers() and writers() still find
            // every producer.
            for (int32_t t : steps[j].writes) steps[i].writes.push_back(t);
            // j stays put: the erase shifts the next step into slot j.
            steps.erase(steps.begin() + static_cast<ptrdiff_t>(j));
        }
    }
}

// Counts occurrences, so a step that reads a tensor twice counts as two readers.
size_t readers(const std::vector<Plan::Step>& steps, int32_t tensor) {
    size_t n = 0;
    for (const Plan::Step& step : steps)
        n += static_cast<size_t>(std::count(step.reads.begin(), step.reads.end(), tensor));
    return n;
}

bool writes(const Plan::Step& step, int32_t tensor) {
    return std::find(step.writes.begin(), step.writes.end(), tensor) != step.writes.end();
}

// Indices of the steps that write `tensor`.
std::vector<size_t> writers(const std::vector<Plan::Step>& steps, int32_t tensor) {
    std::vector<size_t> found;
    for (size_t i = 0; i < steps.size(); ++i)
        if (writes(steps[i], tensor)) found.push_back(i);
    return found;
}

// Convolution results read only by a concatenation along channels go
// straight into its output.
void write_into_concatenations(std::vector<Plan::Step>& steps, int32_t graph_output) {
    // s advances only when the concatenation survives; erasing it shifts the next step into slot
    // s.
    for (size_t s = 0; s < steps.size();) {
        auto* concat = op_as<Concatenation>(steps[s]);
        if (!concat || !concat->joins_last_axis()) {
            ++s;
            continue;
        }
        // A copy, because drop() below edits the parts while this loop walks them.
        const std::vector<Concatenation::Part> parts = concat->parts();
        for (const Concatenation::Part& part : parts) {
            const int32_t t = part.tensor;
            // A tensor joined twice needs two places in the output, but its producer stores once,
            // so it stays copied.
            const bool once = std::count_if(parts.begin(), parts.end(),
                                            [&](const Concatenation::Part& p) { return p.tensor == t; }) == 1;
            // The graph output keeps its own storage, and a count of one means only this
            // concatenation reads the part.
            if (!once || t == graph_output || readers(steps, t) != 1) continue;
            // Only steps before the concatenation are searched, and the first writer found is
            // taken.
            auto writer =
                std::find_if(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(s), [&](const Plan::Step& step) {
                    return std::find(step.writes.begin(), step.writes.end(), t) != step.writes.end();
                });
            // A missing writer, or one that is not a convolution, leaves the part copied as
            // before.
            auto* conv = writer == steps.begin() + static_cast<ptrdiff_t>(s) ? nullptr : op_as<Conv2D>(*writer);
            if (!conv) continue;
            conv->redirect(t,
                           {concat->output(), static_cast<int>(part.offset), static_cast<int>(concat->output_block())});
            // These list edits let the later passes see the convolution writing the
            // concatenation's output and the concatenation no longer reading t.
            replace(writer->writes, t, concat->output());
            concat->drop(t);
            std::erase(steps[s].reads, t);
        }
        // With every part written in place there is nothing left to copy, so the step goes.
        if (concat->parts().empty()) {
            steps.erase(steps.begin() + static_cast<ptrdiff_t>(s));
        } else {
            ++s;
        }
    }
}

// An element-wise ADD whose one input only convolutions write, and only
// the ADD reads, is done by those convolutions as they store (the
// residual connection after the inception block's concatenation).
void residuals_inside_convolutions(std::vector<Plan::Step>& steps, int32_t graph_output) {
    for (size_t s = 0; s < steps.size();) {
        auto* add = op_as<Add>(steps[s]);
        bool fused = false;
        if (add && add->elementwise() && !add->params().activation.clamps) {
            const BinaryParams& p = add->params();
            // Each input is tried as the convolution-made sum, the other as the residual: for
            // ADD(a=4, b=9), sum 4 with residual 9 is tried first, then sum 9 with residual 4.
            for (const auto& [sum, residual] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
                if (sum == residual || sum == graph_output || readers(steps, sum) != 1) continue;
                const std::vector<size_t> producers = writers(steps, sum);
                const std::vector<size_t> residual_producers = writers(steps, residual);
                const bool convolutions =
                    !producers.empty() && std::all_of(producers.begin(), producers.end(), [&](size_t i) {
                        // Grouped convolutions are excluded, since add_residual refuses them.
                        return op_as<Conv2D>(steps[i]) && op_as<Conv2D>(steps[i])->window().groups() == 1;
                    });
                // The residual must exist before the first convolution runs.
                if (!convolutions || (!residual_producers.empty() && residual_producers.back() >= producers.front()))
                    continue;
                // The residual joins a convolution's reads only if the ADD listed it, so readers()
                // keeps counting it after the ADD is gone.
                const bool computed =
                    std::find(steps[s].reads.begin(), steps[s].reads.end(), residual) != steps[s].reads.end();
                for (size_t i : producers) {
                    op_as<Conv2D>(steps[i])->add_residual(sum, p.output, residual);
                    replace(steps[i].writes, sum, p.output);
                    std::vector<int32_t>& reads = steps[i].reads;
                    if (computed && std::find(reads.begin(), reads.end(), residual) == reads.end())
                        reads.push_back(residual);
                }
                // s is not advanced: the step that moved into slot s is examined next.
                steps.erase(steps.begin() + static_cast<ptrdiff_t>(s));
                fused = true;
                break;
            }
        }
        if (!fused) ++s;
    }
}

// A max pool that is the only reader of the only output of a convolution,
// the only step that writes it, runs inside the convolution's step.
void pool_inside_convolutions(std::vector<Plan::Step>& steps, int32_t graph_output) {
    for (size_t s = 0; s < steps.size();) {
        auto* pool = op_as<MaxPool2D>(steps[s]);
        // -1 marks a step that is not a pool; its producers list is then empty and the check below
        // skips it.
        const int32_t t = pool ? pool->params().input : -1;
        const std::vector<size_t> producers = pool ? writers(steps, t) : std::vector<size_t>{};
        auto* conv = producers.size() == 1 ? op_as<Conv2D>(steps[producers[0]]) : nullptr;
        // Points at step 0 when there is no producer, but it is dereferenced only after conv
        // proved non-null, which needs exactly one producer.
        auto writer = steps.begin() + static_cast<ptrdiff_t>(producers.empty() ? 0 : producers[0]);
        // The convolution must write t alone, because the fused step's writes are replaced by the
        // pool's.
        if (!conv || t == graph_output || readers(steps, t) != 1 || writer->writes.size() != 1 ||
            !ConvMaxPool::can_fuse(*conv, *pool)) {
            ++s;
            continue;
        }
        // The op is known to be a Conv2D, because conv is non-null. Ownership passes to the fused
        // op built from it and the pool.
        std::unique_ptr<Conv2D> owned(static_cast<Conv2D*>(writer->op.release()));
        writer->op = std::make_unique<ConvMaxPool>(std::move(owned), *pool);
        writer->writes = steps[s].writes;
        steps.erase(steps.begin() + static_cast<ptrdiff_t>(s));
    }
}

}  // namespace

// The order matters: concatenation and residual fusion act on the merged convolutions, and pool
// fusion needs a writer with a single output, so it leaves the multi-output merged steps alone.
void fuse_steps(Plan& plan) {
    merge_convolutions(plan.steps);
    write_into_concatenations(plan.steps, plan.output_tensor);
    residuals_inside_convolutions(plan.steps, plan.output_tensor);
    pool_inside_convolutions(plan.steps, plan.output_tensor);
}

}  // namespace vorna::nn

#include "algo/nn/fusion.hpp"

#include "algo/nn/kernels/concatenation.hpp"
#include "algo/nn/kernels/conv_2d.hpp"

#include <algorithm>

namespace vorna::nn {
namespace {

template <class T>
T* op_as(const Plan::Step& step) {
    return dynamic_cast<T*>(step.op.get());
}

void replace(std::vector<int32_t>& list, int32_t from, int32_t to) {
    std::replace(list.begin(), list.end(), from, to);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Later convolutions with the same input and window join the first one.
void merge_convolutions(std::vector<Plan::Step>& steps) {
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
            for (int32_t t : steps[j].writes) steps[i].writes.push_back(t);
            steps.erase(steps.begin() + static_cast<ptrdiff_t>(j));
        }
    }
}

size_t readers(const std::vector<Plan::Step>& steps, int32_t tensor) {
    size_t n = 0;
    for (const Plan::Step& step : steps) n += static_cast<size_t>(std::count(step.reads.begin(), step.reads.end(), tensor));
    return n;
}

// Convolution results read only by a concatenation along channels go
// straight into its output.
void write_into_concatenations(std::vector<Plan::Step>& steps, int32_t graph_output) {
    for (size_t s = 0; s < steps.size();) {
        auto* concat = op_as<Concatenation>(steps[s]);
        if (!concat || !concat->joins_last_axis()) {
            ++s;
            continue;
        }
        const std::vector<Concatenation::Part> parts = concat->parts();
        for (const Concatenation::Part& part : parts) {
            const int32_t t = part.tensor;
            const bool once = std::count_if(parts.begin(), parts.end(),
                                            [&](const Concatenation::Part& p) { return p.tensor == t; }) == 1;
            if (!once || t == graph_output || readers(steps, t) != 1) continue;
            auto writer = std::find_if(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(s),
                                       [&](const Plan::Step& step) {
                                           return std::find(step.writes.begin(), step.writes.end(), t) !=
                                                  step.writes.end();
                                       });
            auto* conv = writer == steps.begin() + static_cast<ptrdiff_t>(s) ? nullptr : op_as<Conv2D>(*writer);
            if (!conv) continue;
            conv->redirect(t, {concat->output(), static_cast<int>(part.offset),
                               static_cast<int>(concat->output_block())});
            replace(writer->writes, t, concat->output());
            concat->drop(t);
            std::erase(steps[s].reads, t);
        }
        if (concat->parts().empty()) {
            steps.erase(steps.begin() + static_cast<ptrdiff_t>(s));
        } else {
            ++s;
        }
    }
}

}  // namespace

void fuse_steps(Plan& plan) {
    merge_convolutions(plan.steps);
    write_into_concatenations(plan.steps, plan.output_tensor);
}

}  // namespace vorna::nn

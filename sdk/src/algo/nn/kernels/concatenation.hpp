// CONCATENATION as the plan sees it: the plan may have some of its inputs
// written straight into the output by their producers and drop them here.
#pragma once

#include "algo/nn/kernels/kernel.hpp"

#include <vector>

namespace vorna::nn {

class Concatenation final : public Op {
public:
    struct Part {
        int32_t tensor;
        ptrdiff_t block;   // values per outer index: size along the axis x inner
        ptrdiff_t offset;  // where that block starts in the output's block
    };

    Concatenation(int32_t output, ptrdiff_t outer, bool last_axis, std::vector<Part> parts);

    void eval(const Tensors& tensors) const override;

    int32_t output() const { return output_; }
    // Joined along the last axis: part values are channels of output pixels
    // (output_block() values apart), so a producer can write them in place.
    bool joins_last_axis() const { return last_axis_; }
    ptrdiff_t output_block() const { return output_block_; }
    const std::vector<Part>& parts() const { return parts_; }
    // Stops copying `tensor`: its producer now writes it in place.
    void drop(int32_t tensor);

private:
    int32_t output_;
    ptrdiff_t outer_;
    bool last_axis_;
    ptrdiff_t output_block_ = 0;
    std::vector<Part> parts_;
};

}  // namespace vorna::nn

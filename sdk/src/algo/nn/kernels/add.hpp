// ADD as the plan sees it: a residual sum the plan may fold into the
// convolutions that compute one of its inputs.
#pragma once

#include "algo/nn/kernels/broadcast.hpp"

namespace vorna::nn {

class Add final : public Op {
public:
    explicit Add(BinaryParams p) : p_(std::move(p)) {}
    void eval(const Tensors& t) const override;

    const BinaryParams& params() const { return p_; }
    // Both inputs have the output's shape: no broadcasting.
    bool elementwise() const { return p_.shape.rank == 1 && p_.shape.stride_a[0] == 1 && p_.shape.stride_b[0] == 1; }

private:
    BinaryParams p_;
};

}  // namespace vorna::nn

// Rewrites a plan's steps to do the same work with fewer passes over memory.
#pragma once

#include "algo/nn/plan.hpp"

namespace vorna::nn {

// Convolutions on one input with one window become a single step (the
// inception block's 1x1 convolutions); a convolution whose result only feeds
// a concatenation along channels writes its channels straight into the
// concatenation's output, which copies what is left (or is dropped); an
// element-wise ADD of such a result is done by its convolutions as they
// store; a max pool that alone reads a convolution's result runs inside its
// step.
// Run before activation memory is laid out: reads and writes of the steps
// change.
void fuse_steps(Plan& plan);

}  // namespace vorna::nn

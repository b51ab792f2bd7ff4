// CONV_2D as the plan sees it: one step that may compute several of the
// file's convolutions on a shared input, each writing its channels where the
// plan says (its own tensor, or its slice of a concatenation).
#pragma once

#include "algo/nn/kernels/activation.hpp"
#include "algo/nn/kernels/kernel.hpp"
#include "algo/nn/kernels/window.hpp"

#include <vector>

namespace vorna::nn {

// Channel c of output pixel p goes to tensor[p * pixel_stride + offset + c],
// plus residual[p * pixel_stride + offset + c] when there is a residual
// tensor (a sum folded in).
struct ChannelDestination {
    int32_t tensor = 0;
    int offset = 0;
    int pixel_stride = 0;
    int32_t residual = -1;
};

// The input and the sliding window. Convolutions that differ only in their
// width run as one over the union of their windows, each reading zeros
// for the taps it lacks.
struct ConvWindow {
    int32_t input = 0;
    int batches = 0, in_h = 0, in_w = 0, in_c = 0;
    int kernel_h = 0, kernel_w = 0, group_in_c = 0;
    int stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    AxisWindow rows, cols;

    int groups() const { return in_c / group_in_c; }
};

// One convolution of the file.
struct ConvPart {
    int32_t output = 0;  // its tensor in the file
    ChannelDestination destination;
    int out_c = 0;
    int kernel_w = 0;
    int first_tap = 0;          // its column tap 0 is this tap of the step's window
    std::vector<float> filter;  // OHWI, as in the file
    std::vector<float> bias;    // out_c values, zeros when the file has none
    Activation activation;
};

namespace conv {
struct Kernel;  // kernels/conv_2d_tiles.hpp
}

class Conv2D final : public Op {
public:
    Conv2D(ConvWindow window, ConvPart part);
    ~Conv2D() override;

    void eval(const Tensors& tensors) const override;

    const ConvWindow& window() const { return window_; }
    const std::vector<ConvPart>& parts() const { return parts_; }
    // Whether `other` can join this step: same input, no groups, windows
    // that differ at most in width and line up.
    bool can_absorb(const Conv2D& other) const;
    // Computes `other`'s channels too, after this one's.
    void absorb(Conv2D&& other);
    // Sends the channels of the file's tensor `output` to `destination`.
    void redirect(int32_t output, const ChannelDestination& destination);
    // Sends whatever goes to tensor `from` to `to` instead, plus `residual`
    // at the same place; false (nothing changed) for a grouped convolution.
    bool add_residual(int32_t from, int32_t to, int32_t residual);
    // The weights and bookkeeping laid out for the vector width of one SimdLevel.
    const conv::Kernel& kernel() const { return *kernel_; }

private:
    void lay_out();  // (re)builds kernel_ for the current simd_level()

    ConvWindow window_;
    std::vector<ConvPart> parts_;
    std::unique_ptr<conv::Kernel> kernel_;
};

}  // namespace vorna::nn

// The engine's parts that golden files alone would test only loosely:
// window geometry, float16 widening, the memory planner, the facts and the
// allocation-free run.
#include "algo/nn/float16.hpp"
#include "algo/nn/kernels/window.hpp"
#include "algo/nn/memory_planner.hpp"
#include "algo/nn/model.hpp"
#include "algo/nn/plan.hpp"
#include "nn_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>

using namespace vorna::nn;
using namespace vorna::test;

namespace {

struct WindowCase {
    Padding padding;
    int in, filter, stride, dilation;
    int out, pad_before, pad_after;
};

// Output sizes and padding as the format defines them.
TEST(NnWindow, OutputSizeAndPadding) {
    const WindowCase cases[] = {
        {Padding::Same, 1200, 3, 1, 1, 1200, 1, 1},  {Padding::Same, 1200, 4, 1, 1, 1200, 1, 2},
        {Padding::Same, 1200, 5, 1, 1, 1200, 2, 2},  {Padding::Same, 1200, 7, 1, 2, 1200, 6, 6},
        {Padding::Same, 1200, 5, 2, 1, 600, 1, 2},   {Padding::Same, 1200, 2, 2, 1, 600, 0, 0},
        {Padding::Same, 75, 2, 2, 1, 38, 0, 1},      {Padding::Same, 75, 3, 2, 1, 38, 1, 1},
        {Padding::Valid, 1200, 5, 1, 1, 1196, 0, 0}, {Padding::Valid, 1200, 3, 1, 2, 1196, 0, 0},
        {Padding::Valid, 75, 2, 2, 1, 37, 0, 0},     {Padding::Valid, 1200, 5, 4, 1, 299, 0, 0},
        {Padding::Valid, 18, 18, 18, 1, 1, 0, 0},
    };
    for (const WindowCase& c : cases) {
        auto w = axis_window(c.in, c.filter, c.stride, c.dilation, c.padding, "width");
        ASSERT_TRUE(w.ok()) << w.error();
        EXPECT_EQ(w->out_size, c.out) << c.in << "/" << c.filter;
        EXPECT_EQ(w->pad_before, c.pad_before) << c.in << "/" << c.filter;
        // The last window reaches pad_after cells past the input.
        const int effective = (c.filter - 1) * c.dilation + 1;
        EXPECT_EQ(std::max(0, (c.out - 1) * c.stride - c.pad_before + effective - c.in), c.pad_after);
        // Every tap range stays inside the input.
        for (const TapRange& r : w->taps) {
            ASSERT_LE(0, r.first);
            ASSERT_LE(r.end, c.filter);
            if (r.first < r.end) {
                ASSERT_GE(r.in_first, 0);
                ASSERT_LT(r.in_first + (r.end - 1 - r.first) * c.dilation, c.in);
            }
        }
    }
}

TEST(NnWindow, RefusesImpossibleGeometry) {
    EXPECT_FALSE(axis_window(10, 3, 0, 1, Padding::Same, "w").ok());
    EXPECT_FALSE(axis_window(10, 0, 1, 1, Padding::Same, "w").ok());
    EXPECT_FALSE(axis_window(10, 11, 1, 1, Padding::Valid, "w").ok());
    EXPECT_FALSE(axis_window(10, 1 << 24, 1 << 24, 1 << 24, Padding::Same, "w").ok());
}

TEST(NnFloat16, WidensEveryHalfExactly) {
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const float ours = half_to_float(static_cast<uint16_t>(bits));
        const float compiler = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(bits)));
        if (std::isnan(compiler)) {
            ASSERT_TRUE(std::isnan(ours)) << std::hex << bits;
        } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(ours), std::bit_cast<uint32_t>(compiler)) << std::hex << bits;
        }
    }
}

TEST(NnMemoryPlanner, BuffersAliveTogetherNeverShareBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<BufferRequest> requests;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            const int first = static_cast<int>(rng() % 30);
            requests.push_back({1 + rng() % 5000, first, first + static_cast<int>(rng() % 8)});
        }
        const MemoryPlan plan = plan_memory(requests, 64);
        size_t peak_live = 0;
        for (int step = 0; step < 40; ++step) {
            size_t live = 0;
            for (const BufferRequest& r : requests)
                if (r.first_use <= step && step <= r.last_use) live += r.bytes;
            peak_live = std::max(peak_live, live);
        }
        for (size_t a = 0; a < requests.size(); ++a) {
            ASSERT_EQ(plan.offsets[a] % 64, 0u);
            ASSERT_LE(plan.offsets[a] + requests[a].bytes, plan.arena_bytes);
            for (size_t b = a + 1; b < requests.size(); ++b) {
                const bool together =
                    requests[a].first_use <= requests[b].last_use && requests[b].first_use <= requests[a].last_use;
                const bool disjoint = plan.offsets[a] + requests[a].bytes <= plan.offsets[b] ||
                                      plan.offsets[b] + requests[b].bytes <= plan.offsets[a];
                ASSERT_TRUE(!together || disjoint) << "round " << round;
            }
        }
        // Never more than the unshared total; the greedy layout stays near the peak.
        size_t total = 0;
        for (const BufferRequest& r : requests) total += (r.bytes + 63) / 64 * 64;
        ASSERT_LE(plan.arena_bytes, total);
        ASSERT_GE(plan.arena_bytes, peak_live);
    }
}

// VORNA_CPU_BASELINE=1 (ctest also runs this with it set) plans with the
// portable kernels; otherwise plans use the best level the CPU has.
TEST(NnSimdLevel, FollowsTheCpuAndTheBaselineSwitch) {
    const char* baseline = std::getenv("VORNA_CPU_BASELINE");
    const bool forced = baseline && *baseline && std::string_view(baseline) != "0";
    const std::vector<SimdLevel> levels = supported_simd_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), SimdLevel::Baseline);
    EXPECT_EQ(vorna::nn::simd_level(), forced ? SimdLevel::Baseline : levels.back());
    {
        ScopedSimdLevel scoped(SimdLevel::Baseline);
        EXPECT_EQ(vorna::nn::simd_level(), SimdLevel::Baseline);
    }
    EXPECT_EQ(vorna::nn::simd_level(), forced ? SimdLevel::Baseline : levels.back());
}

// The small net has the real models' shape: four front convolutions joined
// and pooled, an inception block (1x1 convolutions on one input, joined,
// plus a residual, pooled). Its plan must keep the joins, the residual sum
// and the front pool inside the convolutions (the values are checked
// against the reference elsewhere).
TEST(NnPlan, RunsJoinsResidualAndFrontPoolInsideConvolutions) {
    for (SimdLevel level : supported_simd_levels()) {
        SCOPED_TRACE(std::string(simd_level_name(level)));
        ScopedSimdLevel scoped(level);
        auto plan = vorna::nn::load_plan(read_bytes(nn_data_dir() / "mini_net_f32.tflite"));
        ASSERT_TRUE(plan.ok()) << plan.error();
        std::vector<std::string> kinds;
        for (const auto& step : plan.value()->steps) kinds.push_back(step.name);
        const std::vector<std::string> prefix(kinds.begin(), kinds.begin() + 9);
        // front (pool inside), the three 1x1 as one, the 3-wide ones, the pool
        // branch, the block pool; then the affine MUL.
        EXPECT_EQ(prefix, (std::vector<std::string>{"CONV_2D", "CONV_2D", "CONV_2D", "CONV_2D", "CONV_2D",
                                                    "MAX_POOL_2D", "CONV_2D", "MAX_POOL_2D", "MUL"}));
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "CONCATENATION"), 0);
    }
}

// A one-row convolution and the max pool that alone reads it run as one
// step, with some pool windows taken in registers (for the window shapes
// those tiles are built for) and the rest through a buffer; the values must
// match a plain double-precision loop either way, on every vector level.
TEST(NnPlan, ConvolutionWithItsPoolMatchesAPlainLoop) {
    constexpr int32_t kConv = 3, kMaxPool = 17;
    constexpr int8_t kSame = 0, kValid = 1, kRelu = 1;
    constexpr int kWidth = 150;
    struct Case {
        int in_c, out_c, kernel, pool_stride, pool_width;
    };
    const Case cases[] = {
        {1, 64, 7, 4, 5},  // the front end's shape: two chunks of two vectors
        {1, 16, 3, 2, 2}, {1, 8, 5, 3, 3}, {2, 8, 4, 4, 4}, {1, 20, 2, 2, 3}, {2, 24, 3, 4, 5},  // paired channels
        {1, 12, 3, 3, 5},  // a window shape without register tiles
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "in_c " << c.in_c << " out_c " << c.out_c << " kernel " << c.kernel
                                        << " pool " << c.pool_width << "/" << c.pool_stride);
        std::vector<float> filter(static_cast<size_t>(c.out_c * c.kernel * c.in_c)), bias(static_cast<size_t>(c.out_c));
        for (float& v : filter) v = normal(rng);
        for (float& v : bias) v = normal(rng);
        std::vector<float> input(static_cast<size_t>(kWidth * c.in_c));
        for (float& v : input) v = normal(rng);
        const int pooled = (kWidth - c.pool_width) / c.pool_stride + 1;

        // SAME puts the odd padding cell after.
        const int pad = (c.kernel - 1) / 2;
        std::vector<double> conv(static_cast<size_t>(kWidth * c.out_c));
        for (int x = 0; x < kWidth; ++x)
            for (int o = 0; o < c.out_c; ++o) {
                double sum = bias[static_cast<size_t>(o)];
                for (int t = 0; t < c.kernel; ++t) {
                    const int ix = x + t - pad;
                    if (ix < 0 || ix >= kWidth) continue;
                    for (int i = 0; i < c.in_c; ++i)
                        sum += double{filter[static_cast<size_t>((o * c.kernel + t) * c.in_c + i)]} *
                               input[static_cast<size_t>(ix * c.in_c + i)];
                }
                conv[static_cast<size_t>(x * c.out_c + o)] = std::max(sum, 0.0);
            }
        std::vector<double> expected(static_cast<size_t>(pooled * c.out_c), 0.0);
        for (int j = 0; j < pooled; ++j)
            for (int o = 0; o < c.out_c; ++o)
                for (int t = 0; t < c.pool_width; ++t)
                    expected[static_cast<size_t>(j * c.out_c + o)] =
                        std::max(expected[static_cast<size_t>(j * c.out_c + o)],
                                 conv[static_cast<size_t>((j * c.pool_stride + t) * c.out_c + o)]);

        ModelBuilder b;
        const int32_t x = b.tensor({1, 1, kWidth, c.in_c}, "x");
        const int32_t f = b.constant({c.out_c, 1, c.kernel, c.in_c}, filter, "f");
        const int32_t bs = b.constant({c.out_c}, bias, "b");
        const int32_t y = b.tensor({1, 1, kWidth, c.out_c}, "conv");
        const int32_t z = b.tensor({1, 1, pooled, c.out_c}, "pool");
        b.op(kConv, {x, f, bs}, {y}, 1, conv_options(kSame, 1, 1, kRelu));
        b.op(kMaxPool, {y}, {z}, 5, pool_options(kValid, c.pool_stride, 1, c.pool_width, 1));
        b.inputs = {x};
        b.outputs = {z};
        const std::vector<uint8_t> bytes = b.finish();
        for (SimdLevel level : supported_simd_levels()) {
            SCOPED_TRACE(std::string(simd_level_name(level)));
            ScopedSimdLevel scoped(level);
            auto plan = load_plan(bytes);
            ASSERT_TRUE(plan.ok()) << plan.error();
            EXPECT_EQ(plan.value()->steps.size(), 1u);
            auto model = Model::load(bytes);
            ASSERT_TRUE(model.ok()) << model.error();
            std::vector<float> out(expected.size());
            ASSERT_TRUE(model->run(input, out).ok());
            int mismatches = 0;
            for (size_t i = 0; i < out.size(); ++i)
                if (std::fabs(out[i] - expected[i]) > 1e-5 * std::max(1.0, std::fabs(expected[i])) && ++mismatches <= 3)
                    ADD_FAILURE() << "value " << i << ": " << out[i] << ", expected " << expected[i];
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(NnModel, DescribesItsInputAndOutput) {
    auto model = Model::load(read_bytes(nn_data_dir() / "mini_net_f32.tflite"));
    ASSERT_TRUE(model.ok()) << model.error();
    EXPECT_EQ(model->input().shape, (std::vector<int32_t>{1, 1, 120, 1}));
    EXPECT_EQ(model->input().signature, (std::vector<int32_t>{-1, 1, 120, 1}));
    EXPECT_EQ(model->input().elements(), 120u);
    EXPECT_EQ(describe(model->input()), "float32 [?, 1, 120, 1] (" + model->input().name + ")");
    EXPECT_EQ(model->output().shape, (std::vector<int32_t>{1, 2}));
    // Activations share the arena.
    EXPECT_LT(model->arena_bytes(), model->unshared_activation_bytes() * 2 / 3);
}

TEST(NnModel, RunChecksSizesAndAllocatesNothing) {
    auto model = Model::load(read_bytes(nn_data_dir() / "mini_net_f16.tflite"));
    ASSERT_TRUE(model.ok()) << model.error();
    std::vector<float> in(120, 1.0f), out(2), short_in(119);
    EXPECT_EQ(model->run(short_in, out).error(), "input has 119 values, the model takes 120");
    std::vector<float> wide_out(3);
    EXPECT_EQ(model->run(in, wide_out).error(), "output has room for 3 values, the model gives 2");

    const int before = heap_allocations();
    const bool ok = model->run(in, out).ok();
    const int allocations = heap_allocations() - before;
    EXPECT_TRUE(ok);
    if (before >= 0) {
        EXPECT_EQ(allocations, 0);
    }

    // Runs are independent: the same input gives the same output again.
    std::vector<float> again(2);
    std::vector<float> other(120, -3.0f);
    ASSERT_TRUE(model->run(other, again).ok());
    ASSERT_TRUE(model->run(in, again).ok());
    EXPECT_EQ(again, out);
}

TEST(NnModel, MovedModelsKeepRunning) {
    auto loaded = Model::load(read_bytes(nn_data_dir() / "mini_net_f32.tflite"));
    ASSERT_TRUE(loaded.ok());
    std::vector<float> in(120, 0.5f), before(2), after(2);
    ASSERT_TRUE(loaded->run(in, before).ok());
    Model moved = std::move(loaded.value());
    ASSERT_TRUE(moved.run(in, after).ok());
    EXPECT_EQ(before, after);
}

// Forms the converter does not write but the format allows.
TEST(NnModel, RunsOtherValidForms) {
    constexpr int32_t kConv = 3, kReshape = 22, kMean = 40;
    {  // RESHAPE from options alone, and CONV_2D with its bias left out (-1).
        ModelBuilder b;
        const int32_t x = b.tensor({1, 1, 3, 1}, "x");
        const int32_t f = b.constant({1, 1, 2, 1}, {1.0f, 10.0f}, "f");
        const int32_t c = b.tensor({1, 1, 3, 1}, "c");
        const int32_t y = b.tensor({3}, "y");
        b.op(kConv, {x, f, -1}, {c}, 1, conv_options(0, 1, 1));
        b.op(kReshape, {c}, {y}, 17, reshape_options({-1}));
        b.inputs = {x};
        b.outputs = {y};
        auto model = Model::load(b.finish());
        ASSERT_TRUE(model.ok()) << model.error();
        std::vector<float> out(3);
        ASSERT_TRUE(model->run(std::vector<float>{1, 2, 3}, out).ok());
        // SAME with k = 2 pads one cell after: 1 + 20, 2 + 30, 3 + 0.
        EXPECT_EQ(out, (std::vector<float>{21, 32, 3}));
    }
    {  // MEAN with a repeated, negative axis given as a scalar-like list.
        ModelBuilder b;
        const int32_t x = b.tensor({2, 3}, "x");
        const int32_t axes = b.constant_i32({2}, {-1, 1}, "axes");
        const int32_t y = b.tensor({2}, "y");
        b.op(kMean, {x, axes}, {y}, 27, reducer_options(false));
        b.inputs = {x};
        b.outputs = {y};
        auto model = Model::load(b.finish());
        ASSERT_TRUE(model.ok()) << model.error();
        std::vector<float> out(2);
        ASSERT_TRUE(model->run(std::vector<float>{1, 2, 3, 4, 5, 9}, out).ok());
        EXPECT_EQ(out, (std::vector<float>{2, 6}));
    }
}

}  // namespace

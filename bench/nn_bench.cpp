// Our inference engine on the three embedded models: load time, median and
// 99th-percentile latency of one run on a 1200-sample window, and where the
// time goes by step kind (a step may do the work of several of the file's
// operators), and which vector instructions the kernels use. Pass .tflite paths to measure other files.
// (TensorFlow Lite's own interpreter on the same files is measured by the
// inference benchmark, which needs TensorFlow.)
#include "algo/nn/model.hpp"
#include "algo/nn/plan.hpp"
#include "algo/nn/simd_level.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 2000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A 10 Hz, 40 uV sine with a little broadband noise, like a quiet EEG window.
std::vector<float> window(size_t n) {
    std::vector<float> x(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        x[i] = 40.0f * std::sin(2.0f * 3.14159265f * 10.0f * static_cast<float>(i) / 250.0f) + 10.0f * noise;
    }
    return x;
}

void bench(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string name = path.stem().string();

    const auto t0 = Clock::now();
    auto model = vorna::nn::Model::load(bytes);
    const double load = micros(Clock::now() - t0);
    if (!model.ok()) {
        fmt::print("nn_{}: not loaded ({})\n", name, model.error());
        return;
    }
    const std::vector<float> x = window(model->input().elements());
    std::vector<float> y(model->output().elements());
    for (int i = 0; i < 100; ++i) (void)model->run(x, y);
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto s = Clock::now();
        (void)model->run(x, y);
        times.push_back(micros(Clock::now() - s));
    }
    fmt::print("nn_{}_load: {:.0f} us\n", name, load);
    fmt::print("nn_{}_run_median: {:.1f} us\n", name, percentile(times, 0.5));
    fmt::print("nn_{}_run_p99: {:.1f} us\n", name, percentile(times, 0.99));
    fmt::print("nn_{}_arena: {} bytes ({} without sharing)\n", name, model->arena_bytes(),
               model->unshared_activation_bytes());

    // Per operator kind: the median time of each step, summed by kind.
    auto plan = vorna::nn::load_plan(bytes);
    vorna::nn::Plan& p = *plan.value();
    std::copy(x.begin(), x.end(), p.data[static_cast<size_t>(p.input_tensor)]);
    const vorna::nn::Tensors tensors{p.data.data()};
    std::vector<std::vector<double>> steps(p.steps.size());
    for (int r = 0; r < kRuns / 4; ++r)
        for (size_t s = 0; s < p.steps.size(); ++s) {
            const auto a = Clock::now();
            p.steps[s].op->eval(tensors);
            steps[s].push_back(micros(Clock::now() - a));
        }
    std::map<std::string, double> by_kind;
    for (size_t s = 0; s < steps.size(); ++s) by_kind[p.steps[s].name] += percentile(steps[s], 0.5);
    for (const auto& [kind, us] : by_kind) fmt::print("nn_{}_{}: {:.1f} us\n", name, kind, us);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        const fs::path models = fs::path(VORNA_SOURCE_DIR) / "sdk" / "models";
        for (const char* m : {"attention", "meditation", "stress"})
            paths.push_back(models / (std::string(m) + ".tflite"));
    }
    // VORNA_CPU_BASELINE=1 measures the portable kernels.
    fmt::print("nn_simd_level: {}\n", vorna::nn::simd_level_name(vorna::nn::simd_level()));
    for (const fs::path& path : paths) bench(path);
}

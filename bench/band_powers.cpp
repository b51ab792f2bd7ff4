// Band powers and indices of 1200-sample windows (the models' window), one
// window per call and 1000 windows per call, at 250 and 256 Hz; and the cost
// of building a rate's spectrum tables (paid on the first call at a rate).
// bench/band_powers.py sets these beside numpy and scipy in one run.
#include "algo/band_powers.hpp"
#include "algo/welch_spectrum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace vorna::algo;

namespace {

constexpr size_t kWindow = 1200;
constexpr size_t kBatch = 1000;

// EEG-like windows: uniform noise (an LCG) under a 10 Hz rhythm, on an offset.
std::vector<double> windows(size_t count, int fs) {
    std::vector<double> x(count * kWindow);
    uint32_t state = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = double(i % kWindow) / double(fs);
        x[i] = 200.0 + 40.0 * (double(state >> 8) / 16777216.0 - 0.5) + 30.0 * std::sin(2 * 3.141592653589793 * 10 * t);
    }
    return x;
}

// Median over `rounds` of the time of one call of f, in microseconds.
template <class F>
double median_us(int rounds, int calls_per_round, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int c = 0; c < calls_per_round; ++c) f();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls_per_round);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double sink = 0;  // keeps results alive

}  // namespace

int main() {
    for (int fs : {250, 256}) {
        const auto one = windows(1, fs);
        const auto many = windows(kBatch, fs);
        for (int i = 0; i < 200; ++i) sink += band_powers(one, fs)->powers.total;  // warm up
        const double single = median_us(31, 200, [&] { sink += band_powers(one, fs)->powers.total; });
        const double batch = median_us(7, 1, [&] { sink += band_powers(many, kWindow, fs)->front().powers.total; });
        const double tables = median_us(11, 5, [&] { sink += double(WelchSpectrum(fs, 44).bins()); });
        fmt::print("band_powers_{}hz_one_window: {:.2f} us\n", fs, single);
        fmt::print("band_powers_{}hz_batch_per_window: {:.2f} us\n", fs, batch / kBatch);
        fmt::print("spectrum_tables_{}hz_build: {:.1f} us\n", fs, tables);
    }
    return sink > 0 ? 0 : 1;
}

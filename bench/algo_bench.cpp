// Cost of one feed of the algorithm engine on the embedded models, with
// 50-sample packets of 6 channels (one every 0.2 s at 250 Hz): a packet that
// runs no model (ring writes and the window copy only), and a packet on which
// attention, meditation and stress all fall due (every 40th full-window feed).
#include "algo/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

using Clock = std::chrono::steady_clock;
using vorna::algo::AlgoEngine;

namespace {

constexpr int ALL_DUE_SAMPLES = 60;  // feeds timed with all three models
constexpr int SAMPLES_PER_PACKET = 50;
constexpr int CHANNELS = 6;

std::vector<float> packet(int index) {
    std::vector<float> v;
    for (int s = 0; s < SAMPLES_PER_PACKET; ++s) {
        const float t = float(index * SAMPLES_PER_PACKET + s) / 250.0f;
        for (int ch = 0; ch < CHANNELS; ++ch)
            v.push_back(40.0f * std::sin(6.2831853f * float(8 + 2 * ch) * t) + 10.0f * std::sin(1.9f * t));
    }
    return v;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto i = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
    return values[i];
}

}  // namespace

int main() {
    AlgoEngine engine(vorna::algo::embedded_models());
    engine.initialize();
    std::vector<std::vector<float>> packets;
    for (int i = 0; i < 40; ++i) packets.push_back(packet(i));

    for (int i = 0; i < 23; ++i) engine.feed("bench", packets[size_t(i) % packets.size()], CHANNELS);
    std::vector<double> all_due, none_due;  // microseconds
    for (int full = 1; full <= 40 * ALL_DUE_SAMPLES; ++full) {
        const auto& p = packets[size_t(full) % packets.size()];
        const auto start = Clock::now();
        engine.feed("bench", p, CHANNELS);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (full % 40 == 0)
            all_due.push_back(us);
        else if (full % 8 != 0 && full % 5 != 0)
            none_due.push_back(us);
    }

    fmt::print("feed_all_three_models_median: {:.3f} ms\n", percentile(all_due, 0.5) / 1000.0);
    fmt::print("feed_all_three_models_p99: {:.3f} ms\n", percentile(all_due, 0.99) / 1000.0);
    fmt::print("feed_no_model_median: {:.2f} us\n", percentile(none_due, 0.5));
    fmt::print("feed_no_model_p99: {:.2f} us\n", percentile(none_due, 0.99));
    fmt::print("feeds_timed_all_three_models: {} feeds\n", all_due.size());
    fmt::print("feeds_timed_no_model: {} feeds\n", none_due.size());
    return 0;
}

// How close the fitted sample times come to the truth, against the times a
// user would compute without a fit (each packet's arrival, minus one nominal
// period per sample after the one being timed), on the same simulated streams:
// EEG at 256 Hz in 50-sample packets, a fixed latency of 12 ms plus arrival
// jitter, a headset clock off by the given drift. Errors are measured against
// the moment each sample was produced plus the fixed latency, which no
// receiver can observe. Every figure pools eight seeded runs of 120 s.
//
// A third set of figures bounds what any fit can do: a receiver that knew the
// headset's clock exactly (rate and phase) and only had to find the fixed
// latency, which it takes as the smallest delay seen so far. Its worst case
// after 10 s is the error no estimator from arrivals alone can beat.
#include "model/sample_clock.hpp"
#include "stream_timing_sim.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

using vorna::model::SampleClock;
using vorna::model::SampleTimes;
using namespace vorna::test;

namespace {

constexpr int SEEDS = 8;

SampleTimes naive(const SimPacket& p) {
    const double period = 1.0 / p.arrival.nominal_rate_hz;
    return {p.arrival.host_time - double(p.arrival.samples - 1) * period, period, false};
}

struct Pooled {
    std::vector<double> after_10s, after_60s;
    double step_at_loss = 0, step = 0, restart_step = 0;
};

void add(Pooled& pool, const TimingScore& s) {
    const auto after_10s = s.errors_after(10), after_60s = s.errors_after(60);
    pool.after_10s.insert(pool.after_10s.end(), after_10s.begin(), after_10s.end());
    pool.after_60s.insert(pool.after_60s.end(), after_60s.begin(), after_60s.end());
    pool.step_at_loss = std::max(pool.step_at_loss, s.max_step_at_loss);
    pool.step = std::max(pool.step, s.max_step);
    if (std::abs(s.restart_step) > std::abs(pool.restart_step)) pool.restart_step = s.restart_step;
}

struct Runs {
    Pooled fit, plain, known_clock;
};

// Runs the fit, the naive times and the known-clock bound on the same streams.
// Each case draws its own seeds.
Runs run(StreamSim sim) {
    static uint64_t next_seed = 1;
    Runs runs;
    for (int i = 0; i < SEEDS; ++i) {
        sim.seed = next_seed++;
        const auto packets = simulate(sim);
        SampleClock clock;
        add(runs.fit, score(packets, [&](const SimPacket& p) { return clock.on_packet(p.arrival).value(); }));
        add(runs.plain, score(packets, naive));
        double least_delay = std::numeric_limits<double>::infinity();
        add(runs.known_clock, score(packets, [&](const SimPacket& p) {
                const double sent = p.true_first + double(p.arrival.samples - 1) * p.true_interval;
                least_delay = std::min(least_delay, p.arrival.host_time - sent);
                return SampleTimes{p.true_first + least_delay, p.true_interval, false};
            }));
    }
    return runs;
}

void print_ms(const std::string& name, double seconds) { fmt::print("{}: {:.3f} ms\n", name, seconds * 1e3); }

}  // namespace

int main() {
    struct JitterCase {
        const char* name;
        Jitter kind;
        double scale;
    };
    const JitterCase jitters[] = {{"uniform_0ms", Jitter::Uniform, 0.0},
                                  {"uniform_10ms", Jitter::Uniform, 0.010},
                                  {"uniform_30ms", Jitter::Uniform, 0.030},
                                  {"heavy_tail_5ms", Jitter::HeavyTail, 0.005}};
    const double drifts[] = {-200, 0, 100, 200};

    for (const auto& j : jitters) {
        for (double drift : drifts) {
            StreamSim sim;
            sim.jitter = j.kind;
            sim.jitter_s = j.scale;
            sim.drift_ppm = drift;
            sim.duration_s = 120;
            const auto [fit, plain, known_clock] = run(sim);
            const std::string tag = fmt::format("{}_{:+.0f}ppm", j.name, drift);
            print_ms("fit_max_error_after_10s_" + tag, max_of(fit.after_10s));
            print_ms("naive_max_error_after_10s_" + tag, max_of(plain.after_10s));
            print_ms("known_clock_max_error_after_10s_" + tag, max_of(known_clock.after_10s));
            print_ms("fit_median_error_after_10s_" + tag, percentile(fit.after_10s, 0.5));
            print_ms("naive_median_error_after_10s_" + tag, percentile(plain.after_10s, 0.5));
            print_ms("fit_p99_error_after_10s_" + tag, percentile(fit.after_10s, 0.99));
            print_ms("naive_p99_error_after_10s_" + tag, percentile(plain.after_10s, 0.99));
            print_ms("fit_max_error_after_60s_" + tag, max_of(fit.after_60s));
            print_ms("naive_max_error_after_60s_" + tag, max_of(plain.after_60s));
            print_ms("fit_p99_error_after_60s_" + tag, percentile(fit.after_60s, 0.99));
            print_ms("naive_p99_error_after_60s_" + tag, percentile(plain.after_60s, 0.99));
        }
    }

    for (double loss : {0.01, 0.10}) {
        StreamSim sim;
        sim.drift_ppm = 100;
        sim.loss = loss;
        sim.duration_s = 120;
        const auto [fit, plain, known_clock] = run(sim);
        const std::string tag = fmt::format("uniform_30ms_+100ppm_loss_{:.0f}pct", loss * 100);
        print_ms("fit_max_step_at_loss_" + tag, fit.step_at_loss);
        print_ms("naive_max_step_at_loss_" + tag, plain.step_at_loss);
        print_ms("fit_max_step_" + tag, fit.step);
        print_ms("naive_max_step_" + tag, plain.step);
    }

    {
        StreamSim sim;
        sim.drift_ppm = 100;
        sim.restart_at_s = 40;
        sim.duration_s = 120;
        const auto [fit, plain, known_clock] = run(sim);
        print_ms("fit_largest_step_at_restart_uniform_30ms_+100ppm", fit.restart_step);
        print_ms("naive_largest_step_at_restart_uniform_30ms_+100ppm", plain.restart_step);
        print_ms("fit_max_error_after_10s_either_side_of_restart_uniform_30ms_+100ppm", max_of(fit.after_10s));
    }

    {
        // Cost: an hour of EEG, timed on the second of two passes.
        StreamSim sim;
        sim.duration_s = 3600;
        const auto packets = simulate(sim);
        double us = 0, sink = 0;
        for (int pass = 0; pass < 2; ++pass) {
            SampleClock clock;
            const auto start = std::chrono::steady_clock::now();
            for (const auto& p : packets) sink += clock.on_packet(p.arrival).value().first;
            us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        fmt::print("fit_cost_per_packet: {:.3f} us\n", us / double(packets.size()));
        if (sink == 0) fmt::print("(unreachable)\n");
    }
}

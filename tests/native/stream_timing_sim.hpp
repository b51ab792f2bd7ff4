// A headset stream's timing as the host sees it, seeded: the headset produces
// samples on its own clock, sends a packet when its last sample is taken, and
// the packet arrives after a fixed latency plus a one-sided jitter, in order,
// unless the link loses it. Used by the sample-clock tests and its benchmark.
//
// The truth a sample is scored against is the host time at which the headset
// produced it plus the fixed latency (the part of the delay no receiver can
// observe).
#pragma once

#include "model/sample_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace vorna::test {

enum class Jitter {
    Uniform,    // uniform in [0, jitter_s]
    HeavyTail,  // Lomax with scale jitter_s and shape 1.5: mostly small, sometimes hundreds of ms
};

struct StreamSim {
    double rate_hz = 256;
    uint32_t samples = 50;
    double drift_ppm = 0;  // the headset's clock runs fast by this much
    double fixed_latency_s = 0.012;
    Jitter jitter = Jitter::Uniform;
    double jitter_s = 0.030;
    double loss = 0;  // probability that a packet is lost
    double duration_s = 60;
    double restart_at_s = -1;  // the headset restarts its clock and sequence here (negative: never)
    double restart_gap_s = 1.5;
    bool device_clock = true;  // packets carry the headset's time
    uint32_t first_seq = 0;
    uint64_t seed = 1;
    double host_start = 1.7e9;
};

struct SimPacket {
    model::PacketArrival arrival;
    double true_first = 0;     // truth for the packet's first sample
    double true_interval = 0;  // truth from one sample to the next
    double stream_time = 0;    // seconds since the headset (re)started streaming
    bool after_loss = false;   // the packet before it was lost
    bool after_restart = false;
};

inline std::vector<SimPacket> simulate(const StreamSim& sim) {
    std::mt19937_64 rng(sim.seed);
    auto uniform = [&rng] { return double(rng() >> 11) * 0x1.0p-53; };
    auto jitter = [&] {
        const double u = uniform();
        if (sim.jitter == Jitter::Uniform) return u * sim.jitter_s;
        return std::min(sim.jitter_s * (std::pow(1.0 - u, -1.0 / 1.5) - 1.0), 2.0);
    };
    const double period = 1.0 / (sim.rate_hz * (1.0 + sim.drift_ppm * 1e-6));

    std::vector<SimPacket> out;
    double arrived = -std::numeric_limits<double>::infinity();
    double segment_start = sim.host_start;
    double device_boot_s = 3.25;  // the headset's clock when streaming begins
    uint32_t seq = sim.first_seq;
    bool lost = false, restarted = false;
    for (uint64_t i = 0;; ++i, ++seq) {
        const double first = segment_start + double(i * sim.samples) * period;
        const double sent = first + double(sim.samples - 1) * period;
        if (sent - sim.host_start > sim.duration_s) break;
        if (sim.restart_at_s >= 0 && !restarted && sent - sim.host_start >= sim.restart_at_s) {
            segment_start = sent + sim.restart_gap_s;
            device_boot_s = 0.02;
            seq = uint32_t(-1);  // the loop's increments make both 0
            i = uint64_t(-1);
            restarted = true;
            continue;
        }
        if (uniform() < sim.loss) {
            lost = true;
            continue;
        }
        arrived = std::max(arrived, sent + sim.fixed_latency_s + jitter());
        SimPacket p;
        p.arrival.host_time = arrived;
        p.arrival.seq_num = seq;
        if (sim.device_clock)
            p.arrival.device_ms = uint32_t(std::floor((device_boot_s + double(i * sim.samples) / sim.rate_hz) * 1000));
        p.arrival.samples = sim.samples;
        p.arrival.nominal_rate_hz = sim.rate_hz;
        p.true_first = first + sim.fixed_latency_s;
        p.true_interval = period;
        p.stream_time = sent - segment_start;
        p.after_loss = lost;
        p.after_restart = restarted && i == 0;
        out.push_back(p);
        lost = false;
    }
    return out;
}

// How an estimator's times compare with the truth over one run.
struct TimingScore {
    struct Error {
        double stream_time;  // seconds into the (re)started stream
        double error;        // |time - truth|
    };
    std::vector<Error> errors;    // one per sample
    double max_step_at_loss = 0;  // largest change of the error across a lost packet
    double max_step = 0;          // largest change of the error between successive samples
    double restart_step = 0;      // change of the error across the restart (negative: backwards)
    bool increasing = true;       // times always increase between restarts

    std::vector<double> errors_after(double seconds) const {
        std::vector<double> out;
        for (const Error& e : errors)
            if (e.stream_time >= seconds) out.push_back(e.error);
        return out;
    }
};

template <class Estimate>  // Estimate: const SimPacket& -> model::SampleTimes
TimingScore score(const std::vector<SimPacket>& packets, Estimate&& estimate) {
    TimingScore s;
    bool any = false;
    double last_time = 0, last_error = 0;
    for (const SimPacket& p : packets) {
        const model::SampleTimes t = estimate(p);
        for (uint32_t k = 0; k < p.arrival.samples; ++k) {
            const double time = t.at(k);
            const double error = time - (p.true_first + k * p.true_interval);
            const double stream_time = p.stream_time - (p.arrival.samples - 1 - k) * p.true_interval;
            s.errors.push_back({stream_time, std::abs(error)});
            if (any && k == 0 && p.after_restart) {
                s.restart_step = error - last_error;
            } else if (any) {
                const double step = std::abs(error - last_error);
                s.max_step = std::max(s.max_step, step);
                if (k == 0 && p.after_loss) s.max_step_at_loss = std::max(s.max_step_at_loss, step);
                if (time <= last_time) s.increasing = false;
            }
            any = true;
            last_time = time;
            last_error = error;
        }
    }
    return s;
}

inline double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1) + 0.5)];
}

}  // namespace vorna::test

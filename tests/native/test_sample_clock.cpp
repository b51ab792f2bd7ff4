#include "model/sample_clock.hpp"
#include "stream_timing_sim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vorna;
using model::PacketArrival;
using model::SampleClock;
using model::SampleClockSettings;
using model::SampleTimes;
using test::Jitter;
using test::SimPacket;
using test::StreamSim;

namespace {

constexpr double MS = 1e-3;

struct Outcome {
    test::TimingScore score;
    std::vector<SampleTimes> times;
    double fitted_rate_hz = 0;
};

Outcome run(const StreamSim& sim, SampleClockSettings settings = {}) {
    const auto packets = test::simulate(sim);
    SampleClock clock(settings);
    Outcome r;
    r.score = test::score(packets, [&](const SimPacket& p) {
        auto t = clock.on_packet(p.arrival);
        EXPECT_TRUE(t.ok());
        r.times.push_back(t.ok() ? t.value() : SampleTimes{});
        return r.times.back();
    });
    r.fitted_rate_hz = clock.fitted_rate_hz();
    return r;
}

PacketArrival packet(double host_time, uint32_t seq, std::optional<uint32_t> device_ms, uint32_t samples = 50,
                     double rate = 256) {
    return {host_time, seq, device_ms, samples, rate};
}

}  // namespace

// Accuracy across jitter, drift, loss and stream shapes, 90 s streams of four
// seeds each. The lowest of N arrivals sits about J/N above the true floor for
// jitter uniform in [0, J]: with 30 ms at five packets a second even a receiver
// that knew the headset's rate would be more than 1 ms off now and then after
// 10 s, so that row is held to wider figures. Every row: times that only
// increase, no step above 2 ms (lost packets included), the rate followed.
// Rows also vary the stream's shape (IMU and PPG records carry no headset time)
// and the first sequence number (wrapping mid-run).
TEST(SampleClock, FollowsTheHeadsetAcrossJitterDriftAndLoss) {
    struct Row {
        Jitter jitter;
        double jitter_s;
        double drift_ppm;
        double loss;
        double p99_after_10s;
        double max_after_60s;
        double rate_hz = 256;
        uint32_t samples = 50;
        bool device_clock = true;
        uint32_t first_seq = 7;
    };
    const Row rows[] = {
        {Jitter::Uniform, 0.0, 0, 0, 0.01 * MS, 0.01 * MS},
        {Jitter::Uniform, 0.010, -200, 0, 1.5 * MS, 1 * MS},
        {Jitter::Uniform, 0.030, 100, 0, 4 * MS, 2 * MS},
        {Jitter::Uniform, 0.030, 200, 0, 4 * MS, 2 * MS},
        {Jitter::Uniform, 0.010, -200, 0, 1.5 * MS, 1 * MS, 256, 50, true, 0xFFFFFF00u},
        {Jitter::HeavyTail, 0.005, 100, 0, 1 * MS, 1 * MS},
        {Jitter::HeavyTail, 0.005, -200, 0.01, 1 * MS, 1 * MS},
        {Jitter::Uniform, 0.010, 100, 0.01, 1.5 * MS, 1 * MS},
        {Jitter::Uniform, 0.010, 100, 0.10, 1.5 * MS, 1 * MS},
        {Jitter::Uniform, 0.030, 100, 0.10, 4 * MS, 2 * MS},
        {Jitter::Uniform, 0.010, 200, 0.10, 1.5 * MS, 1 * MS, 100, 10, false},  // IMU-like
        {Jitter::Uniform, 0.010, -100, 0.01, 1.5 * MS, 1 * MS, 25, 5, false},   // PPG-like: five packets a second
        {Jitter::HeavyTail, 0.005, 200, 0.10, 1 * MS, 1 * MS, 800, 20, false},
    };
    for (const Row& row : rows) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            StreamSim sim;
            sim.jitter = row.jitter;
            sim.jitter_s = row.jitter_s;
            sim.drift_ppm = row.drift_ppm;
            sim.loss = row.loss;
            sim.rate_hz = row.rate_hz;
            sim.samples = row.samples;
            sim.device_clock = row.device_clock;
            sim.first_seq = row.first_seq;
            sim.duration_s = 90;
            sim.seed = seed;
            SCOPED_TRACE(testing::Message()
                         << "jitter " << row.jitter_s << (row.jitter == Jitter::HeavyTail ? " heavy" : "") << " drift "
                         << row.drift_ppm << " loss " << row.loss << " rate " << row.rate_hz << " seed " << seed);
            const Outcome r = run(sim);
            EXPECT_LT(test::percentile(r.score.errors_after(10), 0.99), row.p99_after_10s);
            EXPECT_LT(test::max_of(r.score.errors_after(60)), row.max_after_60s);
            EXPECT_LT(r.score.max_step, 2 * MS);
            EXPECT_TRUE(r.score.increasing);
            const double true_rate = row.rate_hz * (1 + row.drift_ppm * 1e-6);
            EXPECT_NEAR(r.fitted_rate_hz / true_rate - 1, 0, 50e-6);
            ASSERT_FALSE(r.times.empty());
            EXPECT_TRUE(r.times.front().restarted);
            for (size_t i = 1; i < r.times.size(); ++i) ASSERT_FALSE(r.times[i].restarted) << "packet " << i;
        }
    }
}

// After a reconnect the headset's clock and sequence start again: the fit
// starts again on the first new packet, its times do not go backwards, and
// 30 s on they are as good as they were.
TEST(SampleClock, StartsAgainWhenTheHeadsetRestarts) {
    for (bool device_clock : {true, false}) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            StreamSim sim;
            sim.drift_ppm = 100;
            sim.jitter_s = 0.010;
            sim.restart_at_s = 30;
            sim.duration_s = 90;
            sim.device_clock = device_clock;
            sim.seed = seed;
            SCOPED_TRACE(testing::Message() << "device clock " << device_clock << " seed " << seed);
            const auto packets = test::simulate(sim);
            const Outcome r = run(sim);
            size_t restarts = 0;
            for (size_t i = 0; i < r.times.size(); ++i) {
                EXPECT_EQ(r.times[i].restarted, i == 0 || packets[i].after_restart) << "packet " << i;
                restarts += r.times[i].restarted;
            }
            EXPECT_EQ(restarts, 2u);
            EXPECT_GE(r.score.restart_step, -1 * MS);
            EXPECT_LT(test::max_of(r.score.errors_after(30)), 1 * MS);
            EXPECT_TRUE(r.score.increasing);
        }
    }
}

// Pairs of packets: does the second one begin a new fit? The first packet
// arrives at 100 s with sequence number `seq` and headset time 5000 ms.
TEST(SampleClock, TellsARestartFromAGapOrAWrap) {
    const double T = 100, P = 50 / 256.0;  // P: one packet's duration
    struct Row {
        const char* what;
        uint32_t seq;
        PacketArrival second;
        bool restarts;
    };
    const Row rows[] = {
        {"next packet", 9, packet(T + P, 10, 5195), false},
        {"sequence wraps", 0xFFFFFFFFu, packet(T + P, 0, 5195), false},
        {"packets lost in a reconnect", 9, packet(T + 1000 * P + 2.5, 1009, 5000 + 195313), false},
        {"headset clock wraps", 9, packet(T + P, 10, 194), false},
        {"no headset time after one", 9, packet(T + P, 10, std::nullopt), false},
        {"sequence back to 0", 9, packet(T + 2, 0, 20), true},
        {"sequence repeats, new headset time", 9, packet(T + P, 9, 5195), true},
        {"sequence and headset time again, 2 s on", 9, packet(T + 2, 9, 5000), true},
        {"headset clock runs backwards", 9, packet(T + P, 10, 4000), true},
        {"headset clock jumps ahead", 9, packet(T + P, 10, 9000), true},
        {"sequence ahead of the host clock", 9, packet(T + 2, 1009, std::nullopt), true},
        {"host clock set back", 9, packet(T - 1, 10, std::nullopt), true},
        {"new sample rate", 9, packet(T + P, 10, 5195, 50, 512), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SampleClock clock;
        const uint32_t first_ms = row.what == std::string("headset clock wraps") ? 0xFFFFFFFFu : 5000;
        ASSERT_TRUE(clock.on_packet(packet(T, row.seq, first_ms)).value().restarted);
        const SampleTimes t = clock.on_packet(row.second).value();
        EXPECT_EQ(t.restarted, row.restarts);
        // Whatever happened, no sample is placed after its packet arrived.
        EXPECT_LE(t.at(row.second.samples - 1), row.second.host_time + 1e-9);
    }
}

TEST(SampleClock, ARepeatedPacketGetsTheSameTimes) {
    SampleClock clock;
    (void)clock.on_packet(packet(100.0, 1, 1000)).value();
    const SampleTimes t = clock.on_packet(packet(100.21, 2, 1195)).value();
    const SampleTimes again = clock.on_packet(packet(100.25, 2, 1195)).value();
    EXPECT_FALSE(again.restarted);
    EXPECT_EQ(again.first, t.first);
    EXPECT_EQ(again.interval, t.interval);
    EXPECT_FALSE(clock.on_packet(packet(100.4, 3, 1390)).value().restarted);
}

TEST(SampleClock, RefusesAPacketItCannotTimeAndCarriesOn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PacketArrival bad[] = {
        packet(100.2, 2, 1195, 0),                                 // no samples
        packet(nan, 2, 1195),                                      // host time
        packet(std::numeric_limits<double>::infinity(), 2, 1195),  // host time
        packet(100.2, 2, 1195, 50, 0),                             // rate
        packet(100.2, 2, 1195, 50, -256),                          // rate
        packet(100.2, 2, 1195, 50, nan),                           // rate
    };
    for (const PacketArrival& p : bad) {
        SampleClock clock;
        EXPECT_FALSE(clock.on_packet(p).ok());
        (void)clock.on_packet(packet(100.0, 1, 1000)).value();
        EXPECT_FALSE(clock.on_packet(p).ok());
        EXPECT_FALSE(clock.on_packet(packet(100.2, 2, 1195)).value().restarted);
    }
}

// A delay that grows for good (or a host clock set forward) moves the lower
// edge of the arrivals: the times follow it once the earlier arrivals have left
// the window, gradually, never stepping or running backwards.
TEST(SampleClock, FollowsADelayThatGrows) {
    StreamSim sim;
    sim.jitter_s = 0.010;
    sim.duration_s = 200;
    auto packets = test::simulate(sim);
    SampleClock clock;
    double previous = 0, worst_late = 0;
    for (SimPacket& p : packets) {
        if (p.stream_time >= 30) {
            p.arrival.host_time += 0.020;
            p.true_first += 0.020;
        }
        const SampleTimes t = clock.on_packet(p.arrival).value();
        ASSERT_FALSE(t.restarted && previous != 0);
        for (uint32_t k = 0; k < p.arrival.samples; ++k) {
            const double step = t.at(k) - previous;
            if (previous != 0) {
                ASSERT_NEAR(step, p.true_interval, 2 * MS) << "at " << p.stream_time << " s";
            }
            previous = t.at(k);
        }
        if (p.stream_time >= 180) worst_late = std::max(worst_late, std::abs(t.first - p.true_first));
    }
    EXPECT_LT(worst_late, 1 * MS);
}

// Host time for every sample of one sensor stream, fitted from packet arrivals.
//
// A packet's host arrival time is its send time plus a BLE delay that is never
// below some floor and often well above it (the packet waits for a connection
// event, for retransmissions, for a busy host). So the fit is a line from the
// stream's sample index to host time drawn along the lower edge of the
// arrivals of the last two minutes, not through their middle: its slope joins
// the least-delayed arrival of the oldest third of the window to that of the
// newest third, and it lies under every arrival. A least-squares fit would sit
// at the mean delay and wander with it; the lower edge converges like 1/N, not
// 1/sqrt(N), and is not pulled late by delayed packets. The slope is the sample
// period as the host clock measures it, so a headset clock that runs fast or
// slow is followed; it stays within `max_rate_error` of the nominal rate so
// that a few early packets cannot tilt it.
//
// What "host time" means: the time at which a sample would have reached the
// host had its packet met the smallest delay seen, i.e. the moment the headset
// produced it plus the fixed part of the BLE delay. That fixed part cannot be
// observed from arrivals alone; it is the same for every sample of a link, so
// it cancels when aligning streams of one headset or events timed on arrival.
//
// The samples are counted from sequence numbers: a packet lost on the link is
// assumed to have carried as many samples as the one that follows it, so time
// keeps counting across a gap. The times handed out do not jump when the fit
// moves: each packet closes the distance between the times it would continue
// with and the fit by at most `max_slew` of its own duration, spread over its
// samples, so successive times always increase and a lost packet causes no step.
//
// A new fit starts (and `restarted` is set) on the first packet, when the
// nominal rate changes, when the sequence number does not advance (but for a
// packet repeated at once), when the headset's clock runs backwards or
// disagrees with the sequence numbers, and when a packet arrives before the
// fit says it was sent (a sequence that jumped ahead, or a host clock set
// back). A new fit begins at the packet's own arrival, so its times step
// backwards only as far as that arrival forces.
//
// Not thread-safe: keep one estimator per device and stream, fed from one
// thread at a time.
#pragma once

#include "utils/result.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vorna::model {

// One packet as it reached the host.
struct PacketArrival {
    double host_time = 0;               // seconds on the clock of time.time(), when its last byte arrived
    uint32_t seq_num = 0;               // increases by one per packet, wrapping at 2^32
    std::optional<uint32_t> device_ms;  // the headset's clock (ms since boot), when the stream carries it
    uint32_t samples = 0;               // samples in the packet, at least one
    double nominal_rate_hz = 0;         // the stream's sample rate as configured
};

// Host times of one packet's samples: sample k at first + k * interval.
struct SampleTimes {
    double first = 0;
    double interval = 0;
    bool restarted = false;  // these times begin a new fit

    double at(uint32_t k) const { return first + double(k) * interval; }
};

struct SampleClockSettings {
    double window_s = 120;              // arrivals older than this leave the fit
    double max_rate_error = 1e-3;       // fitted rate within this fraction of the nominal rate
    double max_slew = 0.1;              // fraction of a packet's duration its times may move towards the fit
    double restart_tolerance_s = 0.05;  // arriving this long before the fitted send time starts a new fit
};

class SampleClock {
public:
    explicit SampleClock(SampleClockSettings settings = {});

    // Times for the samples of `packet`; an error (and no change) for a packet
    // without samples, a host time that is not finite, or a rate that is not
    // positive. A packet repeating the previous one's sequence number and
    // headset time within a packet's duration gets the previous times again.
    Result<SampleTimes, std::string> on_packet(const PacketArrival& packet);

    // The sample rate the host clock measures, 0 before the first packet.
    double fitted_rate_hz() const;

private:
    struct Point {
        double x;  // sample index from the start of the fit
        double y;  // arrival minus the nominal-rate line through the first arrival, seconds
    };

    bool needs_restart(const PacketArrival& packet, int64_t last_index) const;
    SampleTimes start(const PacketArrival& packet);
    void add_point(Point p);
    void fit();
    double fitted_time(double index) const;

    SampleClockSettings settings_;
    bool started_ = false;
    double nominal_rate_ = 0;
    double nominal_period_ = 0;
    double origin_time_ = 0;  // host time of index 0 on the nominal line
    uint32_t last_seq_ = 0;
    std::optional<uint32_t> last_device_ms_;
    int64_t last_index_ = 0;   // index of the last sample handed out
    double last_time_ = 0;     // its host time
    double last_arrival_ = 0;  // host time of the last packet
    SampleTimes last_times_;

    std::deque<Point> points_;  // the arrivals in the window, oldest first
    size_t points_since_fit_ = 0;
    double offset_ = 0;  // fit: y = offset_ + slope_ * x
    double slope_ = 0;
};

}  // namespace vorna::model

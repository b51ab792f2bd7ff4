#include "model/sample_clock.hpp"

#include <algorithm>
#include <cmath>

namespace vorna::model {

namespace {

// Bounds the memory and the cost of a fit on fast streams (4096 packets span
// 120 s at 34 packets a second).
constexpr size_t MAX_POINTS = 4096;

// A full window is fitted again once an eighth of it is new, so that a
// packet costs a bounded share of a fit: a stream replayed at full speed (all
// of its packets inside the window) must not cost a whole fit per packet.
// The slope converges like 1/N, so a fit a few points old differs little.
constexpr size_t REFIT_FRACTION = 8;

}  // namespace

SampleClock::SampleClock(SampleClockSettings settings) : settings_(settings) {}

double SampleClock::fitted_rate_hz() const { return started_ ? 1.0 / (nominal_period_ + slope_) : 0.0; }

Result<SampleTimes, std::string> SampleClock::on_packet(const PacketArrival& packet) {
    if (packet.samples == 0) return Err{std::string("packet carries no samples")};
    if (!std::isfinite(packet.host_time)) return Err{std::string("host time is not finite")};
    if (!std::isfinite(packet.nominal_rate_hz) || packet.nominal_rate_hz <= 0)
        return Err{std::string("sample rate must be positive")};

    if (!started_ || packet.nominal_rate_hz != nominal_rate_) return start(packet);
    const auto advance = static_cast<int32_t>(packet.seq_num - last_seq_);
    // The same numbers again, a packet's duration or more later: the headset started over (a link came back).
    const bool repeat = advance == 0 && packet.device_ms == last_device_ms_ &&
                        packet.host_time - last_arrival_ < double(packet.samples) * nominal_period_;
    if (repeat) {
        SampleTimes again = last_times_;
        again.restarted = false;
        return again;
    }
    // Packets lost on the link are taken to have been as long as this one.
    const int64_t last_index = last_index_ + int64_t(advance) * packet.samples;
    if (advance <= 0 || needs_restart(packet, last_index)) return start(packet);

    const Point arrival{double(last_index), packet.host_time - origin_time_ - double(last_index) * nominal_period_};
    add_point(arrival);
    if (++points_since_fit_ * REFIT_FRACTION >= points_.size())
        fit();
    else
        offset_ = std::min(offset_, arrival.y - slope_ * arrival.x);  // the line stays under every point

    // Continue from the last time handed out at the fitted period, and move
    // towards the fit by at most max_slew of this packet's duration, spread
    // evenly over its samples so that no two successive times step.
    const double n = packet.samples;
    const double period = nominal_period_ + slope_;
    const double continued = last_time_ + double(last_index - last_index_) * period;
    const double limit = settings_.max_slew * n * period;
    const double correction = std::clamp(fitted_time(double(last_index)) - continued, -limit, limit);

    SampleTimes times;
    times.interval = period + correction / n;
    times.first = continued + correction - (n - 1) * times.interval;
    last_index_ = last_index;
    last_arrival_ = packet.host_time;
    last_time_ = continued + correction;
    last_seq_ = packet.seq_num;
    last_device_ms_ = packet.device_ms;
    last_times_ = times;
    return times;
}

bool SampleClock::needs_restart(const PacketArrival& packet, int64_t last_index) const {
    const double elapsed = double(last_index - last_index_) * nominal_period_;
    if (packet.device_ms && last_device_ms_) {
        const double device_elapsed = static_cast<int32_t>(*packet.device_ms - *last_device_ms_) / 1000.0;
        // Generous: only a clock that restarted or jumped, not one that disagrees
        // with the nominal rate, should end the fit.
        if (device_elapsed < 0 || std::abs(device_elapsed - elapsed) > 1.0 + elapsed / 2) return true;
    }
    const double arrival = packet.host_time - origin_time_ - double(last_index) * nominal_period_;
    return arrival < offset_ + slope_ * double(last_index) - settings_.restart_tolerance_s;
}

SampleTimes SampleClock::start(const PacketArrival& packet) {
    started_ = true;
    nominal_rate_ = packet.nominal_rate_hz;
    nominal_period_ = 1.0 / nominal_rate_;
    last_index_ = int64_t(packet.samples) - 1;
    origin_time_ = packet.host_time - double(last_index_) * nominal_period_;
    last_time_ = packet.host_time;
    last_arrival_ = packet.host_time;
    last_seq_ = packet.seq_num;
    last_device_ms_ = packet.device_ms;

    points_.clear();
    add_point({double(last_index_), 0.0});
    fit();

    last_times_ = {origin_time_, nominal_period_, true};
    return last_times_;
}

void SampleClock::add_point(Point p) {
    points_.push_back(p);
    const double window = settings_.window_s * nominal_rate_;
    while (points_.front().x < p.x - window || points_.size() > MAX_POINTS) points_.pop_front();
}

// The slope joins the lowest point of the oldest third of the window to the
// lowest point of the newest third ("lowest" below the current slope, so the
// choice is refined twice); the line then drops until it lies under every
// point. Lowest points carry the least delay, and a third of the window apart
// they pin the slope far better than any two neighbours on the envelope would.
void SampleClock::fit() {
    points_since_fit_ = 0;
    slope_ = 0;
    // A fit just started (a stream replayed at full speed starts one at
    // nearly every packet): the line through its one point, as below.
    if (points_.size() == 1) {
        offset_ = points_.front().y - slope_ * points_.front().x;
        return;
    }
    const double bound = settings_.max_rate_error * nominal_period_;
    const double span = points_.back().x - points_.front().x;
    const double old_end = points_.front().x + span / 3;
    const double new_start = points_.back().x - span / 3;
    auto below = [this](const Point& p) { return p.y - slope_ * p.x; };
    // The points lie in order of x: each third is a run at one end, and only
    // the two runs are searched.
    const auto old_stop =
        std::upper_bound(points_.begin(), points_.end(), old_end, [](double x, const Point& p) { return x < p.x; });
    const auto new_begin =
        std::lower_bound(points_.begin(), points_.end(), new_start, [](const Point& p, double x) { return p.x < x; });
    // The lowest point of a run, the first of equals.
    auto lowest = [&](auto first, auto last, const Point* best) {
        double best_below = below(*best);
        for (auto it = first; it != last; ++it) {
            const double b = below(*it);
            if (b < best_below) {
                best = &*it;
                best_below = b;
            }
        }
        return best;
    };
    for (int round = 0; round < 3 && points_.size() >= 2; ++round) {
        const Point* oldest = lowest(points_.begin(), old_stop, &points_.front());
        const Point* newest = lowest(new_begin, points_.end(), &points_.back());
        slope_ = std::clamp((newest->y - oldest->y) / (newest->x - oldest->x), -bound, bound);
    }
    double offset = below(points_.front());  // a local: the loop need not store each step
    for (const Point& p : points_) offset = std::min(offset, below(p));
    offset_ = offset;
}

double SampleClock::fitted_time(double index) const {
    return origin_time_ + index * nominal_period_ + offset_ + slope_ * index;
}

}  // namespace vorna::model

// Keeps a repeated log line from flooding the log: the first one passes, then
// at most one per interval; the ones held back in between are counted so the
// next line that passes can say how many there were.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorna::log {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    explicit Throttle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // Whether a line may be written at `now`; counts it as held back if not.
    bool allow(Clock::time_point now) {
        if (last_ && now - *last_ < interval_) {
            ++held_back_;
            return false;
        }
        last_ = now;
        return true;
    }

    // " (N more since last logged)" for the lines held back since the last
    // one let through, or "" when there were none; resets the count.
    std::string take_held_back_note() {
        uint64_t n = std::exchange(held_back_, 0);
        return n ? fmt::format(" ({} more since last logged)", n) : std::string();
    }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    uint64_t held_back_ = 0;
};

}  // namespace vorna::log

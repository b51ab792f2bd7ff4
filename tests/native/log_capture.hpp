// Captures log records in native tests.
#pragma once

#include "utils/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace vorna::test {

struct CapturedLine {
    log::Level level;
    std::string target;
    std::string message;
};

// The constructor installs this sink and sets the level cap, and the destructor removes it, so
// records are captured only while the object lives.
class LogCapture : public log::Sink {
public:
    explicit LogCapture(log::Level max = log::Level::Trace) {
        log::replace_for_testing(this);
        log::set_max_level(max);
    }
    ~LogCapture() override { log::replace_for_testing(nullptr); }

    // Every level and target is accepted here, so filtering rests only on the max level set in the
    // constructor.
    bool enabled(log::Level, std::string_view) override { return true; }
    void write(const log::Record& r) override {
        // Records may arrive from other threads, so each write locks the mutex.
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }

    // This returns a copy taken under the lock, and at() and contains() search that snapshot
    // without holding the mutex.
    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Messages at exactly this level, in order.
    std::vector<std::string> at(log::Level level) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level) out.push_back(l.message);
        return out;
    }
    bool contains(log::Level level, const std::string& message) const {
        for (auto& l : lines())
            if (l.level == level && l.message == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    // The mutex is mutable so that const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

}  // namespace vorna::test

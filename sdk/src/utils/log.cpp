#include "utils/log.hpp"

#include <atomic>

namespace vorna::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace

bool install(Sink* sink) {
    Sink* expected = nullptr;
    return g_sink.compare_exchange_strong(expected, sink);
}

void replace_for_testing(Sink* sink) { g_sink.store(sink); }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file, int line) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(Record{level, target, message, file, line});
}

}  // namespace vorna::log

// The SDK's log facade: every statement has a level, a target (the module
// path, e.g. "vorna_sdk::proto::msg_parser") and a formatted message.
// One process-wide sink receives what passes the global maximum level.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;
    int line;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Whether a statement of this level and target would be written; lets
    // callers skip formatting expensive texts.
    virtual bool enabled(Level level, std::string_view target) = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink. Fails (returns false) when one is installed already.
bool install(Sink* sink);
// Replaces the sink whatever was there; for native tests only.
void replace_for_testing(Sink* sink);

void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);

namespace detail {
// One more each time a sink is installed or the maximum level changes.
extern std::atomic<uint32_t> g_answers_epoch;
}  // namespace detail

// The answer of enabled() for one statement that runs for every packet of a
// stream, asked once and kept until a sink is installed or the maximum level
// changes (a sink answers a level and target alike while it is installed):
//   static log::KeptAnswer line;
//   if (line(log::Level::Info, TARGET)) LOG_INFO(TARGET, ...);
class KeptAnswer {
public:
    bool operator()(Level level, std::string_view target) {
        const uint32_t epoch = detail::g_answers_epoch.load(std::memory_order_acquire);
        const uint32_t kept = kept_.load(std::memory_order_relaxed);
        if (kept >> 1 == epoch) return (kept & 1) != 0;
        const bool on = enabled(level, target);
        kept_.store(epoch << 1 | (on ? 1 : 0), std::memory_order_relaxed);
        return on;
    }

private:
    std::atomic<uint32_t> kept_{0};  // epoch << 1 | answer; the epochs start at 1
};
// Writes the message with its control characters escaped (see escape_controls).
void write(Level level, std::string_view target, std::string_view message, const char* file, int line);

// The text with every control character that could end or rewrite a line
// (C0, DEL, C1, U+2028, U+2029) written as an escape: "a\nb" -> "a\\nb",
// ESC -> "\\x1b". Backslashes stay as they are.
std::string escape_controls(std::string_view text);

}  // namespace vorna::log

#define VORNA_LOG(level, target, ...)                                                               \
    do {                                                                                            \
        if (::vorna::log::enabled((level), (target)))                                               \
            ::vorna::log::write((level), (target), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    } while (0)

#define LOG_ERROR(target, ...) VORNA_LOG(::vorna::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VORNA_LOG(::vorna::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VORNA_LOG(::vorna::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VORNA_LOG(::vorna::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VORNA_LOG(::vorna::log::Level::Trace, target, __VA_ARGS__)

// The SDK's log facade: every statement has a level, a target (the module
// path, e.g. "vorna_sdk::proto::msg_parser") and a formatted message.
// One process-wide sink receives what passes the global maximum level.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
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
    // The answer enabled() will give for as long as this sink is installed
    // and the maximum level stays, or nothing when it may change (the
    // default). A statement keeps a settled answer instead of asking again.
    virtual std::optional<bool> settled(Level, std::string_view) { return std::nullopt; }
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
// Changes whenever settled answers may change: a sink installed, the maximum level set.
extern std::atomic<uint32_t> g_settings;
}  // namespace detail

// One statement's copy of a settled answer: a statement on a busy path (one
// per message or chunk) then costs two loads, not a call into the sink.
// Kept only while the statement is asked about one target, and dropped when
// a sink is installed or the maximum level changes.
class StatementLevel {
public:
    bool enabled(Level level, std::string_view target) {
        const uint32_t kept = state_.load(std::memory_order_acquire);
        if ((kept & ~1u) == key(level) && target_.load(std::memory_order_relaxed) == target.data()) return kept & 1u;
        return ask(level, target);
    }

private:
    // The settings and the level an answer was kept for; never 0.
    static uint32_t key(Level level) {
        return (detail::g_settings.load(std::memory_order_relaxed) << 4) | (static_cast<uint32_t>(level) << 1);
    }
    bool ask(Level level, std::string_view target);

    std::atomic<uint32_t> state_{0};  // key | answer; 0: nothing kept
    // The one target this statement names; a mark of no text once it named two.
    std::atomic<const char*> target_{nullptr};
};

// Writes the message with its control characters escaped (see escape_controls).
void write(Level level, std::string_view target, std::string_view message, const char* file, int line);

// The text with every control character that could end or rewrite a line
// (C0, DEL, C1, U+2028, U+2029) written as an escape: "a\nb" -> "a\\nb",
// ESC -> "\\x1b". Backslashes stay as they are.
std::string escape_controls(std::string_view text);

}  // namespace vorna::log

// Whether a statement of this level and target would be written, with the
// answer kept at this place in the code while it is settled.
#define VORNA_LOG_ENABLED(level, target)                               \
    ([]() -> ::vorna::log::StatementLevel& {                           \
        static constinit ::vorna::log::StatementLevel statement_level; \
        return statement_level;                                        \
    }()                                                                \
                 .enabled((level), (target)))

#define VORNA_LOG(level, target, ...)                                                               \
    do {                                                                                            \
        if (VORNA_LOG_ENABLED((level), (target)))                                                   \
            ::vorna::log::write((level), (target), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    } while (0)

#define LOG_ERROR(target, ...) VORNA_LOG(::vorna::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VORNA_LOG(::vorna::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VORNA_LOG(::vorna::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VORNA_LOG(::vorna::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VORNA_LOG(::vorna::log::Level::Trace, target, __VA_ARGS__)

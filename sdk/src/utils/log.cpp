#include "utils/log.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace vorna::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// After the change it follows, so that an answer asked in the new epoch sees the change.
void new_answers_epoch() { detail::g_answers_epoch.fetch_add(1, std::memory_order_acq_rel); }

// The length of the control character at text[i] in UTF-8, 0 for anything else:
// C0 and DEL (one byte), C1 (U+0080..U+009F, two) and the line and paragraph
// separators U+2028/U+2029 (three), all of which can end or rewrite a line.
std::size_t control_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0; };
    const uint8_t b = byte(0);
    if (b < 0x20 || b == 0x7F) return 1;
    if (b == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    if (b == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
}

// As Python's repr writes them: \n \r \t, \xNN up to U+00FF, \uNNNN above.
void append_escape(std::string& out, std::string_view control) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<uint8_t>(control[k])); };
    switch (control.size()) {
    case 1:
        if (control[0] == '\n')
            out += "\\n";
        else if (control[0] == '\r')
            out += "\\r";
        else if (control[0] == '\t')
            out += "\\t";
        else
            out += fmt::format("\\x{:02x}", b(0));
        break;
    case 2: out += fmt::format("\\x{:02x}", ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)); break;
    default: out += fmt::format("\\u{:04x}", ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    }
}

std::size_t first_control(std::string_view text, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (control_at(text, i) != 0) return i;
    return std::string_view::npos;
}

std::string escaped_from(std::string_view text, std::size_t first) {
    std::string out(text.substr(0, first));
    for (std::size_t i = first; i != std::string_view::npos;) {
        const std::size_t n = control_at(text, i);
        append_escape(out, text.substr(i, n));
        const std::size_t next = first_control(text, i + n);
        out.append(text.substr(i + n, next == std::string_view::npos ? std::string_view::npos : next - i - n));
        i = next;
    }
    return out;
}

}  // namespace

std::atomic<uint32_t> detail::g_answers_epoch{1};

std::string escape_controls(std::string_view text) {
    const std::size_t first = first_control(text);
    return first == std::string_view::npos ? std::string(text) : escaped_from(text, first);
}

bool install(Sink* sink) {
    Sink* expected = nullptr;
    if (!g_sink.compare_exchange_strong(expected, sink)) return false;
    new_answers_epoch();
    return true;
}

void replace_for_testing(Sink* sink) {
    g_sink.store(sink);
    new_answers_epoch();
}

void set_max_level(Level level) {
    g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
    new_answers_epoch();
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file, int line) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (!sink) return;
    // Messages carry device ids, names and other text from outside: one statement, one line.
    const std::size_t first = first_control(message);
    if (first == std::string_view::npos) {
        sink->write(Record{level, target, message, file, line});
        return;
    }
    const std::string escaped = escaped_from(message, first);
    sink->write(Record{level, target, escaped, file, line});
}

}  // namespace vorna::log

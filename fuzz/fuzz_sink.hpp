// Accepts every log line and drops it, so that fuzzing also runs the code
// that formats the lines.
#pragma once

#include "utils/log.hpp"

namespace vorna::fuzz {

struct DiscardingSink : log::Sink {
    bool enabled(log::Level, std::string_view) override { return true; }
    void write(const log::Record&) override {}
};

inline void install_discarding_sink() {
    static DiscardingSink sink;
    log::replace_for_testing(&sink);
    log::set_max_level(log::Level::Trace);
}

}  // namespace vorna::fuzz

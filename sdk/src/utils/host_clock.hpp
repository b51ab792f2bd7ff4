// The host's wall clock as Python's time.time() reads it.
#pragma once

#include <chrono>

namespace vorna {

// Seconds since the Unix epoch (CLOCK_REALTIME, like time.time()).
inline double host_time_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vorna

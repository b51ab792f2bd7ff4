// Forwards the SDK's log facade to Python's `logging`.
#pragma once

namespace vorna::py {

// Installs the bridge as the facade's process-wide sink (maximum level Debug).
// Returns false with a Python exception set on failure.
bool install_logging_bridge();

}  // namespace vorna::py

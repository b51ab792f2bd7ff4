// The one place where the layers of the core are connected to each other:
// the device layer's sends go out over BLE, BLE notifications go to the
// device layer's parsers (reset on every new link), a headset that reconnected
// gets its sensor configuration back, and every device listener feeds the
// algorithm engine. The Python module calls wire() once when it is imported; a C++
// user of the core calls it before using the BLE central or the engine.
#pragma once

namespace vorna::core {

// Idempotent and cheap: (re)installs its hooks, starts no thread and opens no bus.
void wire();

}  // namespace vorna::core

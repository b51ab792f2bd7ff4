#include "model/callbacks.hpp"

namespace vorna::callbacks {

// Leaked on purpose: producers may still run while the process exits.
#define VORNA_SLOT(name, type)          \
    type& name() {                      \
        static auto* slot = new type(); \
        return *slot;                   \
    }

VORNA_SLOT(adapter_state, AdapterStateSlot)
VORNA_SLOT(device_discovered, DeviceDiscoveredSlot)
VORNA_SLOT(connection_state, ConnectionStateSlot)
VORNA_SLOT(battery_level, BatteryLevelSlot)
VORNA_SLOT(eeg_data, EegDataSlot)
VORNA_SLOT(imu_data, ImuDataSlot)
VORNA_SLOT(ppg_data, PpgDataSlot)
VORNA_SLOT(device_event, DeviceEventSlot)
VORNA_SLOT(write, WriteSlot)

#undef VORNA_SLOT

}  // namespace vorna::callbacks

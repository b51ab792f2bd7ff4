// What the vorna_sdk module owns: its classes, the shared enum members, the
// binding layer's exception type and the interpreter handles of the awaitable
// bridge. All of it goes with the module (traverse and clear below). The one
// thing kept for the life of the process instead is the log sink
// (logging_bridge.cpp): SDK threads may log until the process exits.
#pragma once

#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/value_type.hpp"

#include <array>
#include <cstddef>

namespace vorna::py {

inline constexpr size_t kEnumCount = 9;

// Zeroed by the interpreter when the module is created; every field is an
// owned reference or null.
struct ModuleState {
    PyTypeObject* key_config;
    PyTypeObject* ble_device_info;
    PyTypeObject* scan_result;
    PyTypeObject* channel_status;
    PyTypeObject* eeg_data;
    PyTypeObject* imu_data;
    PyTypeObject* imu_sample;
    PyTypeObject* ppg_data;
    PyTypeObject* vorna_device;
    PyTypeObject* dfu_config;
    PyTypeObject* dfu_state;
    PyTypeObject* dfu_stats;
    PyTypeObject* dfu_progress;
    PyTypeObject* dfu_manager;
    PyTypeObject* sample_array;
    // Enumeration classes in registration order, and per class a tuple of its
    // shared members in member order.
    std::array<PyTypeObject*, kEnumCount> enum_types;
    std::array<PyObject*, kEnumCount> enum_members;
    PyObject* internal_error;
    // Imported and created on the first awaitable call.
    PyObject* asyncio;
    PyObject* deliver;
    // Interned method names of the bridge, in the order of BridgeName, and
    // the keyword names ("context",) of call_soon_threadsafe.
    PyObject* bridge_names;
    PyObject* context_kwnames;
    // Event loop -> capsule of its LoopCompletions, or None for a loop that
    // cannot watch a descriptor (a WeakKeyDictionary); and the last loop
    // asked for (a weak reference) with its entry.
    PyObject* loop_completions;
    PyObject* last_loop;
    PyObject* last_completions;
};

// The state of `module`, a vorna_sdk module.
ModuleState& state_of(PyObject* module);

// The state of the vorna_sdk module for code that has no module at hand, such
// as a callback on an SDK thread; null once the module is torn down. Needs the
// interpreter lock, and the pointer must not be kept past releasing it.
ModuleState* module_state();

// The first step of the module's execution: makes `module` the one
// module_state() answers for (unless one is already) and creates the
// exception type, which the later steps may raise.
bool init_module_state(PyObject* module);

// The module definition's slots.
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);

// A new instance of the class in `type` of the module state holding `value`;
// the binding layer's internal error once the module is torn down.
template <class V>
PyObject* new_instance(PyTypeObject* ModuleState::* type, V&& value) {
    ModuleState* state = module_state();
    if (state == nullptr || state->*type == nullptr) {
        raise_internal_error("the vorna_sdk module has been torn down");
        return nullptr;
    }
    // Held while the instance is made, in case a collection runs meanwhile.
    Ref held = Ref::borrow(reinterpret_cast<PyObject*>(state->*type));
    return wrap_value(reinterpret_cast<PyTypeObject*>(held.get()), std::forward<V>(value));
}

}  // namespace vorna::py

#include "python/module_state.hpp"

#include "python/bind/errors.hpp"

namespace vorna::py {
namespace {

// Borrowed. Every reader holds the interpreter lock and the module's own
// teardown forgets it (clear_module, free_module), so no reader sees a freed
// module. A second vorna_sdk module never finishes its import (the log sink
// refuses a second install), so one pointer serves the process.
PyObject* g_module = nullptr;

void forget(PyObject* module) {
    if (g_module == module) g_module = nullptr;
}

// Calls f on every field (each an owned reference or null).
template <class F>
void each_field(ModuleState& s, F f) {
    for (PyTypeObject** type : {&s.key_config, &s.ble_device_info, &s.scan_result, &s.channel_status, &s.eeg_data,
                                &s.imu_data, &s.imu_sample, &s.ppg_data, &s.vorna_device, &s.dfu_config, &s.dfu_state,
                                &s.dfu_stats, &s.dfu_progress, &s.dfu_manager, &s.sample_array})
        f(reinterpret_cast<PyObject**>(type));
    for (PyTypeObject*& type : s.enum_types) f(reinterpret_cast<PyObject**>(&type));
    for (PyObject*& members : s.enum_members) f(&members);
    for (PyObject** object : {&s.internal_error, &s.asyncio, &s.deliver, &s.bridge_names, &s.context_kwnames,
                              &s.loop_completions, &s.last_loop, &s.last_completions})
        f(object);
}

}  // namespace

ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState* module_state() { return g_module ? &state_of(g_module) : nullptr; }

bool init_module_state(PyObject* module) {
    if (g_module == nullptr) g_module = module;
    ModuleState& state = state_of(module);
    state.internal_error = make_internal_error_type();
    return state.internal_error != nullptr;
}

// The interpreter may traverse a module before its state exists.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state == nullptr) return 0;
    int result = 0;
    each_field(*state, [&](PyObject** field) {
        if (result == 0 && *field != nullptr) result = visit(*field, arg);
    });
    return result;
}

int clear_module(PyObject* module) {
    forget(module);
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state == nullptr) return 0;
    each_field(*state, [](PyObject** field) { Py_CLEAR(*field); });
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

}  // namespace vorna::py

// What the module registers, in registration order. Each part of the Python
// layer contributes its classes or its table of functions here.
#pragma once

#include "python/bind/module_builder.hpp"

namespace vorna::py {

// Enumerations, value classes and VornaDevice.
bool add_classes(ModuleBuilder& module);
// The module functions: the tables below, in this order.
bool add_functions(ModuleBuilder& module);
// The firmware-update classes.
bool add_dfu_classes(ModuleBuilder& module);

// Each file's module functions in registration order, ended by an empty entry.
extern PyMethodDef ble_functions[];       // ble_functions.cpp
extern PyMethodDef callback_functions[];  // callbacks.cpp
extern PyMethodDef device_functions[];    // device_functions.cpp
extern PyMethodDef testing_functions[];   // testing_functions.cpp
extern PyMethodDef algo_functions[];      // algo_functions.cpp

}  // namespace vorna::py

// How every callback setter's help text ends.
#define VORNA_CALLBACK_CALL                                                                                  \
    "\n\nReplaces the callback set before; None clears it, anything else that cannot be called raises "      \
    "TypeError. "                                                                                            \
    "The callback runs on an SDK thread, not in the asyncio event loop's thread unless that thread fed the " \
    "data itself (use loop.call_soon_threadsafe to reach the loop). An exception it raises, or a failed "    \
    "call, is logged at error level under vorna_sdk.python.callbacks and swallowed."

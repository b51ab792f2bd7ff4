// What the module registers, in registration order. Each part of the Python
// layer contributes its classes and functions here.
#pragma once

#include "python/bind/module_builder.hpp"

namespace vorna::py {

// Enumerations, value classes and VornaDevice.
bool add_classes(ModuleBuilder& module);
// The module functions, in table order.
bool add_functions(ModuleBuilder& module);
// The firmware-update classes.
bool add_dfu_classes(ModuleBuilder& module);

}  // namespace vorna::py

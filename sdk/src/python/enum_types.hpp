// The SDK enumerations as Python classes: shared member objects as class
// attributes, construction from any integer, equality with members and ints,
// no ordering, no hash, __int__ but no __index__.
#pragma once

#include "model/enums.hpp"
#include "python/bind/args.hpp"
#include "python/bind/module_builder.hpp"

namespace vorna::py {

bool add_enum_classes(ModuleBuilder& module);

// The shared member object (new reference).
PyObject* enum_member(const model::EnumInfo& info, size_t index);

}  // namespace vorna::py

// Class registration, in the module's order.
#include "python/enum_types.hpp"
#include "python/record_types.hpp"
#include "python/registry.hpp"

namespace vorna::py {

bool add_vorna_device_class(ModuleBuilder& module);

bool add_classes(ModuleBuilder& module) {
    return add_enum_classes(module) && add_record_classes(module) && add_vorna_device_class(module);
}

}  // namespace vorna::py

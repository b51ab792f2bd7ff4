// The module functions: each file's table in turn.
#include "python/registry.hpp"

#include <vector>

namespace vorna::py {
namespace {

std::vector<PyMethodDef> all_functions() {
    std::vector<PyMethodDef> all;
    for (const PyMethodDef* table :
         {ble_functions, callback_functions, device_functions, testing_functions, algo_functions})
        for (const PyMethodDef* def = table; def->ml_name != nullptr; ++def) all.push_back(*def);
    return all;
}

}  // namespace

bool add_functions(ModuleBuilder& module) {
    // Definitions must outlive the module: the table is never freed.
    static auto* table = new std::vector<PyMethodDef>(all_functions());
    for (auto& def : *table)
        if (!module.add_function(&def)) return false;
    return true;
}

}  // namespace vorna::py

// BlueZ's objects as the ObjectManager describes them: path -> interface ->
// properties, kept current from InterfacesAdded/InterfacesRemoved and
// PropertiesChanged. A plain value: the manager guards it with its lock.
#pragma once

#include "ble/dbus.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::ble {

class ObjectTree {
public:
    using Objects = std::map<std::string, dbus::Interfaces, std::less<>>;

    // Adds interfaces to an object (replacing those of the same name).
    void add(const std::string& path, dbus::Interfaces interfaces);
    // Removes interfaces; an object left without any is dropped.
    void remove(const std::string& path, const std::vector<std::string>& interfaces);
    // Drops an object and every object below it.
    void remove_subtree(std::string_view path);
    // Applies PropertiesChanged; false when the object or interface is unknown.
    bool change(std::string_view path, std::string_view interface, dbus::Properties changed,
                const std::vector<std::string>& invalidated);
    void clear() { objects_.clear(); }

    const dbus::Properties* find(std::string_view path, std::string_view interface) const;
    // Paths of the objects implementing `interface` strictly below `under`, in path order.
    std::vector<std::string> paths_with(std::string_view interface, std::string_view under) const;
    const Objects& objects() const { return objects_; }

private:
    Objects objects_;
};

// "/org/bluez/hci0/dev_X/service000a/char000b" -> "/org/bluez/hci0/dev_X"; empty when not below a device.
std::string_view device_path_of(std::string_view path);
// The parent object path ("/org/bluez/hci0/dev_X" -> "/org/bluez/hci0").
std::string_view parent_path(std::string_view path);

}  // namespace vorna::ble

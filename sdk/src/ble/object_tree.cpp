/*
 * Caches BlueZ objects by path, each path holding its interfaces and their property maps. add,
 * remove, change and remove_subtree mirror bus updates, while find and paths_with answer lookups.
 * Subtree operations rely on the map being ordered by path, scanning forward from a bound.
 */
#include "ble/object_tree.hpp"

namespace vorna::ble {

namespace {
bool is_below(std::string_view path, std::string_view under) {
    // Strict descendant test: "/a/b/c" is below "/a/b", while "/a/b2" (no slash after the prefix)
    // and "/a/b" itself are not.
    return path.size() > under.size() + 1 && path.substr(0, under.size()) == under && path[under.size()] == '/';
}
}  // namespace

void ObjectTree::add(const std::string& path, dbus::Interfaces interfaces) {
    // Merges into the object: listed interfaces are replaced whole, and interfaces already cached
    // but not listed are kept.
    auto& object = objects_[path];
    for (auto& [name, properties] : interfaces) object[name] = std::move(properties);
}

void ObjectTree::remove(const std::string& path, const std::vector<std::string>& interfaces) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    for (auto& name : interfaces) {
        auto iface = it->second.find(name);
        if (iface != it->second.end()) it->second.erase(iface);
    }
    // An object whose last interface is removed is dropped from the tree.
    if (it->second.empty()) objects_.erase(it);
}

void ObjectTree::remove_subtree(std::string_view path) {
    auto it = objects_.lower_bound(path);
    while (it != objects_.end() && (it->first == path || is_below(it->first, path))) it = objects_.erase(it);
}

// Returns false when the object or the interface is not cached, changing nothing; changed values
// are applied before invalidated names are erased.
bool ObjectTree::change(std::string_view path, std::string_view interface, dbus::Properties changed,
                        const std::vector<std::string>& invalidated) {
    auto object = objects_.find(path);
    if (object == objects_.end()) return false;
    auto iface = object->second.find(interface);
    if (iface == object->second.end()) return false;
    for (auto& [name, value] : changed) iface->second[name] = std::move(value);
    for (auto& name : invalidated) {
        auto it = iface->second.find(name);
        if (it != iface->second.end()) iface->second.erase(it);
    }
    return true;
}

const dbus::Properties* ObjectTree::find(std::string_view path, std::string_view interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto iface = object->second.find(interface);
    return iface == object->second.end() ? nullptr : &iface->second;
}

std::vector<std::string> ObjectTree::paths_with(std::string_view interface, std::string_view under) const {
    std::vector<std::string> out;
    // upper_bound skips the path itself, so only descendants are returned.
    for (auto it = objects_.upper_bound(under); it != objects_.end(); ++it) {
        if (!is_below(it->first, under)) {
            if (it->first.compare(0, under.size(), under) != 0) break;  // past the subtree
            continue;                                                   // a sibling like "/a/b2"
        }
        if (it->second.count(interface)) out.push_back(it->first);
    }
    return out;
}

std::string_view device_path_of(std::string_view path) {
    // "/org/bluez/hci0/dev_X/service0010/char0011" gives "/org/bluez/hci0/dev_X"; a path with no
    // "/dev_" gives an empty view.
    auto dev = path.find("/dev_");
    if (dev == std::string_view::npos) return {};
    auto end = path.find('/', dev + 1);
    return end == std::string_view::npos ? path : path.substr(0, end);
}

std::string_view parent_path(std::string_view path) {
    auto slash = path.rfind('/');
    // "/a/b" gives "/a", while "/a" and a path with no slash both give "/".
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace vorna::ble

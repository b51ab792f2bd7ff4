// Thin RAII over libdbus-1 messages: building the few method calls we send and
// reading the property dictionaries BlueZ sends back.
//
// libdbus aborts the process on an invalid object path or invalid UTF-8 in a
// string it is asked to append, so everything appended here is validated first:
// a message that could not be built is empty (`!message`) and is never sent.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorna::ble::dbus {

using Bytes = std::vector<uint8_t>;

// The property value shapes BlueZ uses; anything else reads as monostate.
// Integers of every width read as int64 (RSSI is 'n', Appearance 'q', Class 'u').
using Value = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>, Bytes,
                           std::map<uint16_t, Bytes>,      // ManufacturerData a{qv}
                           std::map<std::string, Bytes>>;  // ServiceData a{sv}
using Properties = std::map<std::string, Value, std::less<>>;
using Interfaces = std::map<std::string, Properties, std::less<>>;

bool valid_path(std::string_view path);

class Message {
public:
    Message() = default;
    // Adopts one reference.
    explicit Message(DBusMessage* message) noexcept : m_(message) {}
    Message(Message&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    // Empty when the path is not a valid object path.
    static Message method_call(const char* destination, std::string_view path, const char* interface,
                               const char* method);
    // A free-standing error message, for failures that happen before anything is sent.
    static Message error(const char* name, std::string_view text);

    explicit operator bool() const { return m_ != nullptr; }
    DBusMessage* get() const { return m_; }

    bool is_error() const;
    std::string_view error_name() const;
    // "name: text" of an error reply.
    std::string error_text() const;
    std::string_view path() const;
    std::string_view interface() const;
    std::string_view member() const;
    std::string_view sender() const;
    bool is_signal(const char* interface, const char* member) const;

private:
    DBusMessage* m_ = nullptr;
};

// Appends arguments; a refused argument empties the message.
class Writer {
public:
    explicit Writer(Message& message);

    Writer& string(std::string_view text);
    Writer& bytes(std::span<const uint8_t> data);
    // a{sv} whose values are strings or string arrays: all our option dictionaries.
    using Option = std::pair<std::string, std::variant<std::string, std::vector<std::string>>>;
    Writer& options(const std::vector<Option>& entries);

private:
    void fail();
    Message& message_;
    DBusMessageIter iter_{};
};

// Readers of received arguments. Each takes an iterator positioned on the
// argument, checks its type, and returns false (or an empty value) on a mismatch.
bool read_string(DBusMessageIter* iter, std::string& out);                     // 's' or 'o'
Value read_variant(DBusMessageIter* iter);                                     // 'v'
bool read_properties(DBusMessageIter* iter, Properties& out);                  // a{sv}
bool read_interfaces(DBusMessageIter* iter, Interfaces& out);                  // a{sa{sv}}
bool read_string_array(DBusMessageIter* iter, std::vector<std::string>& out);  // as
bool read_bytes(DBusMessageIter* iter, Bytes& out);                            // ay

// Typed look-ups in a property map; nullptr when absent or of another shape.
template <class T>
const T* get(const Properties& properties, std::string_view name) {
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace vorna::ble::dbus

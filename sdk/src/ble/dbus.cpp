/*
 * Wraps libdbus so that callers can build method calls, error replies and typed arguments, and can
 * read replies and signals into plain C++ values. Message holds one DBusMessage reference and
 * drops it on move-assignment and destruction. Writer appends arguments to a caller's Message in
 * order. On any invalid text or failed append it empties that Message, so later appends do nothing
 * and the caller sees one empty result. The read_* functions look at the argument under an
 * iterator and return false on a type mismatch. Dictionary readers skip malformed entries instead
 * of rejecting the whole dictionary.
 */
#include "ble/dbus.hpp"

#include <cstring>

namespace vorna::ble::dbus {

bool valid_path(std::string_view path) {
    // libdbus takes C strings: an embedded NUL would validate a different path.
    if (path.find('\0') != std::string_view::npos) return false;
    // The copy gives libdbus a NUL-terminated string, which a string_view need not end in.
    std::string copy(path);
    return dbus_validate_path(copy.c_str(), nullptr);
}

namespace {

// Same guard as valid_path, for string arguments. Writer and Message::error run it before any text
// reaches libdbus.
bool valid_utf8(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::string copy(text);
    return dbus_validate_utf8(copy.c_str(), nullptr);
}

// libdbus header getters return null for an absent field, and this turns that into an empty view.
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

// --- Message -------------------------------------------------------------------

Message& Message::operator=(Message&& other) noexcept {
    // Without the self-check, self-assignment would unref the message and then keep the dangling
    // pointer.
    if (this != &other) {
        if (m_) dbus_message_unref(m_);
        m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
}

Message::~Message() {
    if (m_) dbus_message_unref(m_);
}

Message Message::method_call(const char* destination, std::string_view path, const char* interface,
                             const char* method) {
    // An invalid path gives an empty Message and is never passed to libdbus.
    if (!valid_path(path)) return {};
    std::string p(path);
    return Message(dbus_message_new_method_call(destination, p.c_str(), interface, method));
}

// Yields an empty Message if creation or setting the name fails. Text that is not valid UTF-8 is
// replaced with a fixed placeholder rather than dropped.
Message Message::error(const char* name, std::string_view text) {
    Message m(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
    if (!m || !dbus_message_set_error_name(m.get(), name)) return {};
    std::string t = valid_utf8(text) ? std::string(text) : std::string("(invalid text)");
    const char* p = t.c_str();
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    return m;
}

bool Message::is_error() const { return m_ && dbus_message_get_type(m_) == DBUS_MESSAGE_TYPE_ERROR; }

std::string_view Message::error_name() const { return m_ ? view(dbus_message_get_error_name(m_)) : ""; }

// Gives "name: detail" when the first argument is a string, else just the name. For example,
// org.bluez.Error.Failed with "Not connected" gives "org.bluez.Error.Failed: Not connected".
std::string Message::error_text() const {
    std::string text(error_name());
    const char* detail = nullptr;
    if (m_ && dbus_message_get_args(m_, nullptr, DBUS_TYPE_STRING, &detail, DBUS_TYPE_INVALID) && detail) {
        text += ": ";
        text += detail;
    }
    return text;
}

// Each accessor gives an empty view for an empty message or an absent field. The views point into
// the message and live only as long as it does.
std::string_view Message::path() const { return m_ ? view(dbus_message_get_path(m_)) : ""; }
std::string_view Message::interface() const { return m_ ? view(dbus_message_get_interface(m_)) : ""; }
std::string_view Message::member() const { return m_ ? view(dbus_message_get_member(m_)) : ""; }
std::string_view Message::sender() const { return m_ ? view(dbus_message_get_sender(m_)) : ""; }

bool Message::is_signal(const char* interface, const char* member) const {
    return m_ && dbus_message_is_signal(m_, interface, member);
}

// --- Writer --------------------------------------------------------------------

Writer::Writer(Message& message) : message_(message) {
    // iter_ is set up only for a non-empty message, and every append checks message_ first, so an
    // uninitialised iterator is never used.
    if (message_) dbus_message_iter_init_append(message_.get(), &iter_);
}

// Resetting the caller's Message (held by reference) discards the partly built message. The caller
// detects failure by testing the message after the chain.
void Writer::fail() { message_ = Message(); }

Writer& Writer::string(std::string_view text) {
    if (!message_) return *this;
    // Invalid UTF-8 fails the whole message instead of skipping this one argument.
    if (!valid_utf8(text)) {
        fail();
        return *this;
    }
    std::string copy(text);
    const char* p = copy.c_str();
    if (!dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &p)) fail();
    return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> data) {
    if (!message_) return *this;
    DBusMessageIter array;
    const uint8_t* p = data.data();
    bool ok = dbus_message_iter_open_container(&iter_, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    // libdbus takes the element count as int, hence the cast.
    ok = ok && dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(data.size()));
    // The close comes first in the conjunction so it still runs after a failed append.
    ok = dbus_message_iter_close_container(&iter_, &array) && ok;
    if (!ok) fail();
    return *this;
}

// Encodes entries as a{sv}: a string value becomes variant "s" and a string list becomes variant
// "as". Every key and string is validated before anything is written, so a bad entry fails the
// message with no dictionary half-appended.
Writer& Writer::options(const std::vector<Option>& entries) {
    if (!message_) return *this;
    for (auto& [key, value] : entries) {
        bool ok = valid_utf8(key);
        if (auto* s = std::get_if<std::string>(&value)) ok = ok && valid_utf8(*s);
        if (auto* list = std::get_if<std::vector<std::string>>(&value))
            for (auto& s : *list) ok = ok && valid_utf8(s);
        if (!ok) {
            fail();
            return *this;
        }
    }
    DBusMessageIter dict;
    bool ok = dbus_message_iter_open_container(&iter_, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (auto& [key, value] : entries) {
        // After a failed step the loop stops, but the dictionary is still closed below.
        if (!ok) break;
        DBusMessageIter entry, variant;
        const char* k = key.c_str();
        ok = dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
        if (!ok) break;
        if (auto* s = std::get_if<std::string>(&value)) {
            const char* v = s->c_str();
            ok = dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
                 dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
        } else {
            DBusMessageIter array;
            ok = dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant) &&
                 dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
            for (auto& item : std::get<std::vector<std::string>>(value)) {
                const char* v = item.c_str();
                ok = ok && dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &v);
            }
            ok = dbus_message_iter_close_container(&variant, &array) && ok;
        }
        // Containers close innermost first: array, variant, entry, then the dictionary. Each close
        // sits before && ok so it runs even after a failure.
        ok = dbus_message_iter_close_container(&entry, &variant) && ok;
        ok = dbus_message_iter_close_container(&dict, &entry) && ok;
    }
    ok = dbus_message_iter_close_container(&iter_, &dict) && ok;
    if (!ok) fail();
    return *this;
}

// --- readers -------------------------------------------------------------------

bool read_string(DBusMessageIter* iter, std::string& out) {
    // Accepts object paths as well as strings, since paths arrive with their own type. The
    // iterator is not advanced.
    int type = dbus_message_iter_get_arg_type(iter);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return false;
    const char* s = nullptr;
    dbus_message_iter_get_basic(iter, &s);
    out = s ? s : "";
    return true;
}

bool read_bytes(DBusMessageIter* iter, Bytes& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    const uint8_t* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&array, &data, &n);
    // out is replaced, not appended to. A negative count is treated as zero.
    out.assign(data, data + (n > 0 ? n : 0));
    return true;
}

// Clears out, then reads elements until the first one that is not a string or path.
bool read_string_array(DBusMessageIter* iter, std::vector<std::string>& out) {
    int element = dbus_message_iter_get_element_type(iter);
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        (element != DBUS_TYPE_STRING && element != DBUS_TYPE_OBJECT_PATH))
        return false;
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    out.clear();
    std::string s;
    while (read_string(&array, s)) {
        out.push_back(s);
        dbus_message_iter_next(&array);
    }
    return true;
}

namespace {

// Reads an a{Kv} whose variants hold byte arrays; entries of other shapes are skipped.
template <class Key, class ReadKey>
std::map<Key, Bytes> read_byte_map(DBusMessageIter* iter, ReadKey read_key) {
    // Keys are read with read_key. An entry whose key does not read, or whose value is not a
    // variant holding a byte array, is skipped. A repeated key keeps the later value.
    std::map<Key, Bytes> out;
    DBusMessageIter dict;
    dbus_message_iter_recurse(iter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        Key key{};
        if (read_key(&entry, key) && dbus_message_iter_next(&entry) &&
            dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&entry, &variant);
            Bytes value;
            if (read_bytes(&variant, value)) out[key] = std::move(value);
        }
        dbus_message_iter_next(&dict);
    }
    return out;
}

bool read_u16(DBusMessageIter* iter, uint16_t& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_UINT16) return false;
    dbus_message_iter_get_basic(iter, &out);
    return true;
}

}  // namespace

// Returns an empty Value for a non-variant or for any inner type not handled below, such as double
// or uint64. Integer types are widened to int64_t.
Value read_variant(DBusMessageIter* iter) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_VARIANT) return {};
    DBusMessageIter inner;
    dbus_message_iter_recurse(iter, &inner);
    switch (dbus_message_iter_get_arg_type(&inner)) {
    case DBUS_TYPE_BOOLEAN: {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&inner, &b);
        return b != FALSE;
    }
    case DBUS_TYPE_BYTE: {
        uint8_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return int64_t{v};
    }
    case DBUS_TYPE_INT16: {
        int16_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return int64_t{v};
    }
    case DBUS_TYPE_UINT16: {
        uint16_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return int64_t{v};
    }
    case DBUS_TYPE_INT32: {
        int32_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return int64_t{v};
    }
    case DBUS_TYPE_UINT32: {
        uint32_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return int64_t{v};
    }
    case DBUS_TYPE_INT64: {
        int64_t v = 0;
        dbus_message_iter_get_basic(&inner, &v);
        return v;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
        std::string s;
        read_string(&inner, s);
        return s;
    }
    case DBUS_TYPE_ARRAY: {
        int element = dbus_message_iter_get_element_type(&inner);
        if (element == DBUS_TYPE_BYTE) {
            Bytes b;
            read_bytes(&inner, b);
            return b;
        }
        if (element == DBUS_TYPE_STRING || element == DBUS_TYPE_OBJECT_PATH) {
            std::vector<std::string> list;
            read_string_array(&inner, list);
            return list;
        }
        if (element == DBUS_TYPE_DICT_ENTRY) {
            // The signature string belongs to the caller and must be freed with dbus_free, so it
            // is copied first.
            char* signature = dbus_message_iter_get_signature(&inner);
            std::string sig = signature ? signature : "";
            dbus_free(signature);
            // The signature is the whole array's, so only exactly "a{qv}" or "a{sv}" dictionaries
            // are read. Any other dictionary gives an empty Value.
            if (sig == "a{qv}") return read_byte_map<uint16_t>(&inner, read_u16);
            if (sig == "a{sv}") return read_byte_map<std::string>(&inner, read_string);
        }
        return {};
    }
    default: return {};
    }
}

// Adds into out without clearing it, so earlier entries stay unless the same name appears again.
// Values of unsupported types are stored as empty Values rather than left out.
bool read_properties(DBusMessageIter* iter, Properties& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_DICT_ENTRY)
        return false;
    DBusMessageIter dict;
    dbus_message_iter_recurse(iter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        std::string name;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING && read_string(&entry, name) &&
            dbus_message_iter_next(&entry))
            out[name] = read_variant(&entry);
        dbus_message_iter_next(&dict);
    }
    return true;
}

// Reads the interface-name to properties dictionary, a{sa{sv}}, used by the standard
// ObjectManager. An entry whose properties do not parse is left out.
bool read_interfaces(DBusMessageIter* iter, Interfaces& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_DICT_ENTRY)
        return false;
    DBusMessageIter dict;
    dbus_message_iter_recurse(iter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        std::string name;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING && read_string(&entry, name) &&
            dbus_message_iter_next(&entry)) {
            Properties properties;
            if (read_properties(&entry, properties)) out[name] = std::move(properties);
        }
        dbus_message_iter_next(&dict);
    }
    return true;
}

}  // namespace vorna::ble::dbus

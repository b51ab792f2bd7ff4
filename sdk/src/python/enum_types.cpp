/*
 * Exposes each SDK enumeration as a Python value type whose objects hold a pointer to the
 * enumeration's metadata and a member index. add_enum_classes builds the classes in kEnumClasses
 * order. For each class it stores the type, and a tuple of its member objects, at the same index
 * in the module state, and also sets each member as a class attribute. enum_new finds its class by
 * scanning the stored types, then maps any int to a member through from_int. enum_member finds the
 * metadata's position with class_index and hands out the stored objects, so add_enum_classes must
 * have run first.
 */
#include "python/enum_types.hpp"

#include "python/bind/convert.hpp"
#include "python/bind/value_type.hpp"
#include "python/module_state.hpp"

#include <array>

namespace vorna::py {
namespace {

// What an enumeration object holds: its member.
struct EnumValue {
    // Points at the EnumInfo the class was registered with and is never owned; index selects the
    // entry in info->members, which value() reads.
    const model::EnumInfo* info;
    size_t index;
    uint16_t value() const { return info->members[index].value; }
};

// The macro is joined by string-literal concatenation onto every class doc below, so all classes
// share this usage paragraph.
#define VORNA_ENUM_USE                                                                                        \
    "\n\nMembers are class attributes (the SDK hands out these same objects). Calling the class with an int " \
    "gives an object equal to the member that the int's low bits select, or to the first member. Members "    \
    "compare with == to members and ints, are not ordered and not hashable; pass int_value (or int(member)) " \
    "where a function takes an integer."

// One entry per Python class. The "Name(value)\n--\n\n" head of doc is CPython's text-signature
// form, from which help() shows the constructor signature.
struct EnumClass {
    const model::EnumInfo& info;
    const char* qualified_name;
    const char* doc;
};

// In registration order; the module state keeps the types in this order.
const std::array<EnumClass, kEnumCount> kEnumClasses = {{
    {model::kConnectionState, "vorna_sdk.ConnectionState",
     "ConnectionState(value)\n--\n\nThe link state of a headset, as passed to the connection state callback." VORNA_ENUM_USE},
    {model::kMsgType, "vorna_sdk.MsgType", "MsgType(value)\n--\n\nThe message family of a frame." VORNA_ENUM_USE},
    {model::kImuSr, "vorna_sdk.ImuSr",
     "ImuSr(value)\n--\n\nIMU sampling rates; the value is the rate in Hz (set_imu_config's sample_rate)." VORNA_ENUM_USE},
    {model::kEegFt, "vorna_sdk.EegFt",
     "EegFt(value)\n--\n\nEEG filter bits (set_eeg_config's eeg_filter, EEGData.filter): 50 Hz notch, 60 Hz "
     "notch, 2-45 Hz band-pass." VORNA_ENUM_USE},
    {model::kWearDetectionMode, "vorna_sdk.WearDetectionMode",
     "WearDetectionMode(value)\n--\n\nWhat taking the headset off does (set_wear_detection's mode)." VORNA_ENUM_USE},
    {model::kAncMode, "vorna_sdk.AncMode",
     "AncMode(value)\n--\n\nActive noise cancelling mode (set_anc_setting's mode)." VORNA_ENUM_USE},
    {model::kAncLevel, "vorna_sdk.AncLevel",
     "AncLevel(value)\n--\n\nActive noise cancelling strength (set_anc_setting's level)." VORNA_ENUM_USE},
    {model::kVolumeKeyAction, "vorna_sdk.VolumeKeyAction",
     "VolumeKeyAction(value)\n--\n\nWhat a long press of a volume key does (set_volume_up_long_press, "
     "set_volume_down_long_press)." VORNA_ENUM_USE},
    {model::kKeyAction, "vorna_sdk.KeyAction",
     "KeyAction(value)\n--\n\nWhat a touch gesture does (the fields of KeyConfig)." VORNA_ENUM_USE},
}};

#undef VORNA_ENUM_USE

// Position of the class in kEnumClasses (and the module state), or kEnumCount.
size_t class_index(const model::EnumInfo& info) {
    // Matches by address, not by contents: only the EnumInfo objects named in kEnumClasses are
    // found, and an equal copy of one yields kEnumCount.
    for (size_t i = 0; i < kEnumCount; ++i)
        if (&kEnumClasses[i].info == &info) return i;
    return kEnumCount;
}

// The type argument identifies the enumeration: it is looked up among the types add_enum stored,
// and any type not stored there raises TypeError.
PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const auto* state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (state == nullptr) return nullptr;
    size_t i = 0;
    while (i < kEnumCount && state->enum_types[i] != type) ++i;
    if (i == kEnumCount) {
        PyErr_SetString(PyExc_TypeError, "not an SDK enumeration");
        return nullptr;
    }
    const model::EnumInfo& info = kEnumClasses[i].info;
    PyObject* slots[2] = {};
    Signature sig{info.class_name, {"value"}};
    if (!match_tuple_args(sig, args, kwargs, slots, SIZE_MAX)) return nullptr;
    PyObject* arg = slots[0];
    if (!PyLong_Check(arg)) {
        raise_argument_error("value", not_an_instance(arg, "int"));
        return nullptr;
    }
    int overflow = 0;
    // Ints beyond long long raise OverflowError instead of wrapping; any smaller value, negative
    // or too large, is handed to from_int, which picks the member.
    long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (overflow != 0) {
        raise_argument_error("value", {PyExc_OverflowError, kOutOfRange});
        return nullptr;
    }
    // -1 with no error set is an ordinary value and goes on to from_int.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // Builds a new object rather than returning the shared member, so `is` differs from the class
    // attribute while == still holds.
    return wrap_value(type, EnumValue{&info, info.from_int(v)});
}

PyObject* enum_repr(PyObject* self) {
    const auto& e = value_of<EnumValue>(self);
    // Uses class_name, not the qualified name, so the text reads "ClassName.MEMBER".
    return PyUnicode_FromFormat("%s.%s", e.info->class_name, e.info->members[e.index].name);
}

PyObject* enum_int(PyObject* self) { return to_py(uint32_t{value_of<EnumValue>(self).value()}); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    // For <, >, <= and >=, both sides returning NotImplemented makes Python raise TypeError, which
    // keeps members unordered.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    std::optional<uint16_t> rhs;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        rhs = value_of<EnumValue>(other).value();
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        // If the int overflows or comparable rejects it, NotImplemented lets Python fall back to
        // identity, so == gives False and != gives True.
        if (overflow == 0) rhs = value_of<EnumValue>(self).info->comparable(v);
        if (!rhs) Py_RETURN_NOTIMPLEMENTED;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // Example: a member with code 50 compared to the int 50 is equal whenever comparable maps 50
    // to 50, so == returns True and != returns False.
    const bool equal = value_of<EnumValue>(self).value() == *rhs;
    return to_py(op == Py_EQ ? equal : !equal);
}

PyObject* get_int_value(PyObject* self, void*) { return enum_int(self); }

PyGetSetDef g_getset[] = {
    {"int_value", get_int_value, nullptr, "The member's value as an int; the form integer arguments take.", nullptr},
    {},
};

// Makes the class and its shared members, and adds the class to the module.
bool add_enum(ModuleBuilder& module, size_t i) {
    const EnumClass& cls = kEnumClasses[i];
    ModuleState& state = state_of(module.module());
    // PyObject_HashNotImplemented makes hash() raise TypeError. Py_nb_int supports int(member) but
    // gives no __index__, so members cannot serve as sequence indices.
    PyTypeObject* type = make_value_type<EnumValue>(
        module.module(), {.name = cls.qualified_name,
                          .doc = cls.doc,
                          .getset = g_getset,
                          .repr = enum_repr,
                          .str = enum_repr,
                          .construct = enum_new,
                          .in_cycles = true,  // the members live in their own class
                          .more = {{Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
                                   {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                                   {Py_nb_int, reinterpret_cast<void*>(enum_int)}}});
    // add_type stores the type in state.enum_types[i], the slot enum_new scans to recognise its
    // class.
    if (!module.add_type(cls.info.class_name, state.enum_types[i], type)) return false;
    const auto count = static_cast<Py_ssize_t>(cls.info.members.size());
    // The tuple owns one reference to each member: PyTuple_SET_ITEM takes over wrap_value's new
    // reference, while SetAttrString adds the class attribute's own.
    state.enum_members[i] = PyTuple_New(count);
    if (state.enum_members[i] == nullptr) return false;
    for (Py_ssize_t m = 0; m < count; ++m) {
        PyObject* member = wrap_value(type, EnumValue{&cls.info, static_cast<size_t>(m)});
        if (member == nullptr) return false;
        PyTuple_SET_ITEM(state.enum_members[i], m, member);
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), cls.info.members[m].name, member) < 0)
            return false;
    }
    return true;
}

}  // namespace

// Stops at the first failure with a Python exception set; classes added before it stay in the
// module state.
bool add_enum_classes(ModuleBuilder& module) {
    for (size_t i = 0; i < kEnumCount; ++i)
        if (!add_enum(module, i)) return false;
    return true;
}

// Returns a new reference to the same object stored as the class attribute, so a value the SDK
// hands out is `is`-identical to the member. An unknown EnumInfo, an index past the member count,
// or a module state without the classes raises an internal error.
PyObject* enum_member(const model::EnumInfo& info, size_t index) {
    const size_t i = class_index(info);
    ModuleState* state = module_state();
    if (state == nullptr || i == kEnumCount || state->enum_members[i] == nullptr ||
        index >= static_cast<size_t>(PyTuple_GET_SIZE(state->enum_members[i]))) {
        raise_internal_error("enumeration not registered");
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(state->enum_members[i], static_cast<Py_ssize_t>(index)));
}

}  // namespace vorna::py

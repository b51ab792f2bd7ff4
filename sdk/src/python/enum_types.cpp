#include "python/enum_types.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace vorna::py {
namespace {

struct EnumObject {
    PyObject_HEAD
    const model::EnumInfo* info;
    size_t index;
};

struct EnumClass {
    PyTypeObject* type = nullptr;
    std::vector<PyObject*> members;  // shared, live until exit
    std::string qualified_name;
    std::string doc;
};

std::map<const model::EnumInfo*, EnumClass>& classes() {
    static auto* map = new std::map<const model::EnumInfo*, EnumClass>();
    return *map;
}

EnumObject* as_enum(PyObject* o) { return reinterpret_cast<EnumObject*>(o); }

uint16_t value_of(PyObject* o) { return as_enum(o)->info->members[as_enum(o)->index].value; }

PyObject* new_member(PyTypeObject* type, const model::EnumInfo* info, size_t index) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o == nullptr) return nullptr;
    as_enum(o)->info = info;
    as_enum(o)->index = index;
    return o;
}

const model::EnumInfo* info_of_type(PyTypeObject* type) {
    for (auto& [info, cls] : classes())
        if (cls.type == type) return info;
    return nullptr;
}

PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const model::EnumInfo* info = info_of_type(type);
    if (info == nullptr) {
        PyErr_SetString(PyExc_TypeError, "not an SDK enumeration");
        return nullptr;
    }
    PyObject* slots[2] = {};
    Signature sig{info->class_name, {"value"}};
    if (!match_tuple_args(sig, args, kwargs, slots, SIZE_MAX)) return nullptr;
    PyObject* arg = slots[0];
    if (!PyLong_Check(arg)) {
        raise_argument_error("value", not_an_instance(arg, "int"));
        return nullptr;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (overflow != 0) {
        raise_argument_error("value", {PyExc_OverflowError, kOutOfRange});
        return nullptr;
    }
    if (v == -1 && PyErr_Occurred()) return nullptr;
    return new_member(type, info, info->from_int(v));
}

void enum_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* enum_repr(PyObject* self) {
    auto* e = as_enum(self);
    return PyUnicode_FromFormat("%s.%s", e->info->class_name, e->info->members[e->index].name);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromUnsignedLong(value_of(self)); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    std::optional<uint16_t> rhs;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        rhs = value_of(other);
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow == 0) rhs = as_enum(self)->info->comparable(v);
        if (!rhs) Py_RETURN_NOTIMPLEMENTED;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = value_of(self) == *rhs;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* get_int_value(PyObject* self, void*) { return enum_int(self); }

PyGetSetDef g_getset[] = {
    {"int_value", get_int_value, nullptr, "The member's value as an integer", nullptr},
    {},
};

PyNumberMethods g_number = {};

bool add_enum(ModuleBuilder& module, const model::EnumInfo& info) {
    EnumClass& cls = classes()[&info];
    cls.qualified_name = fmt::format("vorna_sdk.{}", info.class_name);
    cls.doc = fmt::format("{}(value)\n--\n\n", info.class_name);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(enum_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(enum_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
        {Py_tp_str, reinterpret_cast<void*>(enum_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(enum_int)},
        {Py_tp_getset, g_getset},
        {Py_tp_doc, const_cast<char*>(cls.doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec spec = {cls.qualified_name.c_str(), sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, slots};
    cls.type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (cls.type == nullptr) return false;
    for (size_t i = 0; i < info.members.size(); ++i) {
        PyObject* member = new_member(cls.type, &info, i);
        if (member == nullptr) return false;
        cls.members.push_back(member);
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(cls.type), info.members[i].name, member) < 0)
            return false;
    }
    Py_INCREF(cls.type);  // the class lives until the process exits
    return module.add(info.class_name, reinterpret_cast<PyObject*>(cls.type));
}

}  // namespace

bool add_enum_classes(ModuleBuilder& module) {
    for (const model::EnumInfo* info : {&model::kConnectionState, &model::kMsgType, &model::kImuSr, &model::kEegFt,
                                        &model::kWearDetectionMode, &model::kAncMode, &model::kAncLevel,
                                        &model::kVolumeKeyAction, &model::kKeyAction})
        if (!add_enum(module, *info)) return false;
    return true;
}

PyObject* enum_member(const model::EnumInfo& info, size_t index) {
    auto it = classes().find(&info);
    if (it == classes().end() || index >= it->second.members.size()) {
        PyErr_SetString(PyExc_RuntimeError, "enumeration not registered");
        return nullptr;
    }
    PyObject* member = it->second.members[index];
    Py_INCREF(member);
    return member;
}

}  // namespace vorna::py

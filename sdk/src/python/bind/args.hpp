// Argument matching and conversion for the module's functions and methods.
//
//   std::string id; std::vector<uint8_t> data; bool with_response;
//   if (!parse_args(sig, args, nargs, kwnames, id, data, with_response)) return nullptr;
//
// Every parameter is required and may be passed by position or keyword; the
// C++ type of each output selects its conversion (str as std::string or, read
// in place, std::string_view, bool, u32, i32, bytes,
// list of str, std::optional<T> for "T or None", Ref for any object,
// CallableOrNone for a callback).
#pragma once

#include "python/bind/ref.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::py {

struct Signature {
    const char* name;  // function name, shown as "name()"
    std::initializer_list<const char*> params;
};

// A conversion failure: the exception type and its text (without the argument prefix).
struct ConversionError {
    PyObject* type = nullptr;
    std::string message;
};

inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Bytes read in place from a bytes object (immutable, and alive for the whole
// call), or copied from any other bytes-like sequence.
struct ByteView {
    std::span<const uint8_t> bytes;
    std::vector<uint8_t> copy;
};

// A callback argument: a callable, or None (left empty) to clear what it replaces.
struct CallableOrNone {
    Ref callable;
    explicit operator bool() const { return static_cast<bool>(callable); }
};

std::string type_name(PyObject* o);
ConversionError not_an_instance(PyObject* o, const char* expected);

bool convert(PyObject* o, std::string& out, ConversionError& err);
// The str's own UTF-8 text, valid while the str lives (the whole call, for an argument).
bool convert(PyObject* o, std::string_view& out, ConversionError& err);
bool convert(PyObject* o, bool& out, ConversionError& err);
bool convert(PyObject* o, uint32_t& out, ConversionError& err);
bool convert(PyObject* o, int32_t& out, ConversionError& err);
bool convert(PyObject* o, uint64_t& out, ConversionError& err);
bool convert(PyObject* o, double& out, ConversionError& err);
bool convert(PyObject* o, std::vector<uint8_t>& out, ConversionError& err);
bool convert(PyObject* o, ByteView& out, ConversionError& err);
bool convert(PyObject* o, std::vector<std::string>& out, ConversionError& err);
bool convert(PyObject* o, std::vector<float>& out, ConversionError& err);
bool convert(PyObject* o, Ref& out, ConversionError& err);
bool convert(PyObject* o, CallableOrNone& out, ConversionError& err);

template <class T>
bool convert(PyObject* o, std::optional<T>& out, ConversionError& err) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!convert(o, value, err)) return false;
    out = std::move(value);
    return true;
}

// Converts any sequence but a str (`str_refusal` is the error text for a
// str) element by element with `item`: bool(PyObject*, T&, ConversionError&).
template <class T, class Item>
bool convert_sequence(PyObject* o, std::vector<T>& out, ConversionError& err, const char* str_refusal, Item item) {
    if (PyUnicode_Check(o)) {
        err = {PyExc_TypeError, str_refusal};
        return false;
    }
    Ref fast = PySequence_Check(o) ? Ref::steal(PySequence_Fast(o, "")) : Ref();
    if (!fast) {
        PyErr_Clear();
        err = not_an_instance(o, "Sequence");
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        T value{};
        if (!item(PySequence_Fast_GET_ITEM(fast.get(), i), value, err)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

// Matches positional and keyword arguments (vectorcall layout) to the
// parameters; raises TypeError and returns false on a missing, surplus,
// unknown or duplicated argument. `slots` receives borrowed references;
// parameters at and after `first_optional` may be left null.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                size_t first_optional = SIZE_MAX);

// Raises "argument '<name>': <message>" with the error's type.
void raise_argument_error(const char* param, const ConversionError& err);

namespace detail {
template <class T>
bool convert_slot(const Signature& sig, size_t i, PyObject* o, T& out) {
    if (o == nullptr) return true;  // optional parameter left at its default
    ConversionError err;
    if (convert(o, out, err)) return true;
    raise_argument_error(*(sig.params.begin() + i), err);
    return false;
}

// Converts in parameter order; stops at the first failure.
template <class... Outs>
bool convert_all(const Signature& sig, [[maybe_unused]] PyObject* const* slots, Outs&... outs) {
    [[maybe_unused]] size_t i = 0;  // both unused when there is nothing to convert
    return ([&] {
        size_t k = i++;
        return convert_slot(sig, k, slots[k], outs);
    }() && ...);
}
}  // namespace detail

template <class... Outs>
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Outs&... outs) {
    // Every argument by position, the usual call: the arguments are the slots.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == sizeof...(Outs) && sig.params.size() == sizeof...(Outs))
        return detail::convert_all(sig, args, outs...);
    std::array<PyObject*, sizeof...(Outs) + 1> slots{};
    if (!match_args(sig, args, nargs, kwnames, slots.data())) return false;
    return detail::convert_all(sig, slots.data(), outs...);
}

// As parse_args, but parameters from `first_optional` on may be omitted (the
// outputs keep the values they hold, i.e. their defaults).
template <class... Outs>
bool parse_args_with_defaults(const Signature& sig, size_t first_optional, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, Outs&... outs) {
    std::array<PyObject*, sizeof...(Outs) + 1> slots{};
    if (!match_args(sig, args, nargs, kwnames, slots.data(), first_optional)) return false;
    return detail::convert_all(sig, slots.data(), outs...);
}

// For METH_VARARGS|METH_KEYWORDS entry points (type constructors): the same
// matching over a tuple and a dict.
bool match_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, size_t first_optional);

template <class... Outs>
bool parse_tuple_args(const Signature& sig, size_t first_optional, PyObject* args, PyObject* kwargs, Outs&... outs) {
    std::array<PyObject*, sizeof...(Outs) + 1> slots{};
    if (!match_tuple_args(sig, args, kwargs, slots.data(), first_optional)) return false;
    return detail::convert_all(sig, slots.data(), outs...);
}

}  // namespace vorna::py

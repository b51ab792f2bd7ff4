/*
 * Matches a call's arguments to a Signature's parameter names and converts each one to the C++
 * type the caller asks for. Both call layouts, the vectorcall array with a keyword-name tuple and
 * the tuple with a keyword dict, are reduced to the same arrays and go through match. match fills
 * one slot per parameter in declaration order or raises TypeError itself. The convert overloads
 * then read one slot each; they clear any Python error they cause and report through
 * ConversionError instead, so raise_argument_error can prefix the parameter name. The integer
 * conversions share index_to_long_long for reading and range checks.
 */
#include "python/bind/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace vorna::py {
namespace {

// Joins names the way the missing-argument message reads. ['a', 'b'] gives 'a' and 'b', three
// names give 'a', 'b', and 'c', and an empty list gives an empty string.
std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'  |  'a' and 'b'  |  'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// Shared matching over (positional array, keyword names, keyword values).
bool match(const Signature& sig, PyObject* const* pos, Py_ssize_t npos, PyObject* const* kwnames_items,
           PyObject* const* kwvalues, Py_ssize_t nkw, PyObject** slots, size_t first_optional) {
    const size_t nparams = sig.params.size();
    const auto params = sig.params.begin();
    // For f(a, b) called with three positionals, the text is "f() takes 2 positional arguments but
    // 3 were given".
    if (static_cast<size_t>(npos) > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", sig.name, nparams, npos,
                     npos == 1 ? "was" : "were");
        return false;
    }
    // Slots must arrive all null, as every caller zero-initialises its array. A slot filled here
    // is what the duplicate check below detects when the same parameter also comes by keyword.
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = pos[i];
    // The common call, every parameter by position: nothing to look up or miss.
    if (nkw == 0 && static_cast<size_t>(npos) == nparams) return true;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = kwnames_items[k];
        const char* key_utf8 = PyUnicode_AsUTF8(key);
        // PyUnicode_AsUTF8 has already set an exception, so it is passed on unchanged.
        if (key_utf8 == nullptr) return false;
        size_t index = nparams;
        for (size_t p = 0; p < nparams; ++p)
            if (std::string_view(params[p]) == key_utf8) index = p;
        if (index == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.name, key_utf8);
            return false;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, key_utf8);
            return false;
        }
        slots[index] = kwvalues[k];
    }
    std::vector<const char*> missing;
    // Only parameters before first_optional can be missing; the SIZE_MAX default makes every one
    // required. For f(a, b, c) called as f(1, c=3), the slots are [1, null, 3] and the text is
    // "f() missing 1 required positional argument: 'b'".
    for (size_t p = 0; p < nparams && p < first_optional; ++p)
        if (slots[p] == nullptr) missing.push_back(params[p]);
    if (!missing.empty()) {
        auto text = fmt::format("{}() missing {} required positional {}: {}", sig.name, missing.size(),
                                missing.size() == 1 ? "argument" : "arguments", quoted_list(missing));
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return false;
    }
    return true;
}

bool index_to_long_long(PyObject* o, long long& value, bool& overflow, ConversionError& err) {
    // PyNumber_Index accepts int and anything with __index__ but refuses float and str. Its error
    // is replaced by the TypeError text here.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        err = {PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(o))};
        return false;
    }
    int of = 0;
    value = PyLong_AsLongLongAndOverflow(index.get(), &of);
    // A -1 result is ambiguous because -1 is a valid value, so only a pending exception marks a
    // failure, which is then counted as overflow. Plain out-of-range values set of to 1 or -1
    // without raising.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        of = 1;
    }
    overflow = of != 0;
    // Returns true on overflow too, leaving the range decision to the caller.
    return true;
}

template <class T>
bool convert_integer(PyObject* o, T& out, ConversionError& err) {
    long long value = 0;
    bool overflow = false;
    if (!index_to_long_long(o, value, overflow, err)) return false;
    // T is at most 32 bits wide, so its whole range fits a long long.
    static_assert(sizeof(T) <= 4);
    // For uint32_t, -1 fails the minimum of 0 and 2**32 fails the maximum; both raise
    // OverflowError with the standard text.
    if (overflow || value < static_cast<long long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long long>(std::numeric_limits<T>::max())) {
        err = {PyExc_OverflowError, kOutOfRange};
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

}  // namespace

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

ConversionError not_an_instance(PyObject* o, const char* expected) {
    // Extension types carry a dotted name; show the bare one.
    std::string name = type_name(o);
    // A dotted name such as pkg.Thing is shown as Thing; names without a dot stay as they are.
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    return {PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'", name, expected)};
}

bool convert(PyObject* o, std::string_view& out, ConversionError& err) {
    if (!PyUnicode_Check(o)) {
        err = not_an_instance(o, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The returned UTF-8 text belongs to the str object and is not copied. A str holding a lone
    // surrogate cannot be encoded and fails here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        err = {PyExc_TypeError, "str contains characters that cannot be encoded as UTF-8"};
        return false;
    }
    out = std::string_view(utf8, static_cast<size_t>(size));
    return true;
}

bool convert(PyObject* o, std::string& out, ConversionError& err) {
    std::string_view text;
    if (!convert(o, text, err)) return false;
    out.assign(text);
    return true;
}

bool convert(PyObject* o, bool& out, ConversionError& err) {
    // Only True and False pass, so 0, 1 and None are refused as not a bool.
    if (!PyBool_Check(o)) {
        err = not_an_instance(o, "bool");
        return false;
    }
    out = o == Py_True;
    return true;
}

bool convert(PyObject* o, uint32_t& out, ConversionError& err) { return convert_integer(o, out, err); }
bool convert(PyObject* o, int32_t& out, ConversionError& err) { return convert_integer(o, out, err); }

bool convert(PyObject* o, uint64_t& out, ConversionError& err) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        err = {PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(o))};
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // 2**64 - 1 is a valid result equal to the error sentinel, so the pending exception decides.
    // Negative and too-large ints both end as OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        err = {PyExc_OverflowError, kOutOfRange};
        return false;
    }
    out = v;
    return true;
}

bool convert(PyObject* o, double& out, ConversionError& err) {
    double v = PyFloat_AsDouble(o);
    // PyFloat_AsDouble also takes ints and objects with __float__ or __index__. Since -1.0 is a
    // valid value, the pending exception decides failure.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        err = not_an_instance(o, "float");
        return false;
    }
    out = v;
    return true;
}

bool convert(PyObject* o, std::vector<uint8_t>& out, ConversionError& err) {
    // bytes and bytearray are copied whole. Any other sequence is checked item by item, so [1,
    // 256] fails at 256 with OverflowError.
    if (PyBytes_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    return convert_sequence(o, out, err, "a str cannot be read as a sequence of bytes",
                            [](PyObject* item, uint8_t& value, ConversionError& e) {
                                long long v = 0;
                                bool overflow = false;
                                if (!index_to_long_long(item, v, overflow, e)) return false;
                                if (overflow || v < 0 || v > 255) {
                                    e = {PyExc_OverflowError, kOutOfRange};
                                    return false;
                                }
                                value = static_cast<uint8_t>(v);
                                return true;
                            });
}

bool convert(PyObject* o, ByteView& out, ConversionError& err) {
    if (PyBytes_Check(o)) {
        // Only an immutable bytes object is viewed in place. bytearray and other sequences are
        // copied into out.copy, and the span then points into that copy.
        out.bytes = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
        return true;
    }
    if (!convert(o, out.copy, err)) return false;
    out.bytes = out.copy;
    return true;
}

bool convert(PyObject* o, std::vector<std::string>& out, ConversionError& err) {
    return convert_sequence(
        o, out, err, "a str cannot be read as a sequence of str",
        [](PyObject* item, std::string& value, ConversionError& e) { return convert(item, value, e); });
}

bool convert(PyObject* o, std::vector<float>& out, ConversionError& err) {
    // bytes is a sequence of ints and would otherwise pass item by item, so it is refused up
    // front.
    if (PyBytes_Check(o)) {
        err = not_an_instance(o, "Sequence");
        return false;
    }
    return convert_sequence(o, out, err, "a str cannot be read as a sequence of numbers",
                            [](PyObject* item, float& value, ConversionError& e) {
                                double v = 0;
                                if (!convert(item, v, e)) return false;
                                value = static_cast<float>(v);
                                return true;
                            });
}

bool convert(PyObject* o, Ref& out, ConversionError&) {
    // Any object passes, None included; this conversion cannot fail.
    out = Ref::borrow(o);
    return true;
}

bool convert(PyObject* o, CallableOrNone& out, ConversionError& err) {
    if (o == Py_None) {
        out.callable = Ref();
        return true;
    }
    // None is handled first, so it never reaches the callable test.
    if (!PyCallable_Check(o)) {
        err = {PyExc_TypeError, fmt::format("'{}' object is not callable", type_name(o))};
        return false;
    }
    out.callable = Ref::borrow(o);
    return true;
}

bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                size_t first_optional) {
    // PyVectorcall_NARGS strips the offset flag from nargs. Keyword values sit in args right after
    // the positionals, in kwnames order.
    Py_ssize_t npos = PyVectorcall_NARGS(nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* names = kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
    return match(sig, args, npos, names, args + npos, nkw, slots, first_optional);
}

bool match_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, size_t first_optional) {
    Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
    PyObject* const* pos = npos ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    std::vector<PyObject*> names, values;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t it = 0;
        // The dict is unpacked into parallel name and value arrays so match sees the same layout
        // as a vectorcall. With no keywords both stay empty and match never reads them.
        while (PyDict_Next(kwargs, &it, &key, &value)) {
            names.push_back(key);
            values.push_back(value);
        }
    }
    return match(sig, pos, npos, names.data(), values.data(), static_cast<Py_ssize_t>(names.size()), slots,
                 first_optional);
}

void raise_argument_error(const char* param, const ConversionError& err) {
    auto text = fmt::format("argument '{}': {}", param, err.message);
    // A ConversionError with no type is raised as TypeError. For example: "argument 'samples': a
    // str cannot be read as a sequence of samples".
    PyErr_SetString(err.type ? err.type : PyExc_TypeError, text.c_str());
}

}  // namespace vorna::py

/*
 * Defines the SampleArray Python value type: a flat vector of float or double samples with a row
 * count and an optional column count, exposed read-only through the sequence protocol, the buffer
 * protocol, shape and format getters, tolist() and a repr. make_sample_array_class must run first,
 * so that ModuleState::sample_array holds the type that make and both new_sample_array overloads
 * instantiate. Items are stored row-major, so row r of a two-dimensional array covers items
 * r*columns through r*columns+columns-1. Every Python-facing accessor reads items through item_at,
 * which widens floats to double before building Python floats.
 */
#include "python/sample_array.hpp"

#include "python/bind/buffer.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/value_type.hpp"
#include "python/module_state.hpp"

#include <fmt/format.h>

#include <variant>

namespace vorna::py {
namespace {

// The vector alternative sets the buffer format, 'f' for index 0 and 'd' for index 1. rows counts
// samples, not items, so a two-dimensional array holds rows*columns items.
struct SampleArray {
    std::variant<std::vector<float>, std::vector<double>> items;
    Py_ssize_t rows = 0;
    Py_ssize_t columns = 0;  // 0: one dimension
};

const char* format_of(const SampleArray& a) { return a.items.index() == 0 ? "f" : "d"; }

// Item i (of all rows' items, in order) as a Python float.
PyObject* item_at(const SampleArray& a, Py_ssize_t i) {
    // Widening to double keeps float32 items exact when they become Python floats.
    return std::visit([i](const auto& v) { return to_py(double(v[size_t(i)])); }, a.items);
}

// Row `r`: a float for a one-dimensional array, else a list of the row's items.
PyObject* row_at(const SampleArray& a, Py_ssize_t r) {
    if (a.columns == 0) return item_at(a, r);
    Ref row = Ref::steal(PyList_New(a.columns));
    if (!row) return nullptr;
    for (Py_ssize_t c = 0; c < a.columns; ++c) {
        // Row-major offset: with columns 3, row 2 reads items 6, 7 and 8. On a failed item the Ref
        // drops the partly filled list together with the items already set.
        PyObject* item = item_at(a, r * a.columns + c);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(row.get(), c, item);
    }
    return row.release();
}

// Length is rows, so len() and indexing walk samples rather than individual items.
Py_ssize_t array_length(PyObject* self) { return value_of<SampleArray>(self).rows; }

PyObject* array_item(PyObject* self, Py_ssize_t r) {
    const auto& a = value_of<SampleArray>(self);
    // CPython's sequence item slot adds len() to a negative index before calling, so a[-1] arrives
    // here as rows-1. This check catches what is still out of range.
    if (r < 0 || r >= a.rows) {
        PyErr_SetString(PyExc_IndexError, "SampleArray index out of range");
        return nullptr;
    }
    return row_at(a, r);
}

PyObject* array_tolist(PyObject* self, PyObject*) {
    const auto& a = value_of<SampleArray>(self);
    Ref list = Ref::steal(PyList_New(a.rows));
    if (!list) return nullptr;
    for (Py_ssize_t r = 0; r < a.rows; ++r) {
        PyObject* row = row_at(a, r);
        if (row == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), r, row);
    }
    return list.release();
}

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    const auto& a = value_of<SampleArray>(self);
    // std::visit hands export_array the concrete vector, so the exported item type always matches
    // what format_of reports.
    return std::visit([&](const auto& v) { return export_array(self, view, flags, v, a.rows, a.columns); }, a.items);
}

PyObject* array_shape(const SampleArray& a) {
    // A one-dimensional array reports a one-element tuple such as (5,), matching the shape the
    // buffer exports.
    return a.columns == 0 ? Py_BuildValue("(n)", a.rows) : Py_BuildValue("(nn)", a.rows, a.columns);
}

PyObject* array_repr(PyObject* self) {
    const auto& a = value_of<SampleArray>(self);
    const std::string shape =
        a.columns == 0 ? fmt::format("({},)", a.rows) : fmt::format("({}, {})", a.rows, a.columns);
    return to_py(fmt::format("SampleArray(shape={}, format='{}')", shape, format_of(a)));
}

PyGetSetDef g_array_getset[] = {
    getter<SampleArray, array_shape>("shape", "Tuple of the array's dimensions: (samples,) or (samples, columns)."),
    getter<SampleArray, [](const SampleArray& a) { return to_py(format_of(a)); }>(
        "format", "Item type as the struct module writes it: 'f' float32, 'd' float64."),
    {},
};

PyMethodDef g_array_methods[] = {
    {"tolist", array_tolist, METH_NOARGS,
     "tolist($self)\n--\n\nA new list of the items as floats; a two-dimensional array gives a list of rows."},
    {},
};

PyObject* make(SampleArray a) { return new_instance(&ModuleState::sample_array, std::move(a)); }

}  // namespace

bool make_sample_array_class(PyObject* module) {
    ModuleState& state = state_of(module);
    state.sample_array = make_value_type<SampleArray>(
        module, {.name = "vorna_sdk.SampleArray",
                 .doc = "A read-only array of a record's samples: numpy.asarray(a) and memoryview(a) read it "
                        "without a copy; len(a), a[i] and a.tolist() work without numpy.",
                 .getset = g_array_getset,
                 .methods = g_array_methods,
                 .repr = array_repr,
                 .more = {{Py_sq_length, reinterpret_cast<void*>(array_length)},
                          {Py_sq_item, reinterpret_cast<void*>(array_item)},
                          {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
                          {Py_bf_releasebuffer, reinterpret_cast<void*>(release_array)}}});
    return state.sample_array != nullptr;
}

PyObject* new_sample_array(std::vector<double> items) {
    const auto rows = static_cast<Py_ssize_t>(items.size());
    // A one-dimensional array has one row per item and columns 0.
    return make({std::move(items), rows, 0});
}

PyObject* new_sample_array(std::vector<float> items, Py_ssize_t columns) {
    // Integer division drops a trailing partial row. For example, 10 items with columns 3 give
    // rows 3, and the resize trims the vector to 9 items, so the stored length equals
    // rows*columns.
    const auto rows = static_cast<Py_ssize_t>(items.size()) / columns;
    items.resize(size_t(rows * columns));
    return make({std::move(items), rows, columns});
}

}  // namespace vorna::py

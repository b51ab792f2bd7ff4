// Read-only buffer exports of native arrays of one or two dimensions in C
// order, for the classes that numpy.asarray and memoryview read without a copy.
//
//   int eeg_getbuffer(PyObject* self, Py_buffer* view, int flags) {
//       const auto& d = value_of<EEGData>(self);
//       return export_array(self, view, flags, d.eeg_voltages.data(), rows, channels);
//   }
//   ... {Py_bf_getbuffer, eeg_getbuffer}, {Py_bf_releasebuffer, release_array} ...
#pragma once

#include "python/bind/ref.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorna::py {

// Fills `view` with an export of `rows` x `cols` items (cols 0: one dimension
// of `rows` items) at `data`, in the struct module's `format`. `data` must
// stay valid while `exporter` lives, or be held by `keep`, which the export
// owns until the buffer is released. Returns 0, or -1 with BufferError for a
// writable request.
int export_array(PyObject* exporter, Py_buffer* view, int flags, const void* data, const char* format,
                 Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t cols, std::shared_ptr<const void> keep = nullptr);

template <class T>
constexpr const char* buffer_format() {
    if constexpr (std::is_same_v<T, float>)
        return "f";
    else if constexpr (std::is_same_v<T, double>)
        return "d";
    else if constexpr (std::is_same_v<T, int32_t>)
        return "i";
    else
        static_assert(sizeof(T) == 0, "no buffer format for this type");
}

// `items` lives as long as the exporter (a field of an immutable value).
template <class T>
int export_array(PyObject* exporter, Py_buffer* view, int flags, const std::vector<T>& items, Py_ssize_t rows,
                 Py_ssize_t cols) {
    return export_array(exporter, view, flags, items.data(), buffer_format<T>(), sizeof(T), rows, cols);
}

// `items` are computed for this export and freed with it.
template <class T>
int export_array(PyObject* exporter, Py_buffer* view, int flags, std::vector<T>&& items, Py_ssize_t rows,
                 Py_ssize_t cols) {
    auto kept = std::make_shared<const std::vector<T>>(std::move(items));
    const T* data = kept->data();
    return export_array(exporter, view, flags, data, buffer_format<T>(), sizeof(T), rows, cols, std::move(kept));
}

// The Py_bf_releasebuffer slot of every exporting class.
void release_array(PyObject* exporter, Py_buffer* view);

}  // namespace vorna::py

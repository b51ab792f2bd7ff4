#include "python/bind/buffer.hpp"

#include <utility>

namespace vorna::py {
namespace {

// What an export owns until its buffer is released: its shape (Py_buffer
// points at it) and any data computed for it.
struct Export {
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
    std::shared_ptr<const void> keep;
};

// An empty array still needs an address that is not null.
constexpr double kNoItems = 0;

int refuse(Py_buffer* view, const char* why) {
    PyErr_SetString(PyExc_BufferError, why);
    view->obj = nullptr;
    return -1;
}

}  // namespace

int export_array(PyObject* exporter, Py_buffer* view, int flags, const void* data, const char* format,
                 Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t cols, std::shared_ptr<const void> keep) {
    const int ndim = cols > 0 ? 2 : 1;
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) return refuse(view, "the array is read-only");
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && ndim == 2 && rows > 1 && cols > 1)
        return refuse(view, "the array is in C order, not Fortran order");
    auto* ex = new Export{};
    ex->keep = std::move(keep);
    ex->shape[0] = rows;
    ex->shape[1] = cols;
    ex->strides[0] = ndim == 2 ? cols * itemsize : itemsize;
    ex->strides[1] = itemsize;

    view->obj = Py_NewRef(exporter);
    view->buf = const_cast<void*>(data != nullptr ? data : &kNoItems);
    view->len = rows * (ndim == 2 ? cols : 1) * itemsize;
    view->readonly = 1;
    view->itemsize = itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(format) : nullptr;
    // A request without a shape reads the items as one run of bytes.
    const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = shaped ? ndim : 1;
    view->shape = shaped ? ex->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? ex->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = ex;
    return 0;
}

void release_array(PyObject*, Py_buffer* view) { delete static_cast<Export*>(view->internal); }

}  // namespace vorna::py

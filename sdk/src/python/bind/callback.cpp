#include "python/bind/callback.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "utils/log.hpp"

namespace vorna::py {

PyCallback::~PyCallback() {
    Gil gil;
    if (gil)
        callable_.reset();
    else
        callable_.release();  // the interpreter is gone: leave the object to it
}

void PyCallback::call(const std::function<PyObject*()>& make_args) const {
    Gil gil;
    if (!gil) return;
    Ref args = Ref::steal(make_args());
    Ref result;
    if (args) result = Ref::steal(PyObject_Call(callable_.get(), args.get(), nullptr));
    if (!result) {
        std::string err = take_exception_text();
        LOG_ERROR(target_, "{}: {}", failure_, err);
    }
}

}  // namespace vorna::py

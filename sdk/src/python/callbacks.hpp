// Python callables in the SDK's callback slots.
#pragma once

#include "python/bind/ref.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace vorna::py {

// One Python callable as the slots hold it. Its last reference is dropped
// with the interpreter lock held, whatever thread releases the wrapper.
class PyCallback {
public:
    PyCallback(Ref callable, const char* name, std::string_view log_target)
        : callable_(std::move(callable)), name_(name), target_(log_target) {}
    ~PyCallback();
    PyCallback(const PyCallback&) = delete;
    PyCallback& operator=(const PyCallback&) = delete;

    // Takes the interpreter lock, builds the argument tuple with `make_args`
    // and calls; a failure is logged as "Error calling {name}: {err}" and swallowed.
    void call(const std::function<PyObject*()>& make_args) const;

private:
    Ref callable_;
    const char* name_;
    std::string_view target_;
};

}  // namespace vorna::py

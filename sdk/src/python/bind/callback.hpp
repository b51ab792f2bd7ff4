// A Python callable behind a native callback.
#pragma once

#include "python/bind/ref.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace vorna::py {

// Calls come from SDK threads (runtime workers, the BlueZ dispatch thread) or
// from a Python thread that feeds data; each takes the interpreter lock for
// its duration. The callable's last reference is dropped with the interpreter
// lock held, whatever thread releases the wrapper.
class PyCallback {
public:
    // A failing call is logged at error level under `log_target` as
    // "{failure}: {exception type}: {text}" and swallowed.
    PyCallback(Ref callable, std::string failure, std::string_view log_target)
        : callable_(std::move(callable)), failure_(std::move(failure)), target_(log_target) {}
    ~PyCallback();
    PyCallback(const PyCallback&) = delete;
    PyCallback& operator=(const PyCallback&) = delete;

    // Takes the interpreter lock, builds the argument tuple with `make_args`
    // and calls; nothing happens once the interpreter is exiting.
    void call(const std::function<PyObject*()>& make_args) const;

private:
    Ref callable_;
    std::string failure_;
    std::string_view target_;
};

}  // namespace vorna::py

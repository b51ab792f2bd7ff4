// A Python callable behind a native callback.
#pragma once

#include "python/bind/gil.hpp"
#include "python/bind/ref.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

    // Calls `n` times with two arguments and no tuple, under one hold of the
    // interpreter lock: `first()` once, then `second(i)` for call i, each a
    // new reference (null with an exception set skips the call and is logged
    // as a failure). A failing call does not stop the next; interpreter exit does.
    template <class First, class Second>
    void call_each(std::size_t n, First first, Second second) const {
        Gil gil;
        if (!gil) return;
        Ref a = Ref::steal(first());
        if (!a) {
            log_failure();
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 && !interpreter_alive()) return;
            call_with(a.get(), second(i));
        }
    }

    // The same for a caller that acts on a failure as well: returns the
    // exception as "{type}: {text}" (logged as above), or why no call was made.
    std::optional<std::string> try_call(const std::function<PyObject*()>& make_args) const;

private:
    // Calls with (a, b), `a` borrowed and `b` stolen; needs the interpreter lock.
    void call_with(PyObject* a, PyObject* b) const;
    // Logs the pending exception as a failed call.
    void log_failure() const;

    Ref callable_;
    std::string failure_;
    std::string_view target_;
};

// Parses a setter's one argument `callback`: false with TypeError set when it
// is neither callable nor None; otherwise `out` holds the wrapped callable, or
// stays empty for None (the setter then clears its slot). A failing call of
// the wrapper logs "Error calling <setter without set_>: ..." under `log_target`.
bool parse_callback(std::string_view log_target, const char* setter, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::shared_ptr<PyCallback>& out);

}  // namespace vorna::py

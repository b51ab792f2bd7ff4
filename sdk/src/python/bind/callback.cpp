/*
 * Wraps a Python callable for native callbacks. try_call takes the interpreter lock, builds the
 * argument tuple, calls the callable and logs any failure; call runs the same steps and drops the
 * result. call_with serves call_each's loop, which already holds the lock, and takes ownership of
 * its second argument. The destructor drops the callable under the lock, or leaks it to an
 * interpreter that is exiting. parse_callback turns a setter's argument into a wrapper whose
 * failure text is the setter's name without its "set_" prefix.
 */
#include "python/bind/callback.hpp"

#include "python/bind/args.hpp"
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

void PyCallback::call(const std::function<PyObject*()>& make_args) const { (void)try_call(make_args); }

void PyCallback::call_with(PyObject* a, PyObject* b) const {
    // Owning `b` before the null check releases it on every path, including a failed call.
    Ref held = Ref::steal(b);
    if (b != nullptr) {
        PyObject* argv[] = {a, b};
        if (Ref::steal(PyObject_Vectorcall(callable_.get(), argv, 2, nullptr))) return;
    }
    // Reached when `b` is null or the call raised; either way an exception is pending for
    // log_failure.
    log_failure();
}

void PyCallback::log_failure() const { LOG_ERROR(target_, "{}: {}", failure_, take_exception_text()); }

std::optional<std::string> PyCallback::try_call(const std::function<PyObject*()>& make_args) const {
    Gil gil;
    if (!gil) return "the Python interpreter is exiting";
    Ref args = Ref::steal(make_args());
    Ref result;
    // A null tuple skips the call, so the exception make_args set is the one that gets reported.
    if (args) result = Ref::steal(PyObject_Call(callable_.get(), args.get(), nullptr));
    if (result) return std::nullopt;
    std::string err = take_exception_text();
    LOG_ERROR(target_, "{}: {}", failure_, err);
    return err;
}

bool parse_callback(std::string_view log_target, const char* setter, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::shared_ptr<PyCallback>& out) {
    const Signature sig{setter, {"callback"}};
    CallableOrNone callable;
    if (!parse_args(sig, args, nargs, kwnames, callable)) return false;
    if (callable) {
        // Drops the first four characters: "set_status_callback" gives "Error calling
        // status_callback".
        const auto slot = std::string_view(setter).substr(std::string_view("set_").size());
        out = std::make_shared<PyCallback>(std::move(callable.callable), "Error calling " + std::string(slot),
                                           log_target);
    }
    return true;
}

}  // namespace vorna::py

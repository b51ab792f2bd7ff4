#include "python/bind/awaitable.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/module_state.hpp"
#include "utils/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <string>

namespace vorna::py {
namespace {

struct Bridge {
    Ref loop;
    Ref future;
    Ref context;
    Ref deliver;
    Ref on_done;
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;

    explicit Bridge(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

    // The last owner may be a worker thread: drop the references under the
    // interpreter lock, or leave them to a finalizing interpreter.
    ~Bridge() {
        if (!loop && !future && !context && !deliver && !on_done) return;
        Gil gil;
        if (gil) {
            drop();
        } else {
            loop.release();
            future.release();
            context.release();
            deliver.release();
            on_done.release();
        }
    }

    void drop() {
        loop.reset();
        future.reset();
        context.reset();
        deliver.reset();
        on_done.reset();
    }
};

// The bridge's method names, interned once (ModuleState::bridge_names).
enum BridgeName : Py_ssize_t {
    CALL_SOON_THREADSAFE,
    DONE,
    SET_RESULT,
    SET_EXCEPTION,
    REMOVE_DONE_CALLBACK,
    NAME_COUNT
};

PyObject* name(const ModuleState& s, BridgeName which) { return PyTuple_GET_ITEM(s.bridge_names, which); }

PyObject* call_method(PyObject* self, PyObject* method_name, PyObject* arg = nullptr) {
    PyObject* args[] = {self, arg};
    return PyObject_VectorcallMethod(method_name, args, (arg ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// _deliver(future, on_done, is_error, value): sets the future's result or
// exception unless it is already done (cancelled by the caller, for
// example). The cancellation watch goes first: a future that ends this way
// has nothing to cancel, and the loop is spared a callback.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    ModuleState* s = module_state();
    if (nargs != 4 || s == nullptr) Py_RETURN_NONE;
    PyObject* future = args[0];
    Ref done = Ref::steal(call_method(future, name(*s, DONE)));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    if (!Ref::steal(call_method(future, name(*s, REMOVE_DONE_CALLBACK), args[1]))) return nullptr;
    return call_method(future, name(*s, PyObject_IsTrue(args[2]) ? SET_EXCEPTION : SET_RESULT), args[3]);
}

// Done-callback of the future: a cancelled future cancels the operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        auto* weak = static_cast<std::weak_ptr<Bridge>*>(PyCapsule_GetPointer(capsule, "vorna.bridge"));
        if (auto bridge = weak ? weak->lock() : nullptr) {
            // The signal belongs to the operation's strand.
            asio::post(bridge->strand, [bridge] { bridge->cancel.emit(asio::cancellation_type::all); });
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef g_deliver_def = {"_deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deliver)),
                             METH_FASTCALL, nullptr};
PyMethodDef g_done_def = {"_on_done", on_future_done, METH_O, nullptr};

// The handles in the module state, made on the first awaitable call.
ModuleState* bridge_handles() {
    ModuleState* s = module_state();
    if (s == nullptr) {
        raise_internal_error("the vorna_sdk module has been torn down");
        return nullptr;
    }
    if (!s->asyncio && !(s->asyncio = PyImport_ImportModule("asyncio"))) return nullptr;
    if (!s->contextvars && !(s->contextvars = PyImport_ImportModule("contextvars"))) return nullptr;
    if (!s->deliver && !(s->deliver = PyCFunction_New(&g_deliver_def, nullptr))) return nullptr;
    if (!s->bridge_names) {
        Ref names = Ref::steal(PyTuple_New(NAME_COUNT));
        if (!names) return nullptr;
        const char* texts[NAME_COUNT] = {"call_soon_threadsafe", "done", "set_result", "set_exception",
                                         "remove_done_callback"};
        for (Py_ssize_t i = 0; i < NAME_COUNT; ++i) {
            PyObject* text = PyUnicode_InternFromString(texts[i]);
            if (!text) return nullptr;
            PyTuple_SET_ITEM(names.get(), i, text);
        }
        s->bridge_names = names.release();
    }
    if (!s->context_kwnames && !(s->context_kwnames = Py_BuildValue("(s)", "context"))) return nullptr;
    return s;
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs on a worker thread once the operation has ended.
void complete(const std::shared_ptr<Bridge>& bridge, std::exception_ptr error, Converter convert) {
    Gil gil;
    if (!gil) return;
    ErrorStash stash;
    Ref value;
    bool is_error = false;
    if (error) {
        is_error = true;
        raise_internal_error(describe(error));
    } else if (convert) {
        value = Ref::steal(convert());
        is_error = !value;
    } else {
        value = Ref::borrow(Py_None);
    }
    if (is_error) {
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (exc && tb) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        value = Ref::steal(exc);
        if (!value) value = Ref::borrow(Py_None);
    }
    // The future may be done already; a closed loop is ignored quietly.
    // loop.call_soon_threadsafe(_deliver, future, on_done, is_error, value, context=context)
    if (ModuleState* s = module_state()) {
        PyObject* args[] = {bridge->loop.get(),    bridge->deliver.get(),         bridge->future.get(),
                            bridge->on_done.get(), is_error ? Py_True : Py_False, value.get(),
                            bridge->context.get()};
        Ref::steal(PyObject_VectorcallMethod(name(*s, CALL_SOON_THREADSAFE), args, 6, s->context_kwnames));
    }
    PyErr_Clear();
    // Break the future <-> bridge references while we hold the lock.
    bridge->drop();
}

}  // namespace

PyObject* make_awaitable(asio::awaitable<Converter> operation) {
    ModuleState* handles = bridge_handles();
    if (handles == nullptr) return nullptr;
    Ref loop = Ref::steal(PyObject_CallMethod(handles->asyncio, "get_running_loop", nullptr));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    Ref context = Ref::steal(PyObject_CallMethod(handles->contextvars, "copy_context", nullptr));
    if (!context) return nullptr;

    auto bridge = std::make_shared<Bridge>(asio::make_strand(rt::context()));
    bridge->loop = loop;
    bridge->future = future;
    bridge->context = context;
    bridge->deliver = Ref::borrow(handles->deliver);

    auto* weak = new std::weak_ptr<Bridge>(bridge);
    Ref capsule = Ref::steal(PyCapsule_New(weak, "vorna.bridge", [](PyObject* c) {
        delete static_cast<std::weak_ptr<Bridge>*>(PyCapsule_GetPointer(c, "vorna.bridge"));
    }));
    if (!capsule) {
        delete weak;
        return nullptr;
    }
    Ref on_done = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
    if (!on_done) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
    if (!added) return nullptr;
    bridge->on_done = on_done;

    asio::co_spawn(
        bridge->strand, std::move(operation),
        asio::bind_cancellation_slot(bridge->cancel.slot(), [bridge](std::exception_ptr error, Converter convert) {
            complete(bridge, error, std::move(convert));
        }));
    return future.release();
}

Converter none_result() {
    return [] { Py_RETURN_NONE; };
}

}  // namespace vorna::py

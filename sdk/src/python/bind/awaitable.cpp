#include "python/bind/awaitable.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/loop_completions.hpp"
#include "python/module_state.hpp"
#include "utils/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <utility>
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
    // The loop's own completion queue; without one, call_soon_threadsafe.
    std::shared_ptr<LoopCompletions> completions;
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
    GET_RUNNING_LOOP,
    CREATE_FUTURE,
    ADD_DONE_CALLBACK,
    CANCELLED,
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
    ModuleState* s = module_state();
    if (s == nullptr) Py_RETURN_NONE;
    Ref cancelled = Ref::steal(call_method(future, name(*s, CANCELLED)));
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
    if (!s->deliver && !(s->deliver = PyCFunction_New(&g_deliver_def, nullptr))) return nullptr;
    if (!s->bridge_names) {
        Ref names = Ref::steal(PyTuple_New(NAME_COUNT));
        if (!names) return nullptr;
        const char* texts[NAME_COUNT] = {
            "call_soon_threadsafe", "done",          "set_result",        "set_exception", "remove_done_callback",
            "get_running_loop",     "create_future", "add_done_callback", "cancelled"};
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

// With the interpreter lock: the operation's value, or the exception it
// ended with (then true). Leaves no error set.
std::pair<Ref, bool> outcome(std::exception_ptr error, Converter& convert) {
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
    return {std::move(value), is_error};
}

// On the loop's thread: settles the future at once.
void settle(Bridge& bridge, std::exception_ptr error, Converter& convert) {
    ErrorStash stash;
    auto [value, is_error] = outcome(error, convert);
    PyObject* args[] = {bridge.future.get(), bridge.on_done.get(), is_error ? Py_True : Py_False, value.get()};
    if (bridge.future) Ref::steal(deliver(nullptr, args, 4));
    PyErr_Clear();
    bridge.drop();
}

// Runs on a worker thread once the operation has ended.
void complete(const std::shared_ptr<Bridge>& bridge, std::exception_ptr error, Converter convert) {
    // Taken out of the bridge, which the queued step holds: no cycle when the loop never runs again.
    if (auto completions = std::move(bridge->completions)) {
        completions->push([bridge, error, convert = std::move(convert)]() mutable { settle(*bridge, error, convert); });
        return;
    }
    Gil gil;
    if (!gil) return;
    ErrorStash stash;
    auto [value, is_error] = outcome(error, convert);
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

// Runs the operation and hands its outcome to Python from the thread it
// ended on: for an answer taken within the write, the worker the operation
// started on, with no further post between the answer and the loop.
asio::awaitable<void> run_and_complete(std::shared_ptr<Bridge> bridge, asio::awaitable<Converter> operation) {
    std::exception_ptr error;
    Converter convert;
    try {
        convert = co_await std::move(operation);
    } catch (...) {
        error = std::current_exception();
    }
    complete(bridge, error, std::move(convert));
}

// The executor of the spawn's own completion, which has nothing left to do:
// co_spawn posts the completion of a task that never suspended, and that post
// would wake a second worker for every command answered at once. Running the
// empty handler in place instead blocks nothing.
struct InPlace {
    asio::execution_context* context;

    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }
    InPlace require(asio::execution::blocking_t::never_t) const { return *this; }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.always;
    }
    bool operator==(const InPlace& other) const noexcept { return context == other.context; }
    bool operator!=(const InPlace& other) const noexcept { return context != other.context; }
};

}  // namespace

PyObject* make_awaitable(asio::awaitable<Converter> operation) {
    ModuleState* handles = bridge_handles();
    if (handles == nullptr) return nullptr;
    Ref loop = Ref::steal(call_method(handles->asyncio, name(*handles, GET_RUNNING_LOOP)));
    if (!loop) return nullptr;
    Ref future = Ref::steal(call_method(loop.get(), name(*handles, CREATE_FUTURE)));
    if (!future) return nullptr;
    auto bridge = std::make_shared<Bridge>(asio::make_strand(rt::context()));
    bridge->future = future;
    bridge->completions = loop_completions(loop.get());
    if (!bridge->completions) {
        bridge->context = Ref::steal(PyContext_CopyCurrent());
        if (!bridge->context) return nullptr;
        bridge->loop = loop;
        bridge->deliver = Ref::borrow(handles->deliver);
    }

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
    if (!Ref::steal(call_method(future.get(), name(*handles, ADD_DONE_CALLBACK), on_done.get()))) return nullptr;
    bridge->on_done = on_done;

    // The task is spawned from within the strand: its start then runs in
    // place on the worker that takes this one post, and this thread hands
    // over no more than the post.
    asio::post(bridge->strand, [bridge, operation = std::move(operation)]() mutable {
        auto slot = bridge->cancel.slot();
        asio::co_spawn(bridge->strand, run_and_complete(bridge, std::move(operation)),
                       asio::bind_cancellation_slot(
                           slot, asio::bind_executor(InPlace{&rt::context()}, [](const std::exception_ptr&) {})));
    });
    return future.release();
}

Converter none_result() {
    return [] { Py_RETURN_NONE; };
}

}  // namespace vorna::py

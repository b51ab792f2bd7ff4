#include "python/bind/loop_completions.hpp"

#include "python/bind/gil.hpp"
#include "python/module_state.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vorna::py {
namespace {

constexpr const char* kCapsuleName = "vorna.loop_completions";

using Held = std::shared_ptr<LoopCompletions>;

Held* held_by(PyObject* capsule) { return static_cast<Held*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

// The loop's reader callback; its self is the capsule.
PyObject* run_completions(PyObject* capsule, PyObject*) {
    if (Held* held = held_by(capsule)) (*held)->run_queued();
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef g_run_def = {"_run_completions", run_completions, METH_NOARGS, nullptr};

// The object a weak reference points to, borrowed; null once it is gone.
PyObject* referent(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(weak, &object) <= 0) return nullptr;
    Py_DECREF(object);  // the caller holds a reference of its own to compare against
    return object;
#else
    PyObject* object = PyWeakref_GetObject(weak);
    return object == Py_None ? nullptr : object;
#endif
}

// New completions watched by `loop`, as a capsule; null with an error set.
Ref watched_by(PyObject* loop) {
    auto completions = std::make_shared<LoopCompletions>();
    if (!completions->valid()) {
        PyErr_SetFromErrno(PyExc_OSError);
        return {};
    }
    auto* held = new Held(completions);
    Ref capsule = Ref::steal(PyCapsule_New(held, kCapsuleName, [](PyObject* c) { delete held_by(c); }));
    if (!capsule) {
        delete held;
        return {};
    }
    Ref callback = Ref::steal(PyCFunction_New(&g_run_def, capsule.get()));
    Ref fd = Ref::steal(PyLong_FromLong(completions->fd()));
    if (!callback || !fd) return {};
    if (!Ref::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), callback.get()))) return {};
    return capsule;
}

// The capsule of `loop`'s completions, made on first use, or None for a loop
// that cannot watch a descriptor (remembered, so it is asked once); null with
// an error set.
Ref capsule_of(ModuleState& s, PyObject* loop) {
    if (!s.loop_completions) {
        Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
        if (!weakref) return {};
        s.loop_completions = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
        if (!s.loop_completions) return {};
    }
    Ref capsule = Ref::steal(PyObject_GetItem(s.loop_completions, loop));
    if (capsule || !PyErr_ExceptionMatches(PyExc_KeyError)) return capsule;
    PyErr_Clear();
    capsule = watched_by(loop);
    if (!capsule) {
        PyErr_Clear();
        capsule = Ref::borrow(Py_None);
    }
    if (PyObject_SetItem(s.loop_completions, loop, capsule.get()) < 0) return {};
    return capsule;
}

std::shared_ptr<LoopCompletions> held_in(PyObject* capsule) {
    Held* held = capsule == Py_None ? nullptr : held_by(capsule);
    return held ? *held : nullptr;
}

}  // namespace

LoopCompletions::LoopCompletions() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LoopCompletions::~LoopCompletions() {
    if (fd_ >= 0) close(fd_);
}

void LoopCompletions::push(Step step) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = steps_.empty();
        steps_.push_back(std::move(step));
    }
    if (!wake) return;
    const uint64_t one = 1;
    // Fails only when the counter would overflow, and one pending wake-up suffices.
    [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
}

void LoopCompletions::run_queued() {
    // Cleared before the queue is taken: a step queued after the take wakes the loop again.
    uint64_t count = 0;
    [[maybe_unused]] auto read_bytes = read(fd_, &count, sizeof count);
    std::vector<Step> steps;
    {
        std::lock_guard lock(mutex_);
        steps.swap(steps_);
    }
    // What SDK threads logged before they queued these steps goes out before
    // the results (after the take: a step queued meanwhile has its lines queued too).
    run_lock_taken_hook();
    for (auto& step : steps) step();
}

std::shared_ptr<LoopCompletions> loop_completions(PyObject* loop) {
    ModuleState* s = module_state();
    if (s == nullptr) return nullptr;
    // The loop of the last call, in one comparison: almost every call.
    if (s->last_loop && referent(s->last_loop) == loop) return held_in(s->last_completions);
    Ref capsule = capsule_of(*s, loop);
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    if (Ref weak = Ref::steal(PyWeakref_NewRef(loop, nullptr))) {
        Py_XSETREF(s->last_loop, weak.release());
        Py_XSETREF(s->last_completions, Ref::borrow(capsule.get()).release());
    }
    PyErr_Clear();
    return held_in(capsule.get());
}

}  // namespace vorna::py

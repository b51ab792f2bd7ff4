#include "python/bind/gil.hpp"

#include "utils/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vorna::py {
namespace {

// What the exit hook and the guards share. Leaked: threads parked at exit
// still wait when static destructors run.
struct ExitState {
    std::mutex mutex;
    std::condition_variable last_guard_left;
    std::atomic<bool> alive{true};                  // written under the mutex; read without it between calls
    int active = 0;                                 // Gil guards that hold or wait for the lock
    std::optional<std::thread::id> exiting_thread;  // the thread that ran the exit hook
};

std::atomic<LockTakenHook> g_lock_taken_hook{nullptr};

ExitState& exit_state() {
    static auto* state = new ExitState;
    return *state;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Finalization has begun on another thread: re-taking the lock would end
// this thread (or, from 3.14 on, block it forever).
bool must_not_reenter() {
    if (!finalizing()) return false;
    ExitState& s = exit_state();
    std::lock_guard lock(s.mutex);
    return s.exiting_thread && *s.exiting_thread != std::this_thread::get_id();
}

[[noreturn]] void park_forever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

}  // namespace

bool interpreter_alive() { return exit_state().alive.load(std::memory_order_acquire) && !finalizing(); }

void set_lock_taken_hook(LockTakenHook hook) { g_lock_taken_hook.store(hook, std::memory_order_release); }

void run_lock_taken_hook() {
    if (auto hook = g_lock_taken_hook.load(std::memory_order_acquire)) hook();
}

void mark_interpreter_exiting() {
    run_lock_taken_hook();
    ExitState& s = exit_state();
    {
        std::lock_guard lock(s.mutex);
        s.alive.store(false, std::memory_order_release);
        s.exiting_thread = std::this_thread::get_id();
    }
    // Let SDK threads that are inside Python (or waiting to enter) finish
    // before finalization starts: CPython ends a thread that asks for the
    // lock while it finalizes.
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(s.mutex);
        s.last_guard_left.wait_for(lock, std::chrono::seconds(2), [&] { return s.active == 0; });
    }
    Py_END_ALLOW_THREADS
}

Gil::Gil() {
    ExitState& s = exit_state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.alive || finalizing()) return;
        ++s.active;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
    if (rt::on_worker()) keep_thread_state();
    run_lock_taken_hook();
}

void keep_thread_state() {
    // The extra reference is never given back; finalization frees the state
    // with the interpreter.
    thread_local bool kept = false;
    if (kept) return;
    PyGILState_Ensure();
    kept = true;
}

Gil::~Gil() {
    if (!held_) return;
    // A thread that CPython ends during finalization unwinds through here
    // without holding the lock: nothing to release then.
    if (PyGILState_Check()) PyGILState_Release(state_);
    ExitState& s = exit_state();
    std::lock_guard lock(s.mutex);
    if (--s.active == 0) s.last_guard_left.notify_all();
}

AllowThreads::~AllowThreads() noexcept(false) {
    if (must_not_reenter()) park_forever();
    PyEval_RestoreThread(save_);
    run_lock_taken_hook();
}

}  // namespace vorna::py

#include "python/bind/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace vorna::py {
namespace {
std::atomic<bool> g_alive{true};
std::atomic<int> g_active{0};  // Gil guards that hold or wait for the lock

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

bool interpreter_alive() { return g_alive.load(std::memory_order_acquire) && !finalizing(); }

void mark_interpreter_exiting() {
    g_alive.store(false, std::memory_order_release);
    // Let SDK threads that are inside Python (or waiting to enter) finish
    // before finalization starts: CPython ends a thread that asks for the
    // lock while it finalizes.
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_active.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
}

Gil::Gil() {
    if (!interpreter_alive()) return;
    g_active.fetch_add(1, std::memory_order_acq_rel);
    if (!interpreter_alive()) {
        g_active.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
}

Gil::~Gil() {
    if (!held_) return;
    // A thread that CPython ends during finalization unwinds through here
    // without holding the lock: nothing to release then.
    if (PyGILState_Check()) PyGILState_Release(state_);
    g_active.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace vorna::py

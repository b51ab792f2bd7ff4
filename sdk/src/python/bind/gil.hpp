// The interpreter lock from SDK threads.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorna::py {

// False once the interpreter has started to shut down (set by an atexit hook);
// from then on no SDK thread calls into Python. Takes no lock: a thread that
// holds the interpreter lock through a run of calls asks before each.
bool interpreter_alive();
void mark_interpreter_exiting();

// Runs on a thread each time it takes the interpreter lock through Gil, and on
// the exiting thread before SDK threads stop calling into Python: work queued
// for Python while nobody held the lock (log records) goes out before anything
// the thread does next in Python. Set once, at module initialisation.
using LockTakenHook = void (*)();
void set_lock_taken_hook(LockTakenHook hook);
// Runs the hook; for code that Python calls to hand over what SDK threads
// finished (a loop's reader callback), where the lock was not taken through Gil.
void run_lock_taken_hook();

// Takes the interpreter lock on any thread (whether or not it holds it
// already) unless the interpreter is exiting; check with operator bool.
class Gil {
public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

// Keeps the calling thread's Python thread state until the process exits; the
// thread holds the interpreter lock. For an SDK thread that calls into Python
// again and again (runtime workers do this in Gil): otherwise every release
// would free the state and the next Gil build it again (an allocation, a
// mapping for its frame stack and a lock on the interpreter's thread list).
void keep_thread_state();

// Releases the interpreter lock for the scope (the thread must hold it).
//
// Once the interpreter finalizes, re-taking the lock ends any other thread:
// CPython up to 3.13 calls pthread_exit, whose forced unwinding leaves through
// this destructor (hence noexcept(false)) and every frame up to the thread's
// start; 3.14 blocks the thread forever. That unwinding is what ends threads
// already waiting for the lock when finalization begins; a thread that comes
// back later parks here instead (the process is exiting anyway). So keep the
// functions that use this guard free of noexcept and catch(...), and hold no
// Python reference across it: unwinding would drop it without the lock.
class AllowThreads {
public:
    AllowThreads() : save_(PyEval_SaveThread()) {}
    ~AllowThreads() noexcept(false);
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* save_;
};

// Keeps a pending Python exception aside while unrelated Python calls run.
class ErrorStash {
public:
    ErrorStash() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorStash() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, tb_);
    }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
    PyObject *type_, *value_, *tb_;
};

}  // namespace vorna::py

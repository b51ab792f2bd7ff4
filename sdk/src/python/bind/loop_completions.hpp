// Hands finished operations to an asyncio event loop without the interpreter
// lock: an SDK thread queues the operation's last step and wakes the loop
// through an eventfd that the loop watches (loop.add_reader); the loop then
// runs every queued step on its own thread, where it holds the lock anyway.
// Compared with loop.call_soon_threadsafe from the SDK thread, the SDK thread
// never waits for the lock, and no Python code runs on it.
#pragma once

#include "python/bind/ref.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vorna::py {

class LoopCompletions {
public:
    // Runs on the loop's thread with the interpreter lock held; must not throw.
    using Step = std::function<void()>;

    // A new eventfd; check with valid().
    LoopCompletions();
    ~LoopCompletions();
    LoopCompletions(const LoopCompletions&) = delete;
    LoopCompletions& operator=(const LoopCompletions&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Any thread, without the interpreter lock. The loop is woken only when
    // the queue was empty: one wake-up covers every step queued before it
    // runs. A loop that never runs again keeps its steps until it is freed.
    void push(Step step);

    // On the loop's thread with the interpreter lock: clears the wake-up,
    // then runs every step queued so far, in order.
    void run_queued();

private:
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<Step> steps_;
};

// Needs the interpreter lock. The completions of `loop`, made and watched by
// the loop on first use; null, with no error set, for a loop that cannot
// watch a file descriptor (the caller then uses call_soon_threadsafe).
std::shared_ptr<LoopCompletions> loop_completions(PyObject* loop);

}  // namespace vorna::py

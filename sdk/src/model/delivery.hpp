// Delivery of callbacks off the SDK's own threads. Each lane (one per device,
// "" for adapter-wide events) is a queue drained in order by a thread of its
// own, so that a slow callback holds back only its own device and never a
// runtime worker, a timer or the BlueZ dispatch thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorna::delivery {

using Task = std::function<void()>;

// Runs one drained batch; the Python layer takes the interpreter lock once
// around it. A guard that does not call `run` drops the batch (the tasks are
// destroyed unrun). The default calls `run`.
using BatchGuard = std::function<void(const std::function<void()>& run)>;
void set_batch_guard(BatchGuard guard);

class Lane {
public:
    // Beyond this many queued tasks the device's listener waits before it
    // handles its next message (see wait_for_room).
    static constexpr std::size_t CAPACITY = 1024;

    explicit Lane(std::string key);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues a task; never blocks and never drops. Starts the lane's thread on first use.
    void post(Task task);
    // Suspends (without blocking the thread) until fewer than CAPACITY tasks are queued.
    asio::awaitable<void> wait_for_room();
    std::size_t queued() const;
    uint64_t delivered() const;
    // The key the lane was made for; lives as long as the lane (the process).
    const std::string& key() const;

    struct State;  // the queue, shared with the lane's thread

private:
    std::shared_ptr<State> state_;
};

// Whether the calling thread is a lane's (running a callback): it must not
// wait for its own lane to drain.
bool on_lane_thread();

// The lane of `key`, created on first use; lanes live until the process exits.
Lane& lane(const std::string& key);
// The lane if one was created (nothing was ever posted for a key without one).
Lane* find_lane(const std::string& key);

}  // namespace vorna::delivery

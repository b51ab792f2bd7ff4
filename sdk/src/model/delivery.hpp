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
#include <vector>

namespace vorna::delivery {

using Task = std::function<void()>;

// Runs one drained batch; the Python layer takes the interpreter lock once
// around it. A guard that does not call `run` drops the batch (the tasks are
// destroyed unrun). The default calls `run`.
using BatchGuard = std::function<void(const std::function<void()>& run)>;
void set_batch_guard(BatchGuard guard);

class Lane;

// Tasks held back so that a run of them reaches its lane in one go (one lock,
// one wake-up) rather than one by one. While a Scope is open on a thread,
// Lane::post from that thread adds to the staging instead of the lane; the
// owner flushes before it waits for anything, so nothing stays held back.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { flush(); }

    // Queues what is held on its lane and lets go of what `kept` holds.
    void flush();
    // The records held (a task may carry several, see last_run).
    std::size_t size() const { return records_; }

    // A task that delivers a run of records: the task staged last when it is
    // for the lane of `key` and holds a `Run`, to which the caller may add a
    // record (and count it with add_record()); else null. A batch's records
    // join their run without a lane look-up each.
    template <class Run>
    Run* last_run(const std::string& key);
    void add_record() { ++records_; }

    // The object that `read()` (a shared pointer) gives for `key` at
    // `version`, read once a version and kept until the next flush: a
    // listener batch reads each callback slot once rather than per record.
    template <class T, class Read>
    const T* kept(const void* key, uint64_t version, Read read) {
        for (auto& k : kept_) {
            if (k.key != key) continue;
            if (k.version != version) {
                k.owner = read();
                k.version = version;
            }
            return static_cast<const T*>(k.owner.get());
        }
        std::shared_ptr<const T> fresh = read();
        const T* value = fresh.get();
        kept_.push_back({key, version, std::move(fresh)});
        return value;
    }

    class Scope {
    public:
        explicit Scope(Staging& staging);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Staging* previous_;
    };

private:
    friend class Lane;
    Lane* lane_ = nullptr;     // the lane of the tasks held
    std::vector<Task> tasks_;  // keeps its storage from one flush to the next
    std::size_t records_ = 0;
    struct Kept {
        const void* key;
        uint64_t version;
        std::shared_ptr<const void> owner;
    };
    std::vector<Kept> kept_;
};

// The calling thread's open staging, if any.
Staging* current_staging();

class Lane {
public:
    // Beyond this many queued records the device's listener waits before it
    // handles its next message (see wait_for_room). A task counts as one
    // record unless it carries more (see Staging::last_run).
    static constexpr std::size_t CAPACITY = 1024;

    explicit Lane(std::string key);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues a task (or stages it, see Staging); never blocks and never
    // drops. Starts the lane's thread on first use.
    void post(Task task);
    // Queues all of `tasks` in order, counted as `records`, and leaves it empty.
    void post_all(std::vector<Task>& tasks, std::size_t records);

    // Suspends (without blocking the thread) until fewer than CAPACITY records are queued.
    asio::awaitable<void> wait_for_room();
    // Records queued and not yet taken by the lane's thread; read without a lock.
    std::size_t queued() const;
    // Records delivered (run or dropped at exit) so far.
    uint64_t delivered() const;
    // The key the lane was made for; lives as long as the lane (the process).
    const std::string& key() const;

    struct State;  // the queue, shared with the lane's thread

private:
    std::shared_ptr<State> state_;
};

template <class Run>
Run* Staging::last_run(const std::string& key) {
    if (lane_ == nullptr || tasks_.empty() || lane_->key() != key) return nullptr;
    return tasks_.back().template target<Run>();
}

// Whether the calling thread is a lane's (running a callback): it must not
// wait for its own lane to drain.
bool on_lane_thread();

// The lane of `key`, created on first use; lanes live until the process exits.
Lane& lane(const std::string& key);
// The lane if one was created (nothing was ever posted for a key without one).
Lane* find_lane(const std::string& key);

}  // namespace vorna::delivery

#include "model/delivery.hpp"

#include "utils/log.hpp"
#include "utils/runtime.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorna::delivery {
namespace {

constexpr const char* TARGET = "vorna_sdk::model::delivery";

thread_local bool t_lane_thread = false;
thread_local Staging* t_staging = nullptr;

struct GuardHolder {
    std::mutex mutex;
    std::shared_ptr<const BatchGuard> guard;
};

GuardHolder& guard_holder() {
    static auto* holder = new GuardHolder();  // leaked: lane threads outlive static destructors
    return *holder;
}

std::shared_ptr<const BatchGuard> batch_guard() {
    auto& h = guard_holder();
    std::lock_guard lock(h.mutex);
    return h.guard;
}

void run_all(std::vector<Task>& batch) {
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            LOG_ERROR(TARGET, "Callback failed: {}", e.what());
        }
    }
    batch.clear();  // under the guard too: a task may hold references that need it
}

}  // namespace

void set_batch_guard(BatchGuard guard) {
    auto next = guard ? std::make_shared<const BatchGuard>(std::move(guard)) : nullptr;
    auto& h = guard_holder();
    std::lock_guard lock(h.mutex);
    h.guard.swap(next);
}

struct Lane::State {
    // One pending token at most: the drain never blocks on it and a wake-up is never lost.
    using RoomSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    explicit State(std::string k) : key(std::move(k)) {}

    const std::string key;
    mutable std::mutex mutex;
    std::condition_variable work;
    std::vector<Task> queue;             // takes back the storage of each drained batch
    std::atomic<std::size_t> queued{0};  // the records in `queue`, written under the mutex
    bool thread_started = false;
    bool consumer_sleeping = false;
    bool producer_waiting = false;
    std::unique_ptr<RoomSignal> room;  // made on the first wait, on the runtime
    std::atomic<uint64_t> delivered{0};
};

namespace {

// The lane's thread: takes everything queued in one go, hands the queue its
// emptied storage back, and runs the batch under one guard.
void drain(std::shared_ptr<Lane::State> s) {
    t_lane_thread = true;
    std::vector<Task> batch;
    for (;;) {
        bool wake_producer = false;
        std::size_t records = 0;
        {
            std::unique_lock lock(s->mutex);
            while (s->queue.empty()) {
                s->consumer_sleeping = true;
                s->work.wait(lock);
            }
            s->consumer_sleeping = false;
            batch.swap(s->queue);
            records = s->queued.exchange(0, std::memory_order_relaxed);
            wake_producer = std::exchange(s->producer_waiting, false);
        }
        if (wake_producer) s->room->try_send(asio::error_code{}, true);
        if (auto guard = batch_guard())
            (*guard)([&] { run_all(batch); });
        else
            run_all(batch);
        batch.clear();  // dropped by the guard (the interpreter is exiting)
        s->delivered.fetch_add(records, std::memory_order_relaxed);
    }
}

}  // namespace

Lane::Lane(std::string key) : state_(std::make_shared<State>(std::move(key))) {}

namespace {

// Adds to the queue with `add` under the lane's lock, starts the lane's
// thread on first use and wakes it if it sleeps.
template <class Add>
void enqueue(const std::shared_ptr<Lane::State>& s, std::size_t records, Add add) {
    bool wake = false;
    {
        std::lock_guard lock(s->mutex);
        add(s->queue);
        s->queued.store(s->queued.load(std::memory_order_relaxed) + records, std::memory_order_relaxed);
        if (!s->thread_started) {
            s->thread_started = true;
            std::thread thread(drain, s);
            pthread_setname_np(thread.native_handle(), "vorna-deliver");
            thread.detach();  // runs until the process exits
        }
        wake = std::exchange(s->consumer_sleeping, false);
    }
    if (wake) s->work.notify_one();
}

}  // namespace

void Lane::post(Task task) {
    if (auto* staging = t_staging) {
        if (staging->lane_ != this) staging->flush();
        staging->lane_ = this;
        staging->tasks_.push_back(std::move(task));
        ++staging->records_;
        return;
    }
    enqueue(state_, 1, [&](std::vector<Task>& queue) { queue.push_back(std::move(task)); });
}

void Lane::post_all(std::vector<Task>& tasks, std::size_t records) {
    if (tasks.empty()) return;
    enqueue(state_, records, [&](std::vector<Task>& queue) {
        if (queue.empty())
            queue.swap(tasks);  // the lane keeps up: no moves, the storage changes hands
        else
            std::move(tasks.begin(), tasks.end(), std::back_inserter(queue));
    });
    tasks.clear();
}

void Staging::flush() {
    if (lane_ != nullptr) lane_->post_all(tasks_, records_);
    lane_ = nullptr;
    records_ = 0;
    kept_.clear();  // the owner may wait next: a replaced callback is not held meanwhile
}

Staging* current_staging() { return t_staging; }

Staging::Scope::Scope(Staging& staging) : previous_(std::exchange(t_staging, &staging)) {}

Staging::Scope::~Scope() { t_staging = previous_; }

asio::awaitable<void> Lane::wait_for_room() {
    for (;;) {
        State::RoomSignal* room = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queued.load(std::memory_order_relaxed) < CAPACITY) co_return;
            if (!state_->room) state_->room = std::make_unique<State::RoomSignal>(rt::executor(), 1);
            state_->producer_waiting = true;
            room = state_->room.get();
        }
        auto [error, ignored] = co_await room->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;
    }
}

std::size_t Lane::queued() const { return state_->queued.load(std::memory_order_relaxed); }

uint64_t Lane::delivered() const { return state_->delivered.load(std::memory_order_relaxed); }

const std::string& Lane::key() const { return state_->key; }

namespace {

struct Lanes {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Lane>> by_key;
};

Lanes& lanes() {
    static auto* l = new Lanes();  // leaked, as the lanes' threads run until exit
    return *l;
}

}  // namespace

bool on_lane_thread() { return t_lane_thread; }

Lane* find_lane(const std::string& key) {
    auto& l = lanes();
    std::shared_lock lock(l.mutex);
    auto it = l.by_key.find(key);
    return it == l.by_key.end() ? nullptr : it->second.get();
}

Lane& lane(const std::string& key) {
    // A thread posts one device's records in runs: the last lane it used
    // mostly serves (lanes are never removed).
    thread_local Lane* last = nullptr;
    if (last != nullptr && last->key() == key) return *last;
    if (auto* found = find_lane(key)) return *(last = found);
    auto& l = lanes();
    std::unique_lock lock(l.mutex);
    auto& slot = l.by_key[key];
    if (!slot) slot = std::make_unique<Lane>(key);
    return *(last = slot.get());
}

}  // namespace vorna::delivery

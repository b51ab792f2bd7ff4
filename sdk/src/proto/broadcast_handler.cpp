#include "proto/broadcast_handler.hpp"

#include "proto/text_format.hpp"
#include "utils/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace vorna::proto {

namespace detail {

// The queued items in order, in slots that are kept once made: a busy stream
// allocates nothing per message (a deque would allocate on the sending thread
// and free on the receiving one, where the two meet on the heap's lock).
// Grows by doubling up to the channel's capacity.
class ItemRing {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void push_back(BroadcastItem item) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & mask()].emplace(std::move(item));
        ++size_;
    }

    // The i-th item from the front.
    const BroadcastItem& operator[](std::size_t i) const { return *slots_[(head_ + i) & mask()]; }

    BroadcastItem pop_front() {
        auto& slot = slots_[head_];
        BroadcastItem item = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) & mask();
        --size_;
        return item;
    }

private:
    // The slot count is a power of two.
    std::size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<std::optional<BroadcastItem>> slots(std::max<std::size_t>(16, 2 * slots_.size()));
        for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) & mask()]);
        slots_.swap(slots);
        head_ = 0;
    }

    std::vector<std::optional<BroadcastItem>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct BroadcastState {
    // A wake-up token for the receiver: holding at most one pending token
    // means a send never blocks and a wake-up is never lost.
    // (A bool rides along: this asio's channel cannot carry a bare error code.)
    using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    BroadcastState(const asio::any_io_executor& executor, std::size_t cap) : capacity(cap), wake(executor, 1) {}

    void notify() { wake.try_send(asio::error_code{}, true); }

    // Under `mutex`: whether a sleeping receiver has something to take.
    bool owed_wake() const { return receiver_sleeping && (!queue.empty() || lost > 0); }
    // Under `mutex`, after the queue changed.
    void count() { queued.store(queue.size(), std::memory_order_relaxed); }
    // Under `mutex`: queues the item; a full queue drops (and counts) its oldest.
    void push(BroadcastItem&& item) {
        if (queue.size() >= capacity) {
            queue.pop_front();
            ++lost;
            ++total_lost;
        }
        queue.push_back(std::move(item));
    }

    const std::size_t capacity;
    std::mutex mutex;
    ItemRing queue;
    uint64_t lost = 0;        // dropped since the receiver last looked
    uint64_t total_lost = 0;  // dropped since the channel was made
    std::condition_variable room;
    int room_waiters = 0;
    std::size_t room_level = 0;  // the receiver wakes a waiting feeder at this many items
    bool sender_open = true;
    bool receiver_open = true;
    // Written under `mutex`; read without it where a stale value is harmless.
    // Either is set only while the receiver waits, never while it handles
    // what it took (take_all_if_idle relies on it).
    std::atomic<bool> receiver_sleeping{false};  // a wake-up is owed on the next item
    std::atomic<bool> receiver_napping{false};   // a wake-up is owed only when hurried or past NAP_WAKE_LEVEL
    std::atomic<std::size_t> queued{0};          // queue.size()
    Wake wake;
};

}  // namespace detail

namespace {

constexpr const char* TARGET = "vorna_sdk::proto::broadcast_handler";

}  // namespace

BroadcastSender::~BroadcastSender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_open = false;
    }
    state_->notify();
}

std::optional<BroadcastItem> BroadcastSender::send(BroadcastItem item, bool wake) {
    bool notify = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_open) return item;
        state_->push(std::move(item));
        state_->count();
        if (wake) notify = state_->receiver_sleeping.exchange(false);
    }
    if (notify) state_->notify();
    return std::nullopt;
}

bool BroadcastSender::send_all(std::vector<BroadcastItem>& items) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_open) return false;
        for (auto& item : items) state_->push(std::move(item));
        state_->count();
    }
    items.clear();
    return true;
}

void BroadcastSender::wake(bool hurry) const {
    // Most feeds of a busy stream find the receiver at work, or napping with
    // less than the wake level queued: no lock for them. (A receiver that went
    // to sleep before this feed's items were queued is seen here, as the
    // queueing took the lock after it; the count read is this feed's own.)
    if (!hurry && !state_->receiver_sleeping.load() &&
        (!state_->receiver_napping.load() ||
         state_->queued.load(std::memory_order_relaxed) < BroadcastReceiver::NAP_WAKE_LEVEL))
        return;
    bool notify = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->owed_wake())
            notify = state_->receiver_sleeping.exchange(false);
        else if (state_->receiver_napping && !state_->queue.empty() &&
                 (hurry || state_->queue.size() >= BroadcastReceiver::NAP_WAKE_LEVEL))
            notify = state_->receiver_napping.exchange(false);
    }
    if (notify) state_->notify();
}

bool BroadcastSender::has_room(std::size_t needed) const {
    return state_->queued.load(std::memory_order_relaxed) + needed <= state_->capacity;
}

void BroadcastSender::wait_for_room(std::size_t needed) const {
    std::unique_lock lock(state_->mutex);
    const std::size_t limit = needed < state_->capacity ? state_->capacity - needed : 0;
    if (state_->queue.size() <= limit) return;
    // Wait for half the room to free, so that a feeder wakes once per many items.
    const std::size_t level = limit / 2;
    if (state_->room_waiters++ == 0 || level < state_->room_level) state_->room_level = level;
    // A napping receiver is woken rather than waited for (it naps no more while a feeder waits).
    if (state_->receiver_napping.exchange(false)) {
        lock.unlock();
        state_->notify();
        lock.lock();
    }
    state_->room.wait(lock, [&] { return !state_->receiver_open || state_->queue.size() <= level; });
    --state_->room_waiters;
}

uint64_t BroadcastSender::total_lost() const {
    std::lock_guard lock(state_->mutex);
    return state_->total_lost;
}

bool BroadcastSender::take_all_if_idle(std::vector<BroadcastItem>& out,
                                       const std::function<bool(const ProtoMessage&)>& accepts) {
    // A busy receiver is seen without the lock; the flags are set under it.
    if (!state_->receiver_sleeping.load() && !state_->receiver_napping.load()) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->lost > 0 || !(state_->receiver_sleeping || state_->receiver_napping))
        return false;
    auto& queue = state_->queue;
    if (queue.empty()) return true;
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (!accepts(queue[i].message)) return false;
    while (!queue.empty()) out.push_back(queue.pop_front());
    state_->count();
    if (state_->room_waiters > 0) state_->room.notify_all();
    return true;
}

BroadcastReceiver::~BroadcastReceiver() {
    if (!state_) return;
    detail::ItemRing dropped;  // released after the lock
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_open = false;
        std::swap(dropped, state_->queue);
        state_->count();
    }
    state_->room.notify_all();
}

asio::awaitable<BroadcastReceive> BroadcastReceiver::receive() {
    using Kind = BroadcastReceive::Kind;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_sleeping = false;  // awake, maybe by a late nap's token
            if (state_->lost > 0) {
                uint64_t lost = std::exchange(state_->lost, 0);
                co_return BroadcastReceive{Kind::Lagged, std::nullopt, lost};
            }
            if (!state_->queue.empty()) {
                BroadcastReceive r{Kind::Item, state_->queue.pop_front(), 0};
                state_->count();
                if (state_->room_waiters > 0 && state_->queue.size() <= state_->room_level) state_->room.notify_all();
                co_return r;
            }
            if (!state_->sender_open) co_return BroadcastReceive{Kind::Closed, std::nullopt, 0};
            state_->receiver_sleeping = true;
        }
        auto [error, ignored] = co_await state_->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return BroadcastReceive{Kind::Closed, std::nullopt, 0};
    }
}

asio::awaitable<BroadcastBatch> BroadcastReceiver::receive_all(std::size_t most) {
    BroadcastBatch batch;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_sleeping = false;  // awake, maybe by a late nap's token
            if (state_->lost > 0 || !state_->queue.empty()) {
                auto& queue = state_->queue;
                batch.lost = std::exchange(state_->lost, 0);
                const std::size_t n = std::min(most, queue.size());
                batch.items.reserve(n);
                for (std::size_t i = 0; i < n; ++i) batch.items.push_back(queue.pop_front());
                state_->count();
                batch.closed = queue.empty() && !state_->sender_open;
                if (state_->room_waiters > 0 && queue.size() <= state_->room_level) state_->room.notify_all();
                co_return batch;
            }
            if (!state_->sender_open) {
                batch.closed = true;
                co_return batch;
            }
            state_->receiver_sleeping = true;
        }
        auto [error, ignored] = co_await state_->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            batch.closed = true;
            co_return batch;
        }
    }
}

asio::awaitable<void> BroadcastReceiver::nap(std::chrono::steady_clock::duration length, bool even_if_much_queued) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->sender_open || state_->room_waiters > 0 ||
            (!even_if_much_queued && state_->queue.size() >= NAP_WAKE_LEVEL))
            co_return;
        state_->receiver_napping = true;
    }
    // The timer's token ends the nap like a sender's; one that comes late
    // only makes a later wait return early, and the receiver looks again.
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    timer.async_wait([state = state_](asio::error_code e) {
        if (!e) state->notify();
    });
    co_await state_->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    timer.cancel();
    std::lock_guard lock(state_->mutex);
    state_->receiver_napping = false;
}

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast_channel(const asio::any_io_executor& executor,
                                                                     std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState>(executor, capacity);
    return {BroadcastSender(state), BroadcastReceiver(state)};
}

bool BroadcastHandler::handle(const std::string& device_id, const ProtoMessage& message) {
    return take(device_id, ProtoMessage(message));
}

bool BroadcastHandler::take(const std::string& device_id, ProtoMessage&& message) {
    if (staged_.empty() && staged_device_id_ != device_id) staged_device_id_ = device_id;
    staged_.push_back(BroadcastItem{std::move(message)});
    return false;
}

bool BroadcastHandler::handled_directly() {
    for (const auto& item : staged_)
        if (!direct_.accepts(item.message)) return false;
    if (!sender_.take_all_if_idle(backlog_, direct_.accepts)) return false;
    // What the receiver left goes first.
    std::move(staged_.begin(), staged_.end(), std::back_inserter(backlog_));
    staged_.clear();
    direct_.handle(backlog_);
    backlog_.clear();
    return true;
}

void BroadcastHandler::send_staged() {
    if (staged_.empty()) return;
    if (direct_.handle && handled_directly()) return;
    if (sender_.send_all(staged_)) return;
    for (const auto& rejected : staged_)
        LOG_WARN(TARGET, "Failed to broadcast message: (\"{}\", {})", staged_device_id_, to_text(rejected.message));
    staged_.clear();
}

}  // namespace vorna::proto

// Glue between the D-Bus dispatch thread and asio coroutines: a completion
// that any thread can fire once, and a bounded stream of values.
#pragma once

#include "utils/log.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vorna::ble {

// Wraps an asio completion handler into a copyable callable that posts the
// handler to its own executor. The handler is moved out when it runs, so
// whichever thread drops the last copy never destroys a live coroutine.
template <class T, class Handler>
std::function<void(T)> make_completion(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto holder = std::make_shared<std::optional<H>>(std::forward<Handler>(handler));
    auto work = asio::prefer(asio::get_associated_executor(**holder), asio::execution::outstanding_work.tracked);
    return [holder, work](T value) {
        asio::post(work, [holder, value = std::move(value)]() mutable {
            if (!*holder) return;
            H h = std::move(**holder);
            holder->reset();
            std::move(h)(std::move(value));
        });
    };
}

// Starts `start(complete)` and suspends the coroutine until `complete(value)` is called once.
template <class T, class Start>
asio::awaitable<T> suspend_until(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, Start start) { start(make_completion<T>(std::move(handler))); }, asio::use_awaitable,
        std::move(start));
}

// A single-consumer queue filled by the dispatch thread. `next()` yields the
// values in order and nullopt once the stream is closed and drained. A full
// queue drops new values (with one warning per overflow) so a stalled consumer
// cannot make us hold unbounded memory.
template <class T>
class Stream {
public:
    struct State {
        explicit State(std::size_t limit, std::string_view what) : limit(limit), what(what) {}

        // Returns false when the value was dropped.
        bool push(T value) {
            std::function<void(std::optional<T>)> waiter;
            {
                std::lock_guard lock(mutex);
                if (closed) return false;
                if (!this->waiter) {
                    if (queue.size() >= limit) {
                        if (!overflowing)
                            LOG_WARN("vorna_sdk::ble::lib",
                                     "{} queue full ({}); dropping until the consumer catches up", what, limit);
                        overflowing = true;
                        return false;
                    }
                    overflowing = false;
                    queue.push_back(std::move(value));
                    return true;
                }
                waiter = std::exchange(this->waiter, nullptr);
            }
            waiter(std::move(value));
            return true;
        }

        void close() {
            std::function<void(std::optional<T>)> waiter;
            {
                std::lock_guard lock(mutex);
                closed = true;
                waiter = std::exchange(this->waiter, nullptr);
            }
            if (waiter) waiter(std::nullopt);
        }

        bool is_closed() {
            std::lock_guard lock(mutex);
            return closed;
        }

        std::mutex mutex;
        std::deque<T> queue;
        std::function<void(std::optional<T>)> waiter;
        bool closed = false;
        bool overflowing = false;
        const std::size_t limit;
        const std::string_view what;
    };

    Stream() = default;
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The next value, or nullopt when the stream has ended. One waiter at a time.
    // (Not a coroutine itself: the awaitable keeps the state, not `this`.)
    asio::awaitable<std::optional<T>> next() const {
        return suspend_until<std::optional<T>>([state = state_](std::function<void(std::optional<T>)> complete) {
            if (!state) return complete(std::nullopt);
            std::unique_lock lock(state->mutex);
            if (!state->queue.empty()) {
                T value = std::move(state->queue.front());
                state->queue.pop_front();
                lock.unlock();
                complete(std::move(value));
            } else if (state->closed) {
                lock.unlock();
                complete(std::nullopt);
            } else {
                state->waiter = std::move(complete);
            }
        });
    }

    explicit operator bool() const { return state_ != nullptr; }
    // True once the producer has closed the stream (values may still be queued).
    bool closed() const { return !state_ || state_->is_closed(); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorna::ble

// Matches responses to the requests waiting for them. Each device has one
// table of waiters keyed "{device id}_{msg id}"; the receive path completes a
// waiter through a one-shot channel when a response with its id arrives.
#pragma once

#include "proto/message.hpp"
#include "proto/handler_chain.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorna::proto {

// Carries at most one response from the receive path to one waiting task.
// The channel is thread-safe and completes its receiver by posting, so the
// sender (running under a parser's lock) never runs the waiter inline.
using ResponseChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<const VornaResp>)>;

// The sending side of a ResponseChannel. Dropping it without sending closes
// the channel, so the waiting side stops at once instead of running into its
// time limit.
class ResponseSender {
public:
    explicit ResponseSender(std::shared_ptr<ResponseChannel> channel) : channel_(std::move(channel)) {}
    ResponseSender(ResponseSender&&) noexcept = default;
    ResponseSender& operator=(ResponseSender&&) noexcept;
    ~ResponseSender();

    // Never blocks; a waiter that has gone away simply drops the response.
    void send(std::shared_ptr<const VornaResp> response);

private:
    void close();
    std::shared_ptr<ResponseChannel> channel_;
};

// A one-shot channel on `executor` (the waiting task's) with its sending side.
std::pair<std::shared_ptr<ResponseChannel>, ResponseSender> make_response_channel(
    const asio::any_io_executor& executor);

class RequestResponseHandler : public MessageHandler {
public:
    // Says whether a response that a waiter took is still wanted further down
    // the chain; without it, every response goes on.
    using WantedAfterAnswer = std::function<bool(const VornaResp&)>;

    explicit RequestResponseHandler(WantedAfterAnswer wanted_after_answer = {})
        : wanted_after_answer_(std::move(wanted_after_answer)) {}

    static std::string waiter_key(const std::string& device_id, uint32_t msg_id);

    // A waiter already stored under the key is replaced; its channel closes.
    void register_waiter(const std::string& device_id, uint32_t msg_id, ResponseSender sender);
    void remove_waiter(const std::string& device_id, uint32_t msg_id);

    // Completes the waiter of a response; stops the chain only after an answer
    // that nothing further down wants.
    bool handle(const std::string& device_id, const ProtoMessage& message) override;

    // The keys currently waiting, in table order.
    std::vector<std::string> waiting_keys() const;
    // Whether any command waits; read without the table's lock.
    bool has_waiters() const { return waiting_.load(std::memory_order_acquire) != 0; }
    // Called (under the parser's lock) just before an answer goes to its
    // waiter: whoever holds messages back queues them, so that the messages
    // received before the answer never trail it. Set before the first feed.
    void set_before_answer(std::function<void()> before_answer) { before_answer_ = std::move(before_answer); }

private:
    const WantedAfterAnswer wanted_after_answer_;
    std::function<void()> before_answer_;
    mutable std::mutex mutex_;
    std::map<std::string, ResponseSender> waiters_;
    std::atomic<std::size_t> waiting_{0};  // waiters_.size(), written under mutex_
};

}  // namespace vorna::proto

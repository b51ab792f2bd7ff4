/*
 * Pairs responses with the commands waiting for them. A waiter registers a one-shot sender under a
 * "device_msgid" key, and handle() extracts the matching sender and pushes a copy of the response
 * into its single-slot channel. The map is guarded by a mutex, and its size is stored in waiting_
 * after each change. Senders that are replaced, removed or matched are moved out and destroyed
 * only after the lock is released, so their channels close outside it.
 */
#include "proto/request_response_handler.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>

#include <optional>

namespace vorna::proto {
namespace {

constexpr const char* TARGET = "vorna_sdk::proto::request_response_handler";

// ["a_1", "a_2"]
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += items[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

// This sender's own channel is closed first, so its receiver is not left waiting on a channel
// nobody will send to.
ResponseSender& ResponseSender::operator=(ResponseSender&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ResponseSender::~ResponseSender() { close(); }

// One-shot: after the first send channel_ is null, so later sends do nothing and the destructor
// leaves the channel open.
void ResponseSender::send(std::shared_ptr<const VornaResp> response) {
    if (!channel_) return;
    channel_->try_send(asio::error_code{}, std::move(response));
    // Sent: the channel must stay open so the buffered response can be read.
    channel_.reset();
}

void ResponseSender::close() {
    if (channel_) channel_->close();
    channel_.reset();
}

std::pair<std::shared_ptr<ResponseChannel>, ResponseSender> make_response_channel(
    const asio::any_io_executor& executor) {
    // A capacity of 1 lets try_send buffer the single response even before anyone receives.
    auto channel = std::make_shared<ResponseChannel>(executor, 1);
    return {channel, ResponseSender(channel)};
}

// For example, device "a" with msg_id 7 gives "a_7".
std::string RequestResponseHandler::waiter_key(const std::string& device_id, uint32_t msg_id) {
    return fmt::format("{}_{}", device_id, msg_id);
}

void RequestResponseHandler::register_waiter(const std::string& device_id, uint32_t msg_id, ResponseSender sender) {
    std::string key = waiter_key(device_id, msg_id);
    std::optional<ResponseSender> replaced;  // its channel closes after the lock is released
    std::lock_guard lock(mutex_);
    // A second registration under the same key replaces the earlier sender, whose channel is then
    // closed.
    auto [it, inserted] = waiters_.try_emplace(std::move(key), std::move(sender));
    if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(sender);
    }
    waiting_.store(waiters_.size(), std::memory_order_release);
}

void RequestResponseHandler::remove_waiter(const std::string& device_id, uint32_t msg_id) {
    std::string key = waiter_key(device_id, msg_id);
    std::optional<ResponseSender> removed;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    if (auto node = waiters_.extract(key)) removed.emplace(std::move(node.mapped()));
    waiting_.store(waiters_.size(), std::memory_order_release);
}

std::vector<std::string> RequestResponseHandler::waiting_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(waiters_.size());
    for (const auto& entry : waiters_) keys.push_back(entry.first);
    return keys;
}

bool RequestResponseHandler::handle(const std::string& device_id, const ProtoMessage& message) {
    if (!message.is_response()) return false;
    const uint32_t msg_id = message.msg_id();
    // Only the "no waiter" line reads the keys: skip the copy when it is off
    // (unsolicited sensor packets take this path many times a second, mostly
    // with no command waiting at all).
    static log::KeptAnswer debug_lines;
    const bool debug = debug_lines(log::Level::Debug, TARGET);
    // With debug lines off and nothing waiting, this returns before building the key or taking the
    // lock.
    if (!debug && !has_waiters()) return false;
    const std::string key = waiter_key(device_id, msg_id);
    const std::vector<std::string> waiting = debug ? waiting_keys() : std::vector<std::string>{};

    std::optional<ResponseSender> waiter;
    {
        std::lock_guard lock(mutex_);
        // The waiter is extracted, so a response is delivered once; a repeated msg_id then finds
        // no waiter.
        if (auto node = waiters_.extract(key)) waiter.emplace(std::move(node.mapped()));
        waiting_.store(waiters_.size(), std::memory_order_release);
    }
    if (waiter) {
        LOG_DEBUG(TARGET, "✓ RR: matched response msg_id={} for device={}", msg_id, device_id);
        waiter->send(std::make_shared<const VornaResp>(message.resp()));
        // This is true only when wanted_after_answer_ is set, the message is not a sensor packet,
        // and the predicate rejects the response.
        return wanted_after_answer_ && !message.sensor_packet() && !wanted_after_answer_(message.resp());
    } else {
        LOG_DEBUG(TARGET, "⚠ RR: received response msg_id={} but no waiter found. Waiting keys: {}, device_id={}",
                  msg_id, quoted_list(waiting), device_id);
    }
    return false;
}

}  // namespace vorna::proto

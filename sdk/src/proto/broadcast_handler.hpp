// Fan-out of every decoded message of a device to its message listener.
//
// The channel is bounded and never blocks the sender (which runs under the
// parser's lock): when the receiver falls more than `capacity` messages
// behind, the oldest are dropped and the receiver is told how many on its
// next receive. A feeder that can wait (bytes handed in by the caller's own
// thread, not a notification) asks for room before it feeds instead.
// The receiver takes everything queued at once, and a sender wakes it only
// when it sleeps: a busy stream costs no wake-up per message, and a feed of
// many frames wakes it once. After a batch the receiver may nap for a moment:
// what arrives meanwhile waits for the nap's end, unless a sender hurries it
// (a command waits for an answer) or much is queued.
#pragma once

#include "proto/message.hpp"
#include "proto/handler_chain.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::proto {

// The channel belongs to one device: its items need not carry the id.
struct BroadcastItem {
    ProtoMessage message;
};

// One receive: an item, a count of items lost to lag, or the end of the stream.
struct BroadcastReceive {
    enum class Kind { Item, Lagged, Closed };
    Kind kind;
    std::optional<BroadcastItem> item;  // Item
    uint64_t lost = 0;                  // Lagged
};

// Everything queued at one receive, in order: the count lost before the
// items, the items, and whether the stream ended after them.
struct BroadcastBatch {
    uint64_t lost = 0;
    std::vector<BroadcastItem> items;
    bool closed = false;
};

namespace detail {
struct BroadcastState;
}

// The sending side; dropping it ends the stream once the receiver has drained it.
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState> state) : state_(std::move(state)) {}
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) = delete;
    ~BroadcastSender();

    // Queues the item; gives it back when the receiver is gone. Without
    // `wake`, a sleeping receiver sleeps on until wake() is called.
    std::optional<BroadcastItem> send(BroadcastItem item, bool wake = true);
    // Queues the items in order under one lock, as send(item, false) would
    // one by one, and empties `items`; leaves them there, returning false,
    // when the receiver is gone.
    bool send_all(std::vector<BroadcastItem>& items);
    // Wakes the receiver if it sleeps while items are queued; a napping one
    // only when `hurry` is set or NAP_WAKE_LEVEL items are queued.
    void wake(bool hurry = false) const;
    // Whether `needed` more items fit without a drop.
    bool has_room(std::size_t needed) const;
    // Blocks until `needed` more items fit (or the receiver is gone); when it
    // must wait, it waits until half the channel is free.
    void wait_for_room(std::size_t needed) const;
    // Items dropped because the receiver fell behind, since the channel was made.
    uint64_t total_lost() const;
    // While the receiver waits or naps (it then holds nothing and takes
    // nothing until the next item is queued), has lost nothing and `accepts`
    // every queued message: moves them to the end of `out`, in order, and
    // returns true.
    bool take_all_if_idle(std::vector<BroadcastItem>& out, const std::function<bool(const ProtoMessage&)>& accepts);

private:
    std::shared_ptr<detail::BroadcastState> state_;
};

// The only receiving side; one task receives at a time.
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state) : state_(std::move(state)) {}
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    ~BroadcastReceiver();

    asio::awaitable<BroadcastReceive> receive();
    // Waits until something is queued, lost or the stream ended, then takes
    // it all, up to `most` items (the rest stay queued).
    asio::awaitable<BroadcastBatch> receive_all(std::size_t most);
    // Waits up to `length` without being woken for every feed, so that the
    // next receive_all takes what a busy stream queued meanwhile in one go.
    // Returns at once when much is queued, a feeder waits for room, or the
    // stream ended.
    // `even_if_much_queued` naps with NAP_WAKE_LEVEL items queued or more
    // too, for a sender to take them over (see BroadcastHandler::set_direct).
    asio::awaitable<void> nap(std::chrono::steady_clock::duration length, bool even_if_much_queued = false);

    // A napping receiver is woken early once this many items are queued.
    static constexpr std::size_t NAP_WAKE_LEVEL = 1024;

private:
    std::shared_ptr<detail::BroadcastState> state_;
};

// `executor` runs the receiver's wake-ups.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast_channel(const asio::any_io_executor& executor,
                                                                     std::size_t capacity);

class BroadcastHandler : public MessageHandler {
public:
    static constexpr std::size_t CHANNEL_CAPACITY = 16384;

    // `hurry` says whether the receiver must take each feed's messages at once
    // even while it naps (a command waits for its answer: the records sent
    // before the answer must not trail it). Without it, never.
    explicit BroadcastHandler(BroadcastSender sender, std::function<bool()> hurry = {})
        : sender_(std::move(sender)), hurry_(std::move(hurry)) {}

    // Handles messages in place of the receiver, on the feeder's thread.
    // `handle` is called only while the receiver waits or naps, under the
    // parser's lock, which every sender holds, with what the receiver left
    // queued followed by the feed's messages, all of which `accepts`: the
    // receiver takes nothing while it runs, so the two never handle messages
    // at once and the order stays that of the stream. Set before the first feed.
    struct Direct {
        std::function<bool(const ProtoMessage&)> accepts;
        std::function<void(std::vector<BroadcastItem>& items)> handle;
    };
    void set_direct(Direct direct) { direct_ = std::move(direct); }

    // Copies every message (request or response) into the channel; never
    // stops the chain. A feed's messages are queued together at its end
    // (one lock per feed, not per message), and the receiver wakes then.
    bool handle(const std::string& device_id, const ProtoMessage& message) override;
    bool take(const std::string& device_id, ProtoMessage&& message) override;
    void end_of_feed() override {
        send_staged();
        sender_.wake(hurry_ && hurry_());
    }
    // Queues what this feed handled so far at once (or has it handled in the
    // receiver's place): before a command's answer goes to its waiter, the
    // records sent before the answer are queued.
    void send_staged();
    // Wakes the receiver even from a nap, so that it takes what is queued now.
    void flush() const { sender_.wake(true); }

    bool has_room(std::size_t needed) const { return sender_.has_room(needed); }
    void wait_for_room(std::size_t needed) const { sender_.wait_for_room(needed); }
    uint64_t total_lost() const { return sender_.total_lost(); }

private:
    // Whether the staged messages were handled in the receiver's place.
    bool handled_directly();

    BroadcastSender sender_;
    const std::function<bool()> hurry_;
    Direct direct_;
    std::vector<BroadcastItem> backlog_;  // what the receiver left queued, then the feed's; under the parser's lock
    // Handled in this feed, not queued yet; used under the parser's lock.
    std::vector<BroadcastItem> staged_;
    std::string staged_device_id_;
};

}  // namespace vorna::proto

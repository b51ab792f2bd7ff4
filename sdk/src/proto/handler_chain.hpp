// The message handler interface and the per-device chain of handlers that
// the parser dispatches each decoded message to.
#pragma once

#include "proto/message.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vorna::proto {

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // Called synchronously under the parser's lock: must not block.
    // Returning true stops the chain.
    virtual bool handle(const std::string& device_id, const ProtoMessage& msg) = 0;
    // The same for the chain's last handler, which may keep the message
    // itself rather than a copy.
    virtual bool take(const std::string& device_id, ProtoMessage&& msg) { return handle(device_id, msg); }
    // Called once at the end of each feed that dispatched messages: a handler
    // that queues them wakes its consumer once per chunk, not per message.
    virtual void end_of_feed() {}
};

// A device's handlers in call order, shared by its parser and its owner.
using HandlerChain = std::shared_ptr<const std::vector<std::shared_ptr<MessageHandler>>>;

inline HandlerChain make_handler_chain(std::vector<std::shared_ptr<MessageHandler>> handlers = {}) {
    return std::make_shared<const std::vector<std::shared_ptr<MessageHandler>>>(std::move(handlers));
}

inline void end_of_feed(const HandlerChain& chain) {
    if (!chain) return;
    for (const auto& handler : *chain)
        if (handler) handler->end_of_feed();
}

// Calls each handler in order until one returns true. A null chain is empty.
inline void dispatch(const HandlerChain& chain, const std::string& device_id, const ProtoMessage& msg) {
    if (!chain) return;
    for (const auto& handler : *chain)
        if (handler && handler->handle(device_id, msg)) return;
}

// The same, handing the message itself to the last handler.
inline void dispatch(const HandlerChain& chain, const std::string& device_id, ProtoMessage&& msg) {
    if (!chain || chain->empty()) return;
    for (std::size_t i = 0; i + 1 < chain->size(); ++i)
        if ((*chain)[i] && (*chain)[i]->handle(device_id, msg)) return;
    if (const auto& last = chain->back()) last->take(device_id, std::move(msg));
}

}  // namespace vorna::proto

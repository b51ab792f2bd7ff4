/*
 * Gives the message handler interface its defaulted out-of-line destructor.
 */
#include "proto/msg_handler.hpp"

namespace vorna::proto {

MessageHandler::~MessageHandler() = default;

}  // namespace vorna::proto

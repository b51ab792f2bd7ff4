// Turns an SDK operation into an asyncio awaitable on the caller's running loop.
//
// The operation starts at once on the SDK runtime. Its result is a converter
// that builds the Python value. The worker it ends on queues it on the loop's
// completions (loop_completions.hpp) without taking the interpreter lock, and
// the loop converts it and settles the future on its own thread; a loop that
// cannot watch a file descriptor gets the value from the worker through
// call_soon_threadsafe instead. Cancelling the future cancels the operation at
// its current suspension point.
#pragma once

#include "python/bind/ref.hpp"

#include <asio/awaitable.hpp>

#include <functional>

namespace vorna::py {

// Called with the interpreter lock held: a new reference, or null with an exception set.
using Converter = std::function<PyObject*()>;

// Needs the interpreter lock. Returns the future, or null with the event
// loop's own error set when no loop is running in this thread.
PyObject* make_awaitable(asio::awaitable<Converter> operation);

// The converter of an operation whose result is None.
Converter none_result();

}  // namespace vorna::py

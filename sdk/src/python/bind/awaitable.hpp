// Turns an SDK operation into an asyncio awaitable on the caller's running loop.
//
// The operation starts at once on the SDK runtime. Its result is a converter
// that builds the Python value on the worker thread with the interpreter lock
// held; the value (or exception) is handed to the loop through
// call_soon_threadsafe. Cancelling the future cancels the operation at its
// current suspension point.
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

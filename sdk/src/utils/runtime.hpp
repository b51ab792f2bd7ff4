// The SDK's async runtime: one asio io_context run by one worker thread per
// core. It is created on the first task (never at import) and never torn
// down, so no static destructor can race a worker at process exit.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace vorna::rt {

// The process-wide context; creates it and starts its workers on first call.
asio::io_context& context();
asio::any_io_executor executor();

// Whether the runtime has been created (importing the module must not create it).
bool started();

// Whether the calling thread is one of the runtime's workers (which must never wait).
bool on_worker();

// Starts a background task that runs independently of the caller; never blocks.
void spawn(asio::awaitable<void> task);

}  // namespace vorna::rt

/*
 * Gives the update sequence its steps: a cancellable pause, a cancellation check, and a send that
 * frames a request and writes it to the device.
 */
#include "dfu/steps.hpp"

#include "model/commands.hpp"
#include "model/device.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorna::dfu {

void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // If the timer fails, async_wait throws here, before the cancellation check is reached.
    co_await timer.async_wait(asio::use_awaitable);
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
}

asio::awaitable<Result<Unit, std::string>> send(std::string device_id, proto::VornaReq request) {
    // The msg_id is dropped. Only the frame is written, and device_write's result, an error string
    // on failure, is returned as it is.
    auto [msg_id, frame] = model::commands::build_command(request);
    co_return co_await model::device_write(std::move(device_id), std::move(frame));
}

}  // namespace vorna::dfu

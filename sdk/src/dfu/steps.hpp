// The building blocks of an update's sequence: pauses, sends and progress reports.
#pragma once

#include "dfu/progress.hpp"
#include "proto/message.hpp"
#include "utils/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

#include <chrono>
#include <string>

namespace vorna::dfu {

// A pause of the sequence. Cancellation ends it with operation_aborted, also
// when the timer had fired already, so no step runs after a cancel.
asio::awaitable<void> pause(std::chrono::milliseconds duration);

// For a step that ends in a wait: pass `co_await asio::this_coro::cancellation_state`;
// throws operation_aborted if the running operation was cancelled meanwhile.
void throw_if_cancelled(const asio::cancellation_state& state);

// Frames the request and hands it to the device write path.
asio::awaitable<Result<Unit, std::string>> send(std::string device_id, proto::VornaReq request);

// Calls the progress callback, if there is one, with a copy of the statistics.
class Reporter {
public:
    explicit Reporter(ProgressCallback callback) : callback_(std::move(callback)) {}
    void operator()(DfuState state, const DfuStats& stats, std::string message) const {
        if (callback_) callback_(DfuProgress{state, stats, std::move(message)});
    }

private:
    ProgressCallback callback_;
};

}  // namespace vorna::dfu

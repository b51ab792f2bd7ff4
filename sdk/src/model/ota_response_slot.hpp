// The latest OTA answer of a device: written by the device's message listener,
// taken by the firmware-update manager, which waits on a signal for the next one.
#pragma once

#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorna::model {

class OtaResponseSlot {
public:
    using Answer = std::pair<uint32_t, uint32_t>;  // state, offset
    // Receives one message after an answer is stored (a full signal drops further ones);
    // the flag carries nothing.
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    // Keeps only the latest answer: an untaken one is overwritten.
    void store(uint32_t state, uint32_t offset);
    // Reads and clears.
    std::optional<Answer> take();

    // The signal hears of every answer stored from now until unwatch.
    void watch(const std::shared_ptr<Signal>& signal);
    void unwatch(const std::shared_ptr<Signal>& signal);

private:
    std::mutex mutex_;
    bool present_ = false;
    Answer answer_{};
    std::vector<std::shared_ptr<Signal>> watchers_;
};

}  // namespace vorna::model

/*
 * Holds a device's latest OTA answer under one mutex: store overwrites it and wakes the watching
 * signals, and take returns it once and clears it.
 */
#include "model/ota_response_slot.hpp"

#include <algorithm>

namespace vorna::model {

void OtaResponseSlot::store(uint32_t state, uint32_t offset) {
    std::vector<std::shared_ptr<Signal>> watchers;
    {
        std::lock_guard lock(mutex_);
        present_ = true;
        answer_ = {state, offset};
        // The list is copied so that the signals are sent without the lock held; a signal
        // unwatched meanwhile may still get this answer.
        watchers = watchers_;
    }
    // Outside the lock: a signal may complete its waiter's receive.
    for (auto& signal : watchers) signal->try_send(asio::error_code(), true);
}

std::optional<OtaResponseSlot::Answer> OtaResponseSlot::take() {
    std::lock_guard lock(mutex_);
    if (!present_) return std::nullopt;
    present_ = false;
    return answer_;
}

void OtaResponseSlot::watch(const std::shared_ptr<Signal>& signal) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(signal);
}

void OtaResponseSlot::unwatch(const std::shared_ptr<Signal>& signal) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, signal);
}

}  // namespace vorna::model

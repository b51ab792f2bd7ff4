// Process-wide callback slots. Each holds an optional native callable behind
// its own reader-writer lock; producers copy the callable under the read lock
// and call it after releasing it, so a callable may replace any slot
// (including its own) and a setter never waits for a running callback.
#pragma once

#include "model/delivery.hpp"
#include "model/enums.hpp"
#include "model/types.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorna::callbacks {

template <class... Args>
class Slot {
public:
    using Fn = std::function<void(Args...)>;

    // Replaces the content; the previous callable is destroyed after the lock is released.
    void set(Fn fn) {
        auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
        {
            std::unique_lock lock(mutex_);
            fn_.swap(next);
            set_.store(fn_ != nullptr, std::memory_order_release);
            version_.fetch_add(1, std::memory_order_release);
        }
    }
    void clear() { set(nullptr); }

    bool present() const {
        std::shared_lock lock(mutex_);
        return fn_ != nullptr;
    }
    // The same without the lock: a callable set at this very moment may be
    // seen only by the next call.
    bool holds_callable() const { return set_.load(std::memory_order_acquire); }

    std::shared_ptr<const Fn> get() const {
        // An empty slot is asked for every message of a stream nobody listens
        // to: no lock for it. (A callable set at the same moment is seen by
        // the next call.)
        if (!set_.load(std::memory_order_acquire)) return nullptr;
        std::shared_lock lock(mutex_);
        return fn_;
    }

    // Calls the callable if one is set; returns whether one was. Arguments
    // taken by value are handed on (moved).
    bool invoke(Args... args) const {
        auto fn = get();
        if (!fn) return false;
        (*fn)(std::forward<Args>(args)...);
        return true;
    }

    // Calls f(callable) if one is set; returns whether one was. While a
    // staging is open on the thread (a listener's batch), the callable is
    // read once per batch and setter call and kept by the staging: a stream
    // of records takes neither the lock nor a reference each.
    template <class F>
    bool use(F&& f) const {
        if (auto* staging = delivery::current_staging()) {
            const Fn* fn = staging->kept<Fn>(this, version_.load(std::memory_order_acquire), [this] { return get(); });
            if (fn == nullptr) return false;
            f(*fn);
            return true;
        }
        auto fn = get();
        if (!fn) return false;
        f(*fn);
        return true;
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Fn> fn_;
    std::atomic<bool> set_{false};      // fn_ != nullptr
    std::atomic<uint64_t> version_{0};  // one more at each set
};

using AdapterStateSlot = Slot<const std::string&>;  // "Unknown", "PoweredOn", "PoweredOff"
using DeviceDiscoveredSlot = Slot<const model::ScanResult&>;
using ConnectionStateSlot = Slot<const std::string&, model::ConnectionState>;
using BatteryLevelSlot = Slot<const std::string&, uint8_t>;
// The records are the callable's to keep (to move from): delivery queues them
// without a copy.
using EegDataSlot = Slot<const std::string&, model::EEGData&&>;
using ImuDataSlot = Slot<const std::string&, model::IMUData&&>;
using PpgDataSlot = Slot<const std::string&, model::PPGData&&>;
using DeviceEventSlot = Slot<const std::string&, uint32_t, uint8_t>;      // device id, timestamp, event type
using WriteSlot = Slot<const std::string&, const std::vector<uint8_t>&>;  // throws when the write fails

// The slots live until the process exits.
AdapterStateSlot& adapter_state();
DeviceDiscoveredSlot& device_discovered();
ConnectionStateSlot& connection_state();
BatteryLevelSlot& battery_level();
EegDataSlot& eeg_data();
ImuDataSlot& imu_data();
PpgDataSlot& ppg_data();
DeviceEventSlot& device_event();
WriteSlot& write();

}  // namespace vorna::callbacks

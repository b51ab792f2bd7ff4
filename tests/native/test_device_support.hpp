// Shared helpers for the device-layer tests: running coroutines on the SDK
// runtime, waiting for effects of background tasks, one log capture for the
// whole binary, fresh device ids and clean callback slots.
#pragma once

#include "log_capture.hpp"
#include "model/callbacks.hpp"
#include "model/device.hpp"
#include "utils/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorna::test {

using namespace std::chrono_literals;

// Installed once and never removed: background tasks of one test may still
// log while the next runs, so the sink must outlive every test.
inline LogCapture& logs() {
    static auto* capture = new LogCapture(log::Level::Trace);
    return *capture;
}

inline size_t count_lines(log::Level level, const std::string& message) {
    size_t n = 0;
    for (const auto& line : logs().lines())
        if (line.level == level && line.message == message) ++n;
    return n;
}

inline bool has_line_starting(log::Level level, const std::string& prefix) {
    for (const auto& line : logs().lines())
        if (line.level == level && line.message.rfind(prefix, 0) == 0) return true;
    return false;
}

// Device ids are process-wide and never removed: every test takes new ones.
inline std::string fresh_id(const std::string& name) {
    static std::atomic<int> next{0};
    return name + "-" + std::to_string(next++);
}

// Runs an awaitable on the runtime and waits for its value.
template <class T>
T run(asio::awaitable<T> operation, std::chrono::seconds limit = 10s) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    asio::co_spawn(rt::executor(), std::move(operation), [done](std::exception_ptr error, T value) {
        if (error)
            done->set_exception(error);
        else
            done->set_value(std::move(value));
    });
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not complete");
    return future.get();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void clear_device_hooks() {
    callbacks::write().clear();
    callbacks::eeg_data().clear();
    callbacks::imu_data().clear();
    callbacks::ppg_data().clear();
    callbacks::device_event().clear();
    model::set_eeg_feed(nullptr);
    model::set_ble_writer(nullptr);
}

// Records what the listener does for one device, in order. Callbacks are
// process-wide, so they ignore other devices (a previous test's listener may
// still be busy) and hold the log by shared pointer (a callback copied before
// the slot was cleared may still run after the test).
class EffectLog : public std::enable_shared_from_this<EffectLog> {
public:
    static std::shared_ptr<EffectLog> create(std::string device_id) {
        return std::shared_ptr<EffectLog>(new EffectLog(std::move(device_id)));
    }

    void add(std::string effect) {
        std::lock_guard lock(mutex_);
        effects_.push_back(std::move(effect));
    }
    std::vector<std::string> get() const {
        std::lock_guard lock(mutex_);
        return effects_;
    }
    size_t size() const { return get().size(); }

    // Native stand-ins for the application's callbacks and the engine feed.
    void install() {
        auto self = shared_from_this();
        callbacks::device_event().set([self](const std::string& id, uint32_t ts, uint8_t type) {
            if (id == self->device_id_) self->add(fmt::format("event {} {}", ts, type));
        });
        callbacks::eeg_data().set([self](const std::string& id, const model::EEGData& d) {
            if (id == self->device_id_) self->add(fmt::format("eeg {}", d.seq_num));
        });
        callbacks::imu_data().set([self](const std::string& id, const model::IMUData& d) {
            if (id == self->device_id_) self->add(fmt::format("imu {}", d.seq_num));
        });
        callbacks::ppg_data().set([self](const std::string& id, const model::PPGData& d) {
            if (id == self->device_id_) self->add(fmt::format("ppg {}", d.seq_num));
        });
        install_feed();
    }
    void install_feed() {
        auto self = shared_from_this();
        model::set_eeg_feed([self](const std::string& id, const model::EEGData& d, size_t channels) {
            if (id == self->device_id_) self->add(fmt::format("feed {} {}", d.seq_num, channels));
        });
    }
    void install_events_only() {
        auto self = shared_from_this();
        callbacks::device_event().set([self](const std::string& id, uint32_t ts, uint8_t type) {
            if (id == self->device_id_) self->add(fmt::format("event {} {}", ts, type));
        });
    }

private:
    explicit EffectLog(std::string device_id) : device_id_(std::move(device_id)) {}

    const std::string device_id_;
    mutable std::mutex mutex_;
    std::vector<std::string> effects_;
};

// Each test starts and ends with empty slots and hooks and a clean capture.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs();
        log::set_max_level(log::Level::Trace);
        clear_device_hooks();
        logs().clear();
    }
    void TearDown() override { clear_device_hooks(); }
};

}  // namespace vorna::test

// The algorithm engine: one 1200-sample window of EEG channel 0 per device,
// and four stages that run on it at fixed periods of full-window feeds and
// hand their smoothed scores to the score callbacks.
#pragma once

#include "algo/stages.hpp"
#include "model/callbacks.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorna::algo {

inline constexpr size_t WINDOW_LENGTH = 1200;
inline constexpr size_t ANALYSIS_CHANNEL = 0;
// In full-window feeds; the counters are shared by all devices.
inline constexpr uint32_t ATTENTION_PERIOD = 8;
inline constexpr uint32_t MEDITATION_PERIOD = 8;
inline constexpr uint32_t STRESS_PERIOD = 5;

// The model images an engine loads at initialisation.
struct ModelImages {
    std::span<const uint8_t> attention, meditation, stress;
};
// The three models compiled into the module.
ModelImages embedded_models();

class AlgoEngine {
public:
    using AttentionSlot = callbacks::Slot<const std::string&, float>;          // device id, attention
    using MeditationSlot = callbacks::Slot<const std::string&, float, float>;  // device id, awareness, relaxation
    using EmotionSlot = callbacks::Slot<const std::string&, float>;            // device id, emotion
    using StressSlot = callbacks::Slot<const std::string&, float>;             // device id, stress

    explicit AlgoEngine(ModelImages models) : models_(models) {}
    AlgoEngine(const AlgoEngine&) = delete;
    AlgoEngine& operator=(const AlgoEngine&) = delete;

    // Loads the models and creates the stages; a no-op while initialised.
    // Never fails: a stage whose model cannot load stays absent.
    void initialize();
    // Drops the stages and every device window. Callbacks stay registered.
    void shutdown();
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }

    // Takes channel 0 of interleaved samples (num_channels voltages a sample)
    // into the device's window and runs the stages that are due. Scores are
    // collected under the engine lock and handed to the callbacks after it
    // is released, in the order attention, meditation, stress, emotion: a
    // callback may wait for the interpreter lock, or call back into the
    // engine, without ever holding up another feeder. Costs one atomic load
    // while the engine is not initialised.
    void feed(const std::string& device_id, std::span<const float> voltages, uint64_t num_channels);

    AttentionSlot& attention_callback() { return attention_callback_; }
    MeditationSlot& meditation_callback() { return meditation_callback_; }
    EmotionSlot& emotion_callback() { return emotion_callback_; }
    StressSlot& stress_callback() { return stress_callback_; }

private:
    // Ring of the latest WINDOW_LENGTH samples of one device.
    struct DeviceEegWindow {
        std::array<float, WINDOW_LENGTH> samples{};
        size_t write_pos = 0;
        bool is_full = false;  // set when the ring first wraps, never cleared

        void push(float sample);
        // The samples in time order, oldest first.
        void copy_oldest_first(std::span<float> out) const;
    };

    // A stage with its run counter.
    template <class Stage>
    struct Scheduled {
        Stage stage;
        uint32_t period;
        uint32_t count = 0;

        // Counts one full-window feed; true (and the count restarts) when the stage is due.
        bool due() {
            if (++count < period) return false;
            count = 0;
            return true;
        }
    };

    // What one feed produced, in delivery order.
    struct Scores {
        std::optional<float> attention;
        std::optional<MeditationScores> meditation;
        std::optional<float> stress;
        std::optional<float> emotion;
    };

    Scores run_due_stages(std::span<const float> window);
    void deliver(const std::string& device_id, const Scores& scores) const;

    const ModelImages models_;

    std::mutex mutex_;  // the engine lock: initialisation, shutdown and every feed
    std::atomic<bool> initialized_{false};
    std::optional<Scheduled<AttentionAlgo>> attention_;
    std::optional<Scheduled<MeditationAlgo>> meditation_;
    std::optional<EmotionAlgo> emotion_;
    std::optional<Scheduled<StressAlgo>> stress_;
    std::unordered_map<std::string, DeviceEegWindow> windows_;
    std::vector<float> analysis_window_ = std::vector<float>(WINDOW_LENGTH);

    AttentionSlot attention_callback_;
    MeditationSlot meditation_callback_;
    EmotionSlot emotion_callback_;
    StressSlot stress_callback_;
};

// The process-wide engine, on the embedded models; created uninitialised on
// first use and never destroyed.
AlgoEngine& engine();

}  // namespace vorna::algo

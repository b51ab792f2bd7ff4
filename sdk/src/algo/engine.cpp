/*
 * Runs the process-wide EEG engine. initialize loads each stage on its own, and shutdown drops the
 * stages and device windows. feed appends channel 0 to a per-device ring and, once that ring has
 * filled, copies it out oldest first and runs the due stages, all under one mutex. The scores
 * reach the callbacks only after the lock is released.
 */
#include "algo/engine.hpp"

#include "algo/embedded_models.hpp"
#include "utils/log.hpp"

#include <algorithm>

namespace vorna::algo {
namespace {
constexpr std::string_view kTarget = "vorna_sdk::algo::engine";
constexpr int kStageCount = 4;  // attention, meditation, emotion, stress
}  // namespace

ModelImages embedded_models() {
    return {.attention = embedded::attention(), .meditation = embedded::meditation(), .stress = embedded::stress()};
}

AlgoEngine& engine() {
    // Leaked on purpose: listener threads may still feed while the process exits.
    static auto* instance = new AlgoEngine(embedded_models());
    return *instance;
}

void AlgoEngine::DeviceEegWindow::push(float sample) {
    samples[write_pos] = sample;
    // Once the ring is full, write_pos is the next slot to overwrite and so always marks the
    // oldest sample.
    if (++write_pos == WINDOW_LENGTH) {
        write_pos = 0;
        is_full = true;
    }
}

void AlgoEngine::DeviceEegWindow::copy_oldest_first(std::span<float> out) const {
    // Copies [write_pos, end) and then [0, write_pos); e.g. write_pos 300 puts samples 300..1199
    // first, then 0..299. out must hold WINDOW_LENGTH floats.
    auto next = std::copy(samples.begin() + static_cast<std::ptrdiff_t>(write_pos), samples.end(), out.begin());
    std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(write_pos), next);
}

void AlgoEngine::initialize() {
    std::lock_guard lock(mutex_);
    if (initialized()) {
        LOG_DEBUG(kTarget, "Algo engine already initialized");
        return;
    }
    LOG_INFO(kTarget, "Initializing EEG algo engine...");

    // Each stage is tried on its own: a failure only logs and leaves that optional empty, so the
    // later stages still load.
    if (auto stage = AttentionAlgo::create(models_.attention)) {
        attention_.emplace(std::move(stage.value()), ATTENTION_PERIOD);
        LOG_INFO(kTarget, "  ✓ Attention model loaded");
    } else {
        LOG_WARN(kTarget, "  ✗ Attention model failed: {}", stage.error());
    }
    if (auto stage = MeditationAlgo::create(models_.meditation)) {
        meditation_.emplace(std::move(stage.value()), MEDITATION_PERIOD);
        LOG_INFO(kTarget, "  ✓ Meditation model loaded");
    } else {
        LOG_WARN(kTarget, "  ✗ Meditation model failed: {}", stage.error());
    }
    if (auto stage = EmotionAlgo::create()) {
        emotion_.emplace(std::move(stage.value()));
        LOG_INFO(kTarget, "  ✓ Emotion algo loaded (placeholder)");
    } else {
        LOG_WARN(kTarget, "  ✗ Emotion algo failed: {}", stage.error());
    }
    if (auto stage = StressAlgo::create(models_.stress)) {
        stress_.emplace(std::move(stage.value()), STRESS_PERIOD);
        LOG_INFO(kTarget, "  ✓ Stress model loaded");
    } else {
        LOG_WARN(kTarget, "  ✗ Stress model failed: {}", stage.error());
    }

    const int loaded = int{attention_.has_value()} + int{meditation_.has_value()} + int{emotion_.has_value()} +
                       int{stress_.has_value()};
    // Set last, after every stage slot is decided, so feed's unlocked check sees true only once
    // initialisation has finished.
    initialized_.store(true, std::memory_order_release);
    LOG_INFO(kTarget, "EEG algo engine initialized ({}/{} models loaded, channel={})", loaded, kStageCount,
             ANALYSIS_CHANNEL);
}

void AlgoEngine::shutdown() {
    std::lock_guard lock(mutex_);
    if (!initialized()) return;
    const size_t devices = windows_.size();
    attention_.reset();
    meditation_.reset();
    emotion_.reset();
    stress_.reset();
    windows_.clear();
    // Cleared under the lock, so a feed already waiting for it re-checks the flag and returns
    // without touching the dropped stages.
    initialized_.store(false, std::memory_order_release);
    LOG_INFO(kTarget, "EEG algo engine shut down ({} device(s) cleared)", devices);
}

void AlgoEngine::feed(const std::string& device_id, std::span<const float> voltages, uint64_t num_channels) {
    if (!initialized()) return;
    Scores scores;
    {
        std::lock_guard lock(mutex_);
        if (!initialized()) return;  // shut down while this feed waited
        // operator[] creates an empty ring the first time a device id is seen; windows live until
        // shutdown.
        DeviceEegWindow& window = windows_[device_id];

        // Channel 0 of each complete sample; a trailing partial sample is ignored.
        // A channel count of 0 reads as one channel: every voltage is a sample.
        const uint64_t c = std::max<uint64_t>(1, num_channels);
        const uint64_t n = voltages.size();
        if (n >= c) {
            // Counts whole samples only; e.g. 10 voltages with 3 channels give k = 3, taking
            // voltages 0, 3 and 6 and ignoring the last one.
            const uint64_t k = n / c;
            for (uint64_t i = 0; i < k; ++i) window.push(voltages[i * c]);
        }
        // Until 1200 samples have arrived nothing runs and the stage counters do not advance.
        if (!window.is_full) return;

        window.copy_oldest_first(analysis_window_);
        // analysis_window_ is one buffer shared by every device, which is why the copy and the
        // stage runs both stay inside the lock.
        scores = run_due_stages(analysis_window_);
    }
    deliver(device_id, scores);
}

AlgoEngine::Scores AlgoEngine::run_due_stages(std::span<const float> window) {
    Scores scores;
    // due() is evaluated only for present stages; a failed run has still restarted its count, so
    // the next attempt waits a full period.
    if (attention_ && attention_->due()) {
        if (auto r = attention_->stage.run(window))
            scores.attention = *r;
        else
            LOG_WARN(kTarget, "Attention prediction error: {}", r.error());
    }
    if (meditation_ && meditation_->due()) {
        if (auto r = meditation_->stage.run(window))
            scores.meditation = *r;
        else
            LOG_WARN(kTarget, "Meditation prediction error: {}", r.error());
    }
    if (stress_ && stress_->due()) {
        if (auto r = stress_->stage.run(window)) {
            scores.stress = *r;
            // Emotion is offered only successful stress scores, so it updates once per DIVIDER
            // successful stress runs.
            if (emotion_) scores.emotion = emotion_->offer(*r);
        } else {
            LOG_WARN(kTarget, "Stress prediction error: {}", r.error());
        }
    }
    return scores;
}

void AlgoEngine::deliver(const std::string& device_id, const Scores& scores) const {
    if (scores.attention) attention_callback_.invoke(device_id, *scores.attention);
    if (scores.meditation)
        meditation_callback_.invoke(device_id, scores.meditation->awareness, scores.meditation->relaxation);
    if (scores.stress) stress_callback_.invoke(device_id, *scores.stress);
    if (scores.emotion) emotion_callback_.invoke(device_id, *scores.emotion);
}

}  // namespace vorna::algo

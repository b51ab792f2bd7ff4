#include "testing/mock_headset.hpp"

#include "model/callbacks.hpp"
#include "model/device.hpp"
#include "proto/frame_builder.hpp"
#include "testing/generators.hpp"
#include "testing/mock_transport.hpp"
#include "utils/host_clock.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace vorna::testing {
namespace {

constexpr const char* TARGET = "vorna_sdk::testing::mock_headset";

namespace pv = ::proto::vorna;
using Clock = std::chrono::steady_clock;

// A notification carries at most this many bytes (a common BLE data length),
// so frames reach the parser in pieces as they do from a real headset.
constexpr std::size_t NOTIFICATION_BYTES = 244;
constexpr uint32_t EEG_SAMPLES_PER_PACKET = 50;
constexpr uint32_t IMU_PACKET_MS = 50;
constexpr uint32_t PPG_RAW_RATE_HZ = 25;
constexpr uint32_t EEG_FILTER_DEFAULT = 1;
// Headset seconds between battery steps of one percent.
constexpr double BATTERY_STEP_S = 60.0;
constexpr uint8_t BATTERY_FULL = 100;
constexpr uint8_t BATTERY_EMPTY = 5;
constexpr double MAX_SPEED = 1000.0;
constexpr double MAX_DRIFT_PPM = 100000.0;
constexpr auto ANSWER_DELAY = std::chrono::milliseconds(10);  // as the responder

// One sensor stream: its packets are numbered from 0 from the moment it was
// switched on, and packet k is sent when its last sample is taken.
struct Stream {
    bool on = false;
    double rate_hz = 0;    // samples per headset second
    uint32_t samples = 0;  // per packet
    uint32_t next_seq = 0;
    Clock::time_point started;  // host time at which the stream was switched on

    // Headset milliseconds since the stream started, at the first sample of packet `seq`.
    uint32_t timestamp_ms(uint32_t seq) const {
        return static_cast<uint32_t>(static_cast<double>(seq) * samples * 1000.0 / rate_hz);
    }
    double headset_seconds_until_sent(uint32_t seq) const { return (static_cast<double>(seq) + 1) * samples / rate_hz; }

    void start(double rate, uint32_t per_packet, Clock::time_point now) {
        if (on && rate == rate_hz && per_packet == samples) return;  // unchanged: keep streaming
        on = true;
        rate_hz = rate;
        samples = per_packet;
        next_seq = 0;
        started = now;
    }
};

// The packets' content. Generated signals today; playing a recording back
// means a second implementation that returns the recorded packet for `seq`.
class GeneratedPackets {
public:
    pv::VornaResp eeg(uint32_t seq, const Stream& s, pv::EegSampleRate::Enum rate, uint32_t filter) const {
        pv::VornaResp resp;
        auto* eeg = resp.mutable_sensor_data()->mutable_eeg_data();
        eeg->set_seq_num(seq);
        eeg->set_timestamp_ms(s.timestamp_ms(seq));
        eeg->set_sample_rate_hz(rate);
        eeg->set_filter(filter);
        fill_eeg_samples(*eeg, seq, s.samples, static_cast<uint32_t>(s.rate_hz), Waveform::Sine);
        return resp;
    }
    pv::VornaResp imu(uint32_t seq, const Stream& s, pv::ImuSampleRate::Enum rate, bool acc, bool gyro) const {
        pv::VornaResp resp;
        auto* imu = resp.mutable_sensor_data()->mutable_imu_data();
        imu->set_seq_num(seq);
        imu->set_timestamp_ms(s.timestamp_ms(seq));
        imu->set_sample_rate(rate);
        fill_imu_samples(*imu, s.samples, acc, gyro);
        return resp;
    }
    pv::VornaResp ppg(uint32_t seq, const Stream& s, pv::PpgReportRate::Enum rate, uint32_t mode) const {
        pv::VornaResp resp;
        auto* ppg = resp.mutable_sensor_data()->mutable_ppg_data();
        ppg->set_seq_num(seq);
        ppg->set_timestamp_ms(s.timestamp_ms(seq));
        ppg->set_report_rate(rate);
        ppg->set_mode(mode);
        fill_ppg_report(*ppg->mutable_report(), seq, seq * s.samples, s.samples);
        return resp;
    }
};

std::optional<uint32_t> ppg_reports_per_second(pv::PpgReportRate::Enum rate) {
    switch (rate) {
    case pv::PpgReportRate::PPG_REPORT_RATE_1HZ: return 1;
    case pv::PpgReportRate::PPG_REPORT_RATE_5HZ: return 5;
    case pv::PpgReportRate::PPG_REPORT_RATE_25HZ: return 25;
    default: return std::nullopt;
    }
}

bool is_eeg_rate(uint32_t rate) { return rate == 250 || rate == 256 || rate == 500 || rate == 512; }
bool is_imu_rate(uint32_t rate) {
    return rate == 25 || rate == 50 || rate == 100 || rate == 200 || rate == 400 || rate == 800;
}

class MockHeadset : public std::enable_shared_from_this<MockHeadset> {
public:
    MockHeadset(std::string device_id, const MockHeadsetOptions& options)
        : id_(std::move(device_id)),
          speed_(options.speed),
          drift_(options.drift_ppm * 1e-6),
          loss_(options.loss),
          random_(options.seed ? *options.seed : std::random_device{}()),
          strand_(asio::make_strand(rt::executor())),
          timer_(strand_),
          started_(Clock::now()),
          started_host_time_(host_time_now()) {}

    void start() {
        asio::co_spawn(strand_, run(shared_from_this()), [id = id_](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                LOG_ERROR(TARGET, "Mock headset {} stopped: {}", id, e.what());
            }
        });
    }

    void stop() {
        asio::post(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            self->timer_.cancel();
        });
    }

    void configure(pv::SensorConfig config) {
        asio::post(strand_, [self = shared_from_this(), config = std::move(config)] {
            self->apply(config);
            self->timer_.cancel();  // the loop looks at the new schedule
        });
    }

    // An answer goes out on the same link as the stream, 10 ms after the
    // request, never between two notifications of one packet.
    void answer(std::vector<uint8_t> frame) {
        asio::co_spawn(strand_, answer_later(shared_from_this(), std::move(frame)), asio::detached);
    }

    MockHeadsetCounts counts() const {
        std::lock_guard lock(counts_mutex_);
        return counts_;
    }

private:
    // Host time that `headset_seconds` of the headset's clock take.
    Clock::duration host_duration(double headset_seconds) const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(headset_seconds / speed_ / (1.0 + drift_)));
    }
    Clock::time_point due(const Stream& s) const {
        return s.started + host_duration(s.headset_seconds_until_sent(s.next_seq));
    }
    Clock::time_point battery_due() const { return started_ + host_duration(battery_steps_ * BATTERY_STEP_S); }
    uint32_t headset_ms(Clock::time_point now) const {
        const double host_s = std::chrono::duration<double>(now - started_).count();
        return static_cast<uint32_t>(host_s * speed_ * (1.0 + drift_) * 1000.0);
    }

    void apply(const pv::SensorConfig& config) {
        const auto now = Clock::now();
        if (config.has_eeg_config()) {
            const auto& c = config.eeg_config();
            const uint32_t rate = static_cast<uint32_t>(c.sample_rate());
            if (c.eeg_subscription() && is_eeg_rate(rate)) {
                eeg_.start(rate, EEG_SAMPLES_PER_PACKET, now);
                eeg_rate_ = c.sample_rate();
                eeg_filter_ = c.filter() != 0 ? c.filter() : EEG_FILTER_DEFAULT;
            } else {
                eeg_.on = false;
            }
        }
        if (config.has_imu_config()) {
            const auto& c = config.imu_config();
            const uint32_t rate = static_cast<uint32_t>(c.sample_rate());
            if ((c.acc_subscription() || c.gyro_subscription()) && is_imu_rate(rate)) {
                imu_.start(rate, std::max<uint32_t>(1, rate * IMU_PACKET_MS / 1000), now);
                imu_rate_ = c.sample_rate();
                imu_acc_ = c.acc_subscription();
                imu_gyro_ = c.gyro_subscription();
            } else {
                imu_.on = false;
            }
        }
        if (config.has_ppg_config()) {
            const auto& c = config.ppg_config();
            const auto reports = ppg_reports_per_second(c.ppg_rate());
            if (c.ppg_mode() != 0 && reports) {
                ppg_.start(PPG_RAW_RATE_HZ, PPG_RAW_RATE_HZ / *reports, now);
                ppg_rate_ = c.ppg_rate();
                ppg_mode_ = c.ppg_mode();
            } else {
                ppg_.on = false;
            }
        }
        LOG_DEBUG(TARGET, "Mock headset {}: eeg {}, imu {}, ppg {}", id_, eeg_.on, imu_.on, ppg_.on);
    }

    static asio::awaitable<void> run(std::shared_ptr<MockHeadset> self) { co_await self->loop(); }

    static asio::awaitable<void> answer_later(std::shared_ptr<MockHeadset> self, std::vector<uint8_t> frame) {
        asio::steady_timer delay(self->strand_, ANSWER_DELAY);
        co_await delay.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        self->notify(frame, self->arrival_time(Clock::now()));
    }

    asio::awaitable<void> loop() {
        send_event(pv::DeviceEventType::PowerOn, started_);
        send_battery();
        while (!stopped_) {
            Clock::time_point next = battery_due();
            for (const Stream* s : {&eeg_, &imu_, &ppg_})
                if (s->on) next = std::min(next, due(*s));
            timer_.expires_at(next);
            co_await timer_.async_wait(
                asio::experimental::as_tuple(asio::use_awaitable));  // cancelled on (re)configuration
            if (stopped_) break;
            const auto now = Clock::now();
            // Packets that fell due while the receive path was busy go out now, in order.
            while (eeg_.on && due(eeg_) <= now) send(eeg_, packets_.eeg(eeg_.next_seq, eeg_, eeg_rate_, eeg_filter_));
            while (imu_.on && due(imu_) <= now)
                send(imu_, packets_.imu(imu_.next_seq, imu_, imu_rate_, imu_acc_, imu_gyro_));
            while (ppg_.on && due(ppg_) <= now) send(ppg_, packets_.ppg(ppg_.next_seq, ppg_, ppg_rate_, ppg_mode_));
            if (battery_due() <= now) send_battery();
        }
        LOG_DEBUG(TARGET, "Mock headset {} stopped", id_);
    }

    void send(Stream& stream, const pv::VornaResp& packet) {
        const double host_time = arrival_time(due(stream));
        ++stream.next_seq;
        const bool lost = loss_ > 0 && std::bernoulli_distribution(loss_)(random_);
        {
            std::lock_guard lock(counts_mutex_);
            ++(lost ? counts_.lost : counts_.sent);
        }
        if (!lost) notify(proto::frame_response(packet), host_time);
    }

    // The level as the battery characteristic notifies it.
    void send_battery() {
        const int level = std::max<int>(BATTERY_EMPTY, BATTERY_FULL - static_cast<int>(battery_steps_));
        ++battery_steps_;
        callbacks::battery_level().invoke(id_, static_cast<uint8_t>(level));
    }

    void send_event(pv::DeviceEventType::Enum type, Clock::time_point now) {
        pv::VornaResp event;
        event.mutable_device_event()->set_timestamp(headset_ms(now));
        event.mutable_device_event()->set_type(type);
        notify(proto::frame_response(event), arrival_time(now));
    }

    void notify(const std::vector<uint8_t>& frame, double host_time) {
        const std::span<const uint8_t> bytes(frame);
        for (std::size_t at = 0; at < bytes.size(); at += NOTIFICATION_BYTES)
            model::receive_data(id_, bytes.subspan(at, std::min(NOTIFICATION_BYTES, bytes.size() - at)), host_time);
    }

    // The host time that what falls due at `due` and is sent now carries: the
    // wall clock in real time; when faster, a clock that runs `speed` times as
    // fast from the headset's start, so that an accelerated run is timed as
    // the same run in real time would be, plus the real time it is late by (a
    // busy runtime delays it as it would a real-time run). Stamped with the
    // wall clock, its streams would run `speed` times faster than their rates
    // say, which the receiver's sample clocks rightly refuse to follow (they
    // allow a headset clock 0.1 % off).
    double arrival_time(Clock::time_point due) const {
        if (speed_ == 1.0) return host_time_now();
        using Seconds = std::chrono::duration<double>;
        const double on_time = started_host_time_ + Seconds(due - started_).count() * speed_;
        return on_time + Seconds(std::max(Clock::now() - due, Clock::duration::zero())).count();
    }

    const std::string id_;
    const double speed_;
    const double drift_;
    const double loss_;
    // Everything below is touched on the strand only, but for the counts.
    std::mt19937_64 random_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    const Clock::time_point started_;  // the headset's start, on both clocks
    const double started_host_time_;
    bool stopped_ = false;
    uint32_t battery_steps_ = 0;
    GeneratedPackets packets_;
    Stream eeg_, imu_, ppg_;
    pv::EegSampleRate::Enum eeg_rate_ = pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ;
    uint32_t eeg_filter_ = EEG_FILTER_DEFAULT;
    pv::ImuSampleRate::Enum imu_rate_ = pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ;
    bool imu_acc_ = true, imu_gyro_ = true;
    pv::PpgReportRate::Enum ppg_rate_ = pv::PpgReportRate::PPG_REPORT_RATE_25HZ;
    uint32_t ppg_mode_ = 0;
    mutable std::mutex counts_mutex_;
    MockHeadsetCounts counts_;
};

struct Headsets {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MockHeadset>> running;
};

Headsets& headsets() {
    static auto* all = new Headsets();  // leaked: no static destructor races a worker at exit
    return *all;
}

std::shared_ptr<MockHeadset> find_headset(const std::string& device_id) {
    auto& all = headsets();
    std::lock_guard lock(all.mutex);
    auto it = all.running.find(device_id);
    return it == all.running.end() ? nullptr : it->second;
}

void headset_write(const std::string& device_id, const std::vector<uint8_t>& frame) {
    auto headset = find_headset(device_id);
    if (!headset) return mock_write(device_id, frame);
    auto req = read_request(frame);
    if (req && req->has_sensor_config()) headset->configure(req->sensor_config());
    if (auto reply = generate_response(frame)) headset->answer(std::move(*reply));
}

}  // namespace

std::optional<std::string> check_options(const MockHeadsetOptions& options) {
    if (!(options.speed > 0 && options.speed <= MAX_SPEED))
        return fmt::format("speed must be above 0 and at most {}, got {}", MAX_SPEED, options.speed);
    if (!(options.loss >= 0 && options.loss < 1)) return fmt::format("loss must be in [0, 1), got {}", options.loss);
    if (!(std::abs(options.drift_ppm) <= MAX_DRIFT_PPM))
        return fmt::format("drift_ppm must be within +-{}, got {}", MAX_DRIFT_PPM, options.drift_ppm);
    return std::nullopt;
}

std::optional<std::string> start_mock_headset(const std::string& device_id, const MockHeadsetOptions& options) {
    if (auto problem = check_options(options)) return problem;
    auto headset = std::make_shared<MockHeadset>(device_id, options);
    std::shared_ptr<MockHeadset> previous;
    {
        auto& all = headsets();
        std::lock_guard lock(all.mutex);
        previous = std::exchange(all.running[device_id], headset);
    }
    if (previous) previous->stop();
    callbacks::write().set(headset_write);
    headset->start();
    LOG_INFO(TARGET, "Mock headset started: {} (speed {}, loss {}, drift {} ppm)", device_id, options.speed,
             options.loss, options.drift_ppm);
    return std::nullopt;
}

bool stop_mock_headset(const std::string& device_id) {
    std::shared_ptr<MockHeadset> headset;
    {
        auto& all = headsets();
        std::lock_guard lock(all.mutex);
        auto it = all.running.find(device_id);
        if (it == all.running.end()) return false;
        headset = std::move(it->second);
        all.running.erase(it);
    }
    headset->stop();
    LOG_INFO(TARGET, "Mock headset stopped: {}", device_id);
    return true;
}

std::optional<MockHeadsetCounts> mock_headset_counts(const std::string& device_id) {
    auto headset = find_headset(device_id);
    if (!headset) return std::nullopt;
    return headset->counts();
}

}  // namespace vorna::testing

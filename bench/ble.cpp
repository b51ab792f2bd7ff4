// Our BlueZ client over the simulated headset: command round trip (write a
// request frame, wait for the answer frame in the notifications) and the rate
// at which notified EEG frames come out of the notification stream.
//
// Run through bench/ble.py, which starts the private bus with the fake BlueZ,
// triggers the burst when this program prints "ready", and measures a Python
// client (bleak) against the same peer. Prints `name: value unit` lines.
#include "ble/bluez_client.hpp"
#include "utils/runtime.hpp"
#include "vorna.pb.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHeadset = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
// The service UUID filters the scan; the next two pick, by exact string match, the characteristic
// that takes requests and the one that notifies answers and EEG frames.
constexpr const char* kPrimary = "4de5a20c-0001-ae20-bf63-0242ac130002";
constexpr const char* kWrite = "4de5a20c-0002-ae20-bf63-0242ac130002";
constexpr const char* kNotify = "4de5a20c-0003-ae20-bf63-0242ac130002";
// Commands timed one at a time; in the sorted list of 300 the median is read at index 150 and the
// p99 at index 297.
constexpr int kRoundTrips = 300;
constexpr int kBurst = 2000;

// Bitwise CRC-16 with the reflected polynomial 0xA001 from an initial 0xFFFF, over header and
// payload, appended low byte first.
uint16_t crc16(const std::string& data) {
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

ble::Bytes request(uint32_t msg_id) {
    proto::vorna::VornaReq req;
    req.set_msg_id(msg_id);
    req.set_get_device_info(true);
    std::string payload = req.SerializeAsString();
    // Header of twelve bytes: seven fixed ones, the payload length in two little-endian bytes,
    // then three more; Frames::feed reads the length at offsets 7 and 8 and the payload from 12,
    // so a 10-byte payload makes a 24-byte frame.
    std::string frame = "ZVKQ\x02\x20\x01";
    frame += {static_cast<char>(payload.size()), static_cast<char>(payload.size() >> 8), 0, 1, 0};
    frame += payload;
    uint16_t crc = crc16(frame);
    frame += {static_cast<char>(crc), static_cast<char>(crc >> 8)};
    return ble::Bytes(frame.begin(), frame.end());
}

// Cuts whole frames out of the notified bytes (the peer sends no junk here).
struct Frames {
    std::string buffer;
    // Appends the chunk and pops every complete frame; a partial frame stays in buffer until the
    // next notification, so frames split across notifications still parse.
    std::vector<proto::vorna::VornaResp> feed(const ble::Bytes& bytes) {
        buffer.append(bytes.begin(), bytes.end());
        std::vector<proto::vorna::VornaResp> out;
        // 14 is the 12-byte header plus the 2-byte CRC, the least a frame can be; the payload is
        // taken by its length field alone.
        while (buffer.size() >= 14) {
            std::size_t length = static_cast<uint8_t>(buffer[7]) | static_cast<uint8_t>(buffer[8]) << 8;
            if (buffer.size() < length + 14) break;
            proto::vorna::VornaResp resp;
            resp.ParseFromArray(buffer.data() + 12, static_cast<int>(length));
            out.push_back(std::move(resp));
            buffer.erase(0, length + 14);
        }
        return out;
    }
};

// User plus system CPU of the whole process, in seconds, so it counts every thread of the process,
// not only this coroutine.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class T>
T must(ble::BleResult<T> result, const char* what) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error()));
    return std::move(result.value());
}

asio::awaitable<int> run() {
    auto created = co_await ble::Manager::create();
    auto manager = must(std::move(created), "manager");
    auto adapter = must(manager->adapters(), "adapters").at(0);
    auto events = must(adapter.events(), "events");
    // Named: g++ 12 rejects a braced list inside a co_await expression ("array used as initializer").
    std::vector<std::string> filter{kPrimary};
    auto scanning = co_await adapter.start_scan(filter);
    must(std::move(scanning), "scan");
    while (!adapter.peripheral(kHeadset)) co_await events.next();
    auto headset = must(adapter.peripheral(kHeadset), "peripheral");
    auto connected = co_await headset.connect();
    must(std::move(connected), "connect");
    auto resolved = co_await headset.discover_services();
    must(std::move(resolved), "services");
    ble::Characteristic tx, rx;
    for (auto& c : headset.characteristics()) {
        if (c.uuid == kWrite) tx = c;
        if (c.uuid == kNotify) rx = c;
    }
    auto subscribed = co_await headset.subscribe(rx);
    must(std::move(subscribed), "subscribe");
    auto notifications = must(headset.notifications(), "notifications");
    Frames frames;

    std::vector<double> micros;
    for (uint32_t id = 1; id <= kRoundTrips; ++id) {
        auto start = Clock::now();
        auto written = co_await headset.write(tx, request(id), ble::WriteType::WithoutResponse);
        must(std::move(written), "write");
        for (bool answered = false; !answered;) {
            auto note = co_await notifications.next();
            if (!note) throw std::runtime_error("notifications ended");
            // Frames whose msg_id differs, such as EEG data, are dropped; the timer stops at the
            // first notification batch that carries this id.
            for (auto& resp : frames.feed(note->value)) answered = answered || resp.msg_id() == id;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());

    std::printf("ready %d\n", kBurst);
    // Flushed at once because stdout to a pipe is block-buffered and the driver waits on this
    // line.
    std::fflush(stdout);
    int received = 0;
    Clock::time_point first, last;
    double cpu_first = 0, cpu_last = 0;
    while (received < kBurst) {
        auto note = co_await notifications.next();
        if (!note) throw std::runtime_error("notifications ended");
        for (auto& resp : frames.feed(note->value)) {
            if (!resp.sensor_data().has_eeg_data()) continue;
            last = Clock::now();
            cpu_last = cpu_seconds();
            // Clock and CPU are read on every EEG frame, so first and last bracket kBurst - 1
            // intervals; 2000 frames over 1.999 s give 1999 / 1.999 = 1000 frames/s.
            if (received++ == 0) {
                first = last;
                cpu_first = cpu_last;
            }
        }
    }
    double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("ble_command_round_trip_median: %.0f us\n", micros[micros.size() / 2]);
    std::printf("ble_command_round_trip_p99: %.0f us\n", micros[micros.size() * 99 / 100]);
    std::printf("ble_notification_throughput: %.0f frames/s\n", (kBurst - 1) / seconds);
    std::printf("ble_client_cpu_per_frame: %.1f us\n", (cpu_last - cpu_first) * 1e6 / (kBurst - 1));
    co_await headset.disconnect();
    co_return 0;
}

asio::awaitable<std::optional<int>> guarded() {
    try {
        co_return co_await run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ble: %s\n", e.what());
        co_return 1;
    }
}

}  // namespace

int main() {
    auto done = asio::co_spawn(rt::executor(), guarded(), asio::use_future);
    // Bounds the whole run, discovery and burst included, at 120 s.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "bench_ble: timed out\n");
        return 1;
    }
    return done.get().value_or(1);
}

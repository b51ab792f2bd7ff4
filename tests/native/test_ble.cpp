// The BLE library against the fake BlueZ (tests/peers/bus.py) on a private
// dbus-daemon: the real libdbus traffic, a simulated headset behind it.
#include "ble/bluez_client.hpp"
#include "log_capture.hpp"
#include "utils/runtime.hpp"
#include "vorna.pb.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>

// environ is passed to posix_spawnp below, so python3 runs with the test process's environment.
extern char** environ;

namespace {

using namespace vorna;
using namespace std::chrono_literals;
using ble::CentralEvent;
using Kind = ble::CentralEvent::Kind;

// Object path of the simulated headset on adapter hci0; the peer's control commands name it by the
// address on the next line instead.
constexpr const char* kHeadset = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kHeadsetAddress = "AA:BB:CC:DD:EE:01";
// UUIDs are written in lowercase hyphenated form, the form the library reports and the form find
// compares against exactly.
constexpr const char* kWriteUuid = "4de5a20c-0002-ae20-bf63-0242ac130002";
constexpr const char* kNotifyUuid = "4de5a20c-0003-ae20-bf63-0242ac130002";
constexpr const char* kPrimary = "4de5a20c-0001-ae20-bf63-0242ac130002";
constexpr const char* kBattery = "00002a19-0000-1000-8000-00805f9b34fb";

// --- the peer process ---------------------------------------------------------------------

// Runs tests/peers/bus.py: a private bus with the fake BlueZ, driven by control lines.
class FakeBluez {
public:
    // The command line is python3, the script, one --set pair per option, and --no-bluez when the
    // bus should run without the fake BlueZ. The strings in argv must outlive posix_spawnp because
    // args points into them.
    explicit FakeBluez(const std::vector<std::string>& options, bool bluez) {
        auto script = std::filesystem::path(VORNA_SOURCE_DIR) / "tests" / "peers" / "bus.py";
        std::vector<std::string> argv = {"python3", script.string()};
        for (auto& option : options) argv.insert(argv.end(), {"--set", option});
        if (!bluez) argv.push_back("--no-bluez");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        // Control lines go to the child's stdin through in, and its stdout comes back through out.
        // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child new
        // descriptors 0 and 1, which do not carry the flag.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of in and the read end of out; the child's ends were
        // closed above so each side sees end of file when the other closes.
        to_peer_ = in[1];
        from_peer_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start python3");
        // The peer must print DBUS_SYSTEM_BUS_ADDRESS=<address> and then ready, each within 20 s;
        // anything else aborts the fixture, with the first line in the message.
        std::string first = read_line(20s);
        if (first.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0 || read_line(20s) != "ready")
            throw std::runtime_error("fake BlueZ did not start: " + first);
        // Everything after the first '=' is taken, so an address that itself contains '=' stays
        // whole.
        address_ = first.substr(first.find('=') + 1);
    }

    // Waits through up to 100 polls of 50 ms, five seconds in all, for the child to exit by
    // itself; only then is it killed and reaped with a blocking waitpid so no zombie is left.
    ~FakeBluez() {
        ::close(to_peer_);  // end of input stops the peer and its bus
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(from_peer_);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ::close(from_peer_);
    }

    const std::string& address() const { return address_; }

    // Sends a control line; returns what follows "ok".
    std::string command(const std::string& line) {
        // A reply that does not start with ok becomes an exception carrying the command and the
        // reply. The text after the first three characters is returned, so "ok true" yields "true"
        // and a bare "ok" yields an empty string.
        std::string text = line + "\n";
        if (::write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("peer gone");
        std::string reply = read_line(10s);
        if (reply.rfind("ok", 0) != 0) throw std::runtime_error(line + ": " + reply);
        return reply.size() > 3 ? reply.substr(3) : "";
    }

private:
    // The deadline covers the whole line, not each read: a line that arrives in several chunks
    // must be complete within limit in total.
    std::string read_line(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Lines already buffered are served first, so bytes read past one newline stay in
            // buffer_ for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{from_peer_, POLLIN, 0};
            // A spent deadline, a poll timeout and a poll error all end in the same exception.
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("no answer from the fake BlueZ");
            char chunk[512];
            ssize_t n = ::read(from_peer_, chunk, sizeof chunk);
            // A read of zero bytes means the child closed its stdout.
            if (n <= 0) throw std::runtime_error("the fake BlueZ exited");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // buffer_ holds bytes already read but not yet returned as a line.
    pid_t pid_ = -1;
    int to_peer_ = -1, from_peer_ = -1;
    std::string address_, buffer_;
};

// --- coroutine helpers -----------------------------------------------------------------------

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);  // use_future wants a default-constructible result
}

// Spawns the awaitable on the library's executor and blocks the test thread for at most limit, 20
// s by default, throwing if it has not finished by then. The optional from optional_of is
// dereferenced unchecked.
template <class T>
T wait(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    auto future = asio::co_spawn(rt::executor(), optional_of(std::move(task)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not finish");
    return std::move(*future.get());
}

// Drains a stream in the background so tests can wait for what arrived.
template <class T>
class Collector {
public:
    // The drain coroutine gets its own shared_ptr to the state, so it can keep writing after the
    // Collector is gone, as in headset(), where the collector leaves scope while its stream is
    // still open.
    explicit Collector(ble::Stream<T> stream) : state_(std::make_shared<State>()) {
        rt::spawn(drain(std::move(stream), state_));
    }

    // The predicate runs under the mutex on every wakeup and sees every item collected so far; the
    // result is false if limit passes first.
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, limit, [&] { return done(state_->items); });
    }
    bool wait_ended(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<T> items() {
        std::lock_guard lock(state_->mutex);
        return state_->items;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<T> items;
        bool ended = false;
    };
    // Pulls items until next() yields an empty optional, which ends the stream. Each push and the
    // final ended flag wake all waiters.
    static asio::awaitable<void> drain(ble::Stream<T> stream, std::shared_ptr<State> state) {
        while (auto item = co_await stream.next()) {
            std::lock_guard lock(state->mutex);
            state->items.push_back(std::move(*item));
            state->cv.notify_all();
        }
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->cv.notify_all();
    }
    std::shared_ptr<State> state_;
};

// Builds a predicate for Collector::wait_for. An empty peripheral matches an event of that kind
// from any device. kind and peripheral are copied into the lambda so it outlives this call.
auto has_event(Kind kind, std::string peripheral = {}) {
    return [kind, peripheral](const std::vector<CentralEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](auto& e) {
            return e.kind == kind && (peripheral.empty() || e.peripheral == peripheral);
        });
    };
}

// CPU time this process spends while the test thread sleeps.
std::chrono::microseconds cpu_while_idle(std::chrono::milliseconds span) {
    // Adds user and system time of the whole process, the library's own threads included, so busy
    // work on any thread shows up. The summed microsecond fields may exceed one second, which the
    // duration sum absorbs.
    auto cpu = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    auto before = cpu();
    std::this_thread::sleep_for(span);
    return cpu() - before;
}

// --- frames ------------------------------------------------------------------------------------

uint16_t crc16(const std::string& data) {
    // Reflected CRC-16 starting from 0xFFFF: each byte is XORed into the low end, then eight shift
    // steps XOR in 0xA001 whenever the bit shifted out was set. An empty string gives 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// Layout as built here: the seven fixed leading bytes, the payload length as two bytes low first,
// three more fixed bytes, the serialized request, then the CRC of everything before it, low byte
// first. The payload starts at offset 12, and a frame is 14 bytes longer than its payload: a
// 6-byte payload gives a 20-byte frame.
ble::Bytes request_frame(const proto::vorna::VornaReq& req) {
    std::string payload = req.SerializeAsString();
    std::string frame = "ZVKQ\x02\x20\x01";
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += static_cast<char>(payload.size() >> 8);
    frame += std::string("\x00\x01\x00", 3);
    frame += payload;
    uint16_t crc = crc16(frame);
    frame += static_cast<char>(crc & 0xFF);
    frame += static_cast<char>(crc >> 8);
    return ble::Bytes(frame.begin(), frame.end());
}

// The answers found in a byte stream (junk between frames skipped).
std::vector<proto::vorna::VornaResp> responses_in(const std::string& bytes) {
    std::vector<proto::vorna::VornaResp> out;
    // Every occurrence of the four-byte marker is tried as a frame start, searching from one byte
    // after the previous one, so a marker inside junk or inside a payload is just another
    // candidate.
    for (std::size_t at = bytes.find("ZVKQ"); at != std::string::npos; at = bytes.find("ZVKQ", at + 1)) {
        // Fewer than 14 bytes left cannot hold even an empty frame, and no later candidate can
        // either, so the scan stops.
        if (at + 14 > bytes.size()) break;
        std::size_t length = static_cast<uint8_t>(bytes[at + 7]) | static_cast<uint8_t>(bytes[at + 8]) << 8;
        // A candidate whose declared length runs past the end is skipped rather than ending the
        // scan, since a later marker may still start a complete frame.
        if (at + 14 + length > bytes.size()) continue;
        std::string frame = bytes.substr(at, 12 + length);
        uint16_t crc = static_cast<uint8_t>(bytes[at + 12 + length]) | static_cast<uint8_t>(bytes[at + 13 + length])
                                                                           << 8;
        proto::vorna::VornaResp resp;
        // Only candidates whose CRC matches and whose payload parses as a response are kept, which
        // is what discards junk and cut-off frames.
        if (crc16(frame) == crc && resp.ParseFromString(frame.substr(12))) out.push_back(resp);
    }
    return out;
}

// Concatenates, in arrival order, the values of every notification from one characteristic, giving
// back the byte stream however the link cut it into notifications.
std::string joined(const std::vector<ble::Notification>& notifications, std::string_view uuid) {
    std::string out;
    for (auto& n : notifications)
        if (n.uuid == uuid) out.append(n.value.begin(), n.value.end());
    return out;
}

// --- the fixture -------------------------------------------------------------------------------

class Ble : public ::testing::Test {
protected:
    // The manager is reset before the peer so the library drops its bus connection before that bus
    // goes away. DBUS_SYSTEM_BUS_ADDRESS then points at the new bus so Manager::create() without
    // an address finds it; calling start again in a loop gives each pass a fresh bus and manager.
    void start(const std::vector<std::string>& options = {}, bool bluez = true) {
        manager_.reset();
        peer_.reset();
        peer_.emplace(options, bluez);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", peer_->address().c_str(), 1);
    }
    // Same order as in start: manager first, then the peer process.
    void TearDown() override {
        manager_.reset();
        peer_.reset();
    }

    // Created lazily on first use with the current timeouts_, so a test that changes timeouts_
    // must do so before its first call.
    std::shared_ptr<ble::Manager> manager() {
        if (!manager_) {
            auto created = wait(ble::Manager::create(timeouts_));
            if (!created) throw std::runtime_error("manager: " + created.error());
            manager_ = created.value();
        }
        return manager_;
    }
    // Throws when listing fails or finds no adapter; otherwise returns the first one listed, hci0
    // in these tests.
    ble::Adapter adapter() {
        auto adapters = manager()->adapters();
        if (!adapters || adapters->empty()) throw std::runtime_error("no adapter");
        return adapters->front();
    }

    // Scans with the primary-service filter until the headset is known.
    ble::Peripheral headset() {
        // The event collector is attached before the scan starts, so a discovery reported at once
        // is not missed. The scan is left running on return.
        auto a = adapter();
        Collector<CentralEvent> events(a.events().value());
        auto scan = wait(a.start_scan({kPrimary}));
        if (!scan) throw std::runtime_error(scan.error());
        if (!events.wait_for(has_event(Kind::DeviceDiscovered, kHeadset))) throw std::runtime_error("not discovered");
        // The lookup succeeds only once discovery has made the device known to the library.
        return a.peripheral(kHeadset).value();
    }

    // Connects, then resolves services, failing the test with the library's error text at either
    // step.
    ble::Peripheral connected_headset() {
        auto p = headset();
        auto connected = wait(p.connect());
        if (!connected) throw std::runtime_error(connected.error());
        auto resolved = wait(p.discover_services());
        if (!resolved) throw std::runtime_error(resolved.error());
        return p;
    }

    // Returns the first characteristic with that UUID; the comparison is exact, so uuid must be in
    // the library's lowercase form.
    static ble::Characteristic find(const ble::Peripheral& p, std::string_view uuid) {
        for (auto& c : p.characteristics())
            if (c.uuid == uuid) return c;
        throw std::runtime_error("no characteristic " + std::string(uuid));
    }

    // Optional so that start can replace the peer process within one test.
    std::optional<FakeBluez> peer_;
    // Read by manager() only when it first creates the manager.
    ble::Timeouts timeouts_;
    std::shared_ptr<ble::Manager> manager_;
};

// --- adapters and scanning ------------------------------------------------------------------------

TEST_F(Ble, ListsAdaptersInOrderWithTheirState) {
    // Two simulated adapters; the list must follow their object paths, hci0 before hci1.
    start({"adapters=2"});
    auto adapters = manager()->adapters();
    ASSERT_TRUE(adapters.ok()) << adapters.error();
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ((*adapters)[0].path(), "/org/bluez/hci0");
    EXPECT_EQ((*adapters)[1].path(), "/org/bluez/hci1");
    EXPECT_EQ((*adapters)[0].description().value(), "hci0 (00:1A:7D:DA:71:00)");
    EXPECT_EQ((*adapters)[0].state().value(), ble::AdapterState::PoweredOn);
    // The manager's description names the bus it connected to, here the private one.
    EXPECT_NE(manager()->description().find(peer_->address()), std::string::npos);
}

TEST_F(Ble, BusWithBluezButNoAdapterListsNone) {
    start({"adapters=0"});
    auto adapters = manager()->adapters();
    ASSERT_TRUE(adapters.ok());
    EXPECT_TRUE(adapters->empty());
}

TEST_F(Ble, PowerChangesArriveAsStateEvents) {
    start();
    auto a = adapter();
    Collector<CentralEvent> events(a.events().value());
    auto states = [](ble::AdapterState s) {
        return [s](const std::vector<CentralEvent>& es) {
            return std::any_of(es.begin(), es.end(),
                               [&](auto& e) { return e.kind == Kind::StateUpdate && e.state == s; });
        };
    };
    // Power changes made on the peer side must arrive as StateUpdate events on the collector
    // opened before them.
    peer_->command("power hci0 off");
    ASSERT_TRUE(events.wait_for(states(ble::AdapterState::PoweredOff)));
    EXPECT_EQ(a.state().value(), ble::AdapterState::PoweredOff);
    EXPECT_FALSE(wait(a.start_scan({})).ok());  // BlueZ: NotReady
    peer_->command("power hci0 on");
    ASSERT_TRUE(events.wait_for(states(ble::AdapterState::PoweredOn)));
}

TEST_F(Ble, DiscoveryReportsWhatTheFilterLetsThrough) {
    struct Case {
        std::vector<std::string> filter;
        bool other_seen;
    };
    const std::string other = "/org/bluez/hci0/dev_11_22_33_44_55_66";
    const std::string nameless = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
    // Two passes: the filter in upper case, which must still match the lowercase service, and no
    // filter at all. Only the unfiltered pass may report the other device; the nameless one is
    // expected in both.
    for (const Case& c : {Case{{"4DE5A20C-0001-AE20-BF63-0242AC130002"}, false}, Case{{}, true}}) {
        SCOPED_TRACE(c.filter.empty() ? "no filter" : "primary service filter");
        // Each pass starts a fresh peer and manager, so events and known devices do not carry
        // over.
        start();
        auto a = adapter();
        Collector<CentralEvent> events(a.events().value());
        ASSERT_TRUE(wait(a.start_scan(c.filter)).ok());
        ASSERT_TRUE(events.wait_for(has_event(Kind::DeviceDiscovered, nameless)));
        ASSERT_TRUE(events.wait_for(has_event(Kind::DeviceUpdated, kHeadset)));  // RSSI moves while scanning
        EXPECT_EQ(has_event(Kind::DeviceDiscovered, other)(events.items()), c.other_seen);

        // Properties come from what discovery stored: the headset's name, an RSSI from -50 to -48,
        // and its advertised service in lowercase.
        auto props = a.peripheral(kHeadset).value().properties();
        ASSERT_TRUE(props);
        EXPECT_EQ(props->local_name, "Vorna H1");
        EXPECT_TRUE(props->rssi && *props->rssi <= -48 && *props->rssi >= -50);
        EXPECT_EQ(props->services, std::vector<std::string>{kPrimary});
        // A device that advertised neither a name nor an RSSI reports both as empty optionals
        // rather than as defaults.
        auto bare = a.peripheral(nameless).value().properties();
        ASSERT_TRUE(bare);
        EXPECT_FALSE(bare->local_name);
        EXPECT_FALSE(bare->rssi);

        auto items = events.items();
        // The event's manufacturer data is a map that must hold the bytes {1, 2} under key 0xFFFF.
        auto md = std::find_if(items.begin(), items.end(), [](auto& e) { return e.kind == Kind::ManufacturerData; });
        ASSERT_NE(md, items.end());
        EXPECT_EQ(md->manufacturer_data.at(0xFFFF), (ble::Bytes{1, 2}));
        EXPECT_TRUE(has_event(Kind::Services, kHeadset)(items));

        EXPECT_TRUE(wait(a.stop_scan()).ok());
        // Stopping a scan that is no longer running is an error, and BlueZ's error name is kept in
        // the text.
        auto again = wait(a.stop_scan());
        ASSERT_FALSE(again.ok());
        EXPECT_NE(again.error().find("org.bluez.Error.Failed"), std::string::npos) << again.error();
    }
    // A filter entry that is not a UUID is refused; this uses the manager left from the last pass.
    EXPECT_FALSE(wait(adapter().start_scan({"not-a-uuid"})).ok());
}

TEST_F(Ble, EveryDiscoveryAnnouncesAKnownDeviceOnce) {
    start();
    auto a = adapter();
    Collector<CentralEvent> events(a.events().value());
    // Counts DeviceDiscovered events for the headset across all scans seen by this one collector.
    auto discovered = [&] {
        auto items = events.items();
        return std::count_if(items.begin(), items.end(),
                             [](auto& e) { return e.kind == Kind::DeviceDiscovered && e.peripheral == kHeadset; });
    };
    // Looks only at events past index from, so an update left from an earlier scan cannot satisfy
    // the wait; std::min keeps the start iterator inside the vector.
    auto updated_after = [&](std::size_t from) {
        return [from](const std::vector<CentralEvent>& es) {
            return std::any_of(es.begin() + std::min(from, es.size()), es.end(),
                               [](auto& e) { return e.kind == Kind::DeviceUpdated && e.peripheral == kHeadset; });
        };
    };
    // Three scans on one adapter: after scan n, exactly n discoveries of the headset must have
    // been announced, one per scan, however many updates each scan brought.
    for (int scan = 1; scan <= 3; ++scan) {
        SCOPED_TRACE(scan);
        const std::size_t before = events.items().size();
        ASSERT_TRUE(wait(a.start_scan({kPrimary})).ok());
        // From the second discovery on, BlueZ only moves the known device's RSSI.
        ASSERT_TRUE(events.wait_for(updated_after(before)));
        EXPECT_EQ(discovered(), scan);
        ASSERT_TRUE(wait(a.stop_scan()).ok());
    }
}

TEST_F(Ble, InvalidOrUnknownDeviceIdsAreFailedLookUps) {
    start();
    auto a = adapter();
    // Each id is either malformed as a D-Bus object path (empty, a trailing or doubled slash, a
    // space, a NUL inside the 24-character string) or well formed but unknown: a missing device,
    // the headset under hci1, and the adapter path itself.
    const std::string paths[] = {"",
                                 "/org/bluez/hci0/",
                                 "/org/bluez/hci0//dev_AA",
                                 "/org/bluez/hci0/dev AA",
                                 std::string("/org/bluez/hci0/dev_AA\0x", 24),
                                 "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_99",
                                 "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01",
                                 "/org/bluez/hci0"};
    for (auto& path : paths) {
        auto p = a.peripheral(path);
        ASSERT_FALSE(p.ok()) << path;
        // Every case must fail the lookup with the same message prefix.
        EXPECT_EQ(p.error().rfind("Peripheral not found", 0), 0u) << p.error();
    }
}

// --- connection and GATT -----------------------------------------------------------------------

TEST_F(Ble, ConnectResolvesServicesWithTheirPropertyBits) {
    start();
    // The adapter's collector is opened before connecting so the DeviceConnected event is
    // captured.
    Collector<CentralEvent> events(adapter().events().value());
    auto p = connected_headset();
    EXPECT_TRUE(events.wait_for(has_event(Kind::DeviceConnected, kHeadset)));
    EXPECT_TRUE(p.is_connected());
    // The id is the object path without its /org/bluez/ prefix.
    EXPECT_EQ(p.id(), "hci0/dev_AA_BB_CC_DD_EE_01");

    auto chars = p.characteristics();
    ASSERT_EQ(chars.size(), 8u);  // write, notify, battery level, five device information strings
    struct Expect {
        const char* uuid;
        const char* service;
        uint8_t bits;
    };
    // Expected GATT property bits: 0x0C is write plus write without response, 0x10 notify, 0x12
    // read plus notify, 0x02 read only.
    for (auto& e : {Expect{kWriteUuid, kPrimary, 0x0C}, Expect{kNotifyUuid, kPrimary, 0x10},
                    Expect{kBattery, "0000180f-0000-1000-8000-00805f9b34fb", 0x12},
                    Expect{"00002a29-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb", 0x02}}) {
        auto c = find(p, e.uuid);
        EXPECT_EQ(c.service_uuid, e.service) << e.uuid;
        EXPECT_EQ(c.properties, e.bits) << e.uuid;
    }
    EXPECT_EQ(chars.front().uuid, kWriteUuid);  // handle order
    EXPECT_TRUE(wait(p.connect()).ok());        // AlreadyConnected is success
}

TEST_F(Ble, FramesWrittenAreAnsweredThroughNotifications) {
    // The same exchange with notifications as the link delivers them, cut at odd
    // places, and with junk between frames: the library passes bytes through unchanged.
    for (const char* mode : {"split=0", "split=1", "garbage=1"}) {
        SCOPED_TRACE(mode);
        // start replaces the peer and manager, so each pass subscribes and collects from scratch.
        start({mode});
        auto p = connected_headset();
        auto rx = find(p, kNotifyUuid);
        // The subscription must succeed before any request is written, so the answers come back as
        // notifications.
        ASSERT_TRUE(wait(p.subscribe(rx)).ok());
        Collector<ble::Notification> notes(p.notifications().value());

        proto::vorna::VornaReq info;
        info.set_msg_id(5);
        info.set_get_device_info(true);
        auto tx = find(p, kWriteUuid);
        // The two requests use both write types, and each has its own msg_id so its answer can be
        // matched to it.
        ASSERT_TRUE(wait(p.write(tx, request_frame(info), ble::WriteType::WithResponse)).ok());
        proto::vorna::VornaReq runtime;
        runtime.set_msg_id(6);
        runtime.set_get_runtime_info(true);
        ASSERT_TRUE(wait(p.write(tx, request_frame(runtime), ble::WriteType::WithoutResponse)).ok());

        // responses_in ignores frames that are not yet complete, so this wait only succeeds once
        // both answers have fully arrived.
        ASSERT_TRUE(notes.wait_for([](auto& n) { return responses_in(joined(n, kNotifyUuid)).size() == 2; }));
        auto answers = responses_in(joined(notes.items(), kNotifyUuid));
        EXPECT_EQ(answers[0].msg_id(), 5u);
        EXPECT_EQ(answers[0].device_info().serial_number(), "SN123456789");
        EXPECT_EQ(answers[1].msg_id(), 6u);
        EXPECT_EQ(answers[1].runtime_info().uptime_ms(), 3600000u);
        // Only when the peer splits notifications must there be more than six of them.
        if (std::string(mode) == "split=1") {
            EXPECT_GT(notes.items().size(), 6u);
        }

        // The peer's statistics for the headset come back as text; the checks look for the exact
        // substrings it prints for the two requests it received.
        auto stats = peer_->command(std::string("stats ") + kHeadsetAddress);
        EXPECT_NE(stats.find("[[\"request\", 18], [\"command\", 18]]"), std::string::npos) << stats;
        EXPECT_NE(stats.find("\"get_device_info\", \"get_runtime_info\""), std::string::npos) << stats;
    }
}

TEST_F(Ble, WriteTypeMustBeOfferedByTheCharacteristic) {
    // The write characteristic offers only write with response here, bit 0x08.
    start({"write_flags=write"});
    auto p = connected_headset();
    auto tx = find(p, kWriteUuid);
    EXPECT_EQ(tx.properties, 0x08);
    // Asking for the type it does not offer fails with BlueZ's NotSupported error, while the
    // offered type still works on the same characteristic.
    auto command = wait(p.write(tx, {1, 2, 3}, ble::WriteType::WithoutResponse));
    ASSERT_FALSE(command.ok());
    EXPECT_NE(command.error().find("org.bluez.Error.NotSupported"), std::string::npos) << command.error();
    EXPECT_TRUE(wait(p.write(tx, {1, 2, 3}, ble::WriteType::WithResponse)).ok());
}

TEST_F(Ble, BatteryReadIsNotEchoedAsANotification) {
    start();
    auto p = connected_headset();
    auto battery = find(p, kBattery);
    // Subscribe first, then open the stream, so the read below happens while notifications are on.
    ASSERT_TRUE(wait(p.subscribe(battery)).ok());
    Collector<ble::Notification> notes(p.notifications().value());
    auto level = wait(p.read(battery));
    ASSERT_TRUE(level.ok()) << level.error();
    EXPECT_EQ(level.value(), ble::Bytes{87});
    // The peer then sets the level to 75 and pushes it as a notification.
    peer_->command(std::string("battery ") + kHeadsetAddress + " 75");
    ASSERT_TRUE(notes.wait_for([](auto& n) { return !n.empty(); }));
    auto items = notes.items();
    EXPECT_EQ(items.front().uuid, kBattery);
    EXPECT_EQ(items.front().value, ble::Bytes{75});  // not the 87 BlueZ echoed for the read
    // Exactly one battery byte is in the stream: 0x4B is 75, so the value of the read was not
    // added to it.
    EXPECT_EQ(joined(items, kBattery), "\x4b");
}

TEST_F(Ble, NotificationsBeforeTheFirstStreamAreKept) {
    start();
    auto p = connected_headset();
    ASSERT_TRUE(wait(p.subscribe(find(p, kNotifyUuid))).ok());
    // command strips the leading ok, so the peer's reply to notify must be exactly true.
    EXPECT_EQ(peer_->command(std::string("notify ") + kHeadsetAddress + " 0102"), "true");
    // BlueZ's messages reach the client in order: once the answer to a later
    // read is in, so is the notification.
    ASSERT_TRUE(wait(p.read(find(p, kBattery))).ok());
    // The stream is opened only after the notification has reached the client, so it must hand out
    // notifications buffered before it existed.
    Collector<ble::Notification> notes(p.notifications().value());
    ASSERT_TRUE(notes.wait_for([](auto& n) { return !n.empty(); }));
    EXPECT_EQ(notes.items().front().value, (ble::Bytes{1, 2}));
}

TEST_F(Ble, HeadsetWithoutNotifyCharacteristicShowsNone) {
    // The peer builds the headset without the notify characteristic; no characteristic of the
    // primary service may then have the notify bit.
    start({"no_notify_char=1"});
    auto p = connected_headset();
    for (auto& c : p.characteristics()) {
        EXPECT_NE(c.uuid, kNotifyUuid);
        if (c.service_uuid == kPrimary) {
            EXPECT_FALSE(c.properties & ble::defs::kPropNotify);
        }
    }
}

TEST_F(Ble, DisconnectIsAnnouncedAndEndsTheNotificationStream) {
    start();
    // One adapter collector spans both passes, so disconnect counts add up: one after the first
    // pass, two after the second.
    Collector<CentralEvent> events(adapter().events().value());
    auto p = connected_headset();
    // Central side, then peripheral side.
    for (bool by_peripheral : {false, true}) {
        SCOPED_TRACE(by_peripheral ? "peripheral drops the link" : "central disconnects");
        if (by_peripheral) {
            // The second pass reconnects and resolves services again after the first pass's
            // disconnect.
            ASSERT_TRUE(wait(p.connect()).ok());
            ASSERT_TRUE(wait(p.discover_services()).ok());
        }
        ASSERT_TRUE(wait(p.subscribe(find(p, kNotifyUuid))).ok());
        Collector<ble::Notification> notes(p.notifications().value());
        if (by_peripheral) {
            peer_->command(std::string("disconnect ") + kHeadsetAddress);
        } else {
            ASSERT_TRUE(wait(p.disconnect()).ok());
        }
        // Either way of losing the link must end the notification stream, mark the peripheral
        // disconnected and clear its characteristics.
        EXPECT_TRUE(notes.wait_ended());
        EXPECT_FALSE(p.is_connected());
        EXPECT_TRUE(p.characteristics().empty());
        auto disconnects = [](auto& es) {
            return std::count_if(es.begin(), es.end(), [](auto& e) { return e.kind == Kind::DeviceDisconnected; });
        };
        ASSERT_TRUE(events.wait_for([&](auto& es) { return disconnects(es) == (by_peripheral ? 2 : 1); }));
        // A new notification stream is refused while disconnected.
        EXPECT_FALSE(p.notifications().ok());
    }
}

// --- failures: each one an error text, never a crash or a hang ------------------------------------

TEST_F(Ble, NoBusOrNoBluezFailsCreation) {
    // An address that leads to no socket fails with a message naming that address.
    auto no_bus = wait(ble::Manager::create_at("unix:path=/nonexistent/vorna/socket"));
    ASSERT_FALSE(no_bus.ok());
    EXPECT_EQ(no_bus.error().rfind("Failed to connect to the system bus at unix:path=/nonexistent/vorna/socket", 0), 0u)
        << no_bus.error();
    // An unparsable bus address in the environment makes create() without an explicit address
    // fail.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "not an address", 1);
    EXPECT_FALSE(wait(ble::Manager::create()).ok());

    // The bus exists but has no BlueZ on it, which gets its own message.
    start({}, false);
    auto no_bluez = wait(ble::Manager::create());
    ASSERT_FALSE(no_bluez.ok());
    EXPECT_EQ(no_bluez.error().rfind("BlueZ is not available on the system bus", 0), 0u) << no_bluez.error();
}

TEST_F(Ble, DisconnectWhileResolvingServicesFailsTheWait) {
    // The peer drops the link while services are being resolved; connect succeeds, but
    // discover_services must report the disconnect as its error.
    start({"disconnect_during_discovery=1"});
    auto p = headset();
    ASSERT_TRUE(wait(p.connect()).ok());
    auto resolved = wait(p.discover_services());
    ASSERT_FALSE(resolved.ok());
    EXPECT_NE(resolved.error().find("disconnected while resolving services"), std::string::npos) << resolved.error();
}

TEST_F(Ble, FailedWritesAreErrors) {
    // The peer either refuses writes or drops the link on a write; both reach the caller as
    // BlueZ's Failed error.
    for (const char* mode : {"fail_writes=1", "disconnect_on_write=1"}) {
        SCOPED_TRACE(mode);
        start({mode});
        auto p = connected_headset();
        auto written = wait(p.write(find(p, kWriteUuid), {1}, ble::WriteType::WithResponse));
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().find("org.bluez.Error.Failed"), std::string::npos) << written.error();
    }
    // After the last pass, where the write dropped the link, the headset is no longer connected.
    EXPECT_FALSE(manager()->adapters()->front().peripheral(kHeadset).value().is_connected());
}

TEST_F(Ble, ConnectThatTimesOutIsCancelled) {
    // A 300 ms connect timeout, which the error text must quote.
    timeouts_.connect = 300ms;
    start({"silent_connect=1"});
    auto p = headset();
    auto connected = wait(p.connect());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error(), "Device1.Connect timed out after 300 ms");
    // After the timeout the attempt must be cancelled with a Disconnect call; this polls the
    // peer's stats up to 50 times, 20 ms apart, about one second, before asserting.
    for (int i = 0; i < 50 && peer_->command(std::string("stats ") + kHeadsetAddress).find("\"disconnect_calls\": 1") ==
                                  std::string::npos;
         ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(peer_->command(std::string("stats ") + kHeadsetAddress).find("\"disconnect_calls\": 1"),
              std::string::npos);
}

TEST_F(Ble, StreamCutMidFrameEndsWithADisconnect) {
    // The peer drops the link partway through the data it streams after answering.
    start({"disconnect_after=2"});
    Collector<CentralEvent> events(adapter().events().value());
    auto p = connected_headset();
    ASSERT_TRUE(wait(p.subscribe(find(p, kNotifyUuid))).ok());
    Collector<ble::Notification> notes(p.notifications().value());
    proto::vorna::VornaReq eeg;
    eeg.set_msg_id(9);
    // Subscribing to EEG at 256 Hz makes the peer answer and then stream sensor data.
    eeg.mutable_sensor_config()->mutable_eeg_config()->set_eeg_subscription(true);
    eeg.mutable_sensor_config()->mutable_eeg_config()->set_sample_rate(
        proto::vorna::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    ASSERT_TRUE(wait(p.write(find(p, kWriteUuid), request_frame(eeg), ble::WriteType::WithoutResponse)).ok());
    // The stream must end by itself once the link drops; 10 s is allowed for the streaming and the
    // drop.
    ASSERT_TRUE(notes.wait_ended(10s));
    EXPECT_TRUE(events.wait_for(has_event(Kind::DeviceDisconnected, kHeadset)));
    // responses_in drops the cut-off frame, since its declared length runs past the bytes
    // received, which leaves exactly three.
    auto frames = responses_in(joined(notes.items(), kNotifyUuid));
    ASSERT_EQ(frames.size(), 3u);  // the answer and two packets; the third was cut in half
    EXPECT_EQ(frames[0].msg_id(), 9u);
    EXPECT_EQ(frames[2].sensor_data().eeg_data().eeg_voltages_size(), 6 * 51);
}

TEST_F(Ble, BluezRestartDropsConnectionsAndReloadsObjects) {
    // Captures log output from Debug level up, for the check on the warning below.
    test::LogCapture capture(log::Level::Debug);
    start();
    auto a = adapter();
    Collector<CentralEvent> events(a.events().value());
    auto p = connected_headset();
    ASSERT_TRUE(wait(p.subscribe(find(p, kNotifyUuid))).ok());
    Collector<ble::Notification> notes(p.notifications().value());

    // The peer restarts its fake BlueZ on the same bus; the library must report the lost link and
    // end the notification stream.
    peer_->command("restart");
    EXPECT_TRUE(events.wait_for(has_event(Kind::DeviceDisconnected, kHeadset)));
    EXPECT_TRUE(notes.wait_ended());
    EXPECT_TRUE(capture.contains(log::Level::Warn, "BlueZ left the system bus"));
    // Back again: the adapter is announced and scanning finds the headset anew.
    ASSERT_TRUE(events.wait_for([](auto& es) {
        return std::any_of(es.begin(), es.end(), [](auto& e) {
            return e.kind == Kind::StateUpdate && e.state == ble::AdapterState::PoweredOn;
        });
    }));
    // Objects known before the restart are gone, so the old headset path does not resolve until a
    // new scan rediscovers it.
    EXPECT_FALSE(a.peripheral(kHeadset).ok());
    ASSERT_TRUE(wait(a.start_scan({kPrimary})).ok());
    // Two discoveries in total on this collector: the one made by headset() before the restart,
    // and one after it.
    EXPECT_TRUE(events.wait_for([](auto& es) {
        return std::count_if(es.begin(), es.end(),
                             [](auto& e) { return e.kind == Kind::DeviceDiscovered && e.peripheral == kHeadset; }) == 2;
    }));
}

TEST_F(Ble, LostBusEndsStreamsAndFailsCallsQuickly) {
    start();
    auto a = adapter();
    Collector<CentralEvent> events(a.events().value());
    auto p = connected_headset();
    auto battery = find(p, kBattery);
    EXPECT_LT(cpu_while_idle(500ms), 50ms);  // the dispatch thread sleeps in poll()
    // The peer kills the bus daemon itself; the adapter's event stream must then end.
    peer_->command("kill-bus");
    ASSERT_TRUE(events.wait_ended());
    EXPECT_TRUE(has_event(Kind::DeviceDisconnected, kHeadset)(events.items()));  // the link is lost with the bus
    EXPECT_LT(cpu_while_idle(500ms), 50ms);                                      // and does not spin on a dead socket
    // With the bus gone, the manager reports itself unconnected and every lookup or stream request
    // fails.
    EXPECT_FALSE(manager()->connected());
    EXPECT_FALSE(manager()->adapters().ok());
    EXPECT_FALSE(a.events().ok());
    // All five calls together must fail within one second, so none of them may wait out a timeout.
    auto start_time = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait(p.connect()).ok());
    EXPECT_FALSE(wait(p.discover_services()).ok());
    EXPECT_FALSE(wait(p.read(battery)).ok());
    EXPECT_TRUE(p.characteristics().empty());
    EXPECT_FALSE(wait(a.stop_scan()).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1s);
}

}  // namespace

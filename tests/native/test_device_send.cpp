// The send path: waiters, send_and_wait, device_write and cancellation.
#include "proto/frame_builder.hpp"
#include "proto/payload.hpp"
#include "proto/request_response_handler.hpp"
#include "core/wiring.hpp"
#include "model/commands.hpp"
#include "model/message_listener.hpp"
#include "test_device_support.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <thread>

using namespace vorna;
using namespace vorna::test;
using log::Level;
using vorna::proto::VornaReq;
using vorna::proto::VornaResp;
namespace vp = vorna::proto;
namespace cmd = vorna::model::commands;
namespace pv = ::proto::vorna;

namespace {

using Answer = std::optional<VornaResp>;

// The msg_id of a request frame written by the SDK.
uint32_t msg_id_of(const std::vector<uint8_t>& frame) {
    // decode_payload takes the source and destination bytes from the frame header and the bytes
    // that follow HEADER_LENGTH. value() assumes the frame the SDK wrote decodes.
    auto message = vp::decode_payload(frame[vp::SOURCE_OFFSET], frame[vp::DESTINATION_OFFSET],
                                      std::span(frame).subspan(vp::HEADER_LENGTH, frame.size() - 14));
    // The answer has to echo this msg_id, because waiters are keyed by device and msg_id.
    return message.value().msg_id();
}

// product_id is set to the msg_id so a test can tell which request an answer reached. For example,
// the answer to msg_id 7 carries product_id 7.
VornaResp answer_to(uint32_t msg_id) {
    VornaResp r;
    r.set_msg_id(msg_id);
    r.mutable_product_id()->set_product_id(msg_id);  // tells the answers apart
    return r;
}

// Frames written through the write slot, for tests that answer later or never.
class WrittenFrames {
public:
    // This replaces the process-wide write slot, and DeviceTest::TearDown clears it. The lambda
    // captures this, so the object must outlive every write made through the slot while it is
    // installed.
    void install() {
        callbacks::write().set([this](const std::string&, const std::vector<uint8_t>& frame) {
            // Writes arrive on runtime threads while the test thread reads through get(), so both
            // sides take the lock.
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
        });
    }
    // Returns a copy taken under the lock, so the caller can inspect the frames without racing
    // later writes.
    std::vector<std::vector<uint8_t>> get() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> frames_;
};

// Assumes the device already has a request handler. It counts the waiter keys registered for it,
// so 0 means no command is still waiting.
size_t waiting(const std::string& id) { return model::find_request_handler(id)->waiting_keys().size(); }

}  // namespace

TEST_F(DeviceTest, AnswerFromTheWriteCallbackCompletesTheCommand) {
    const std::string id = fresh_id("answer");
    // The answer arrives inside the write itself: the waiter must exist already.
    callbacks::write().set([](const std::string& device, const std::vector<uint8_t>& frame) {
        // The answer is built from the written frame, so it matches whatever msg_id run_command
        // gave the request.
        VornaResp r = answer_to(msg_id_of(frame));
        r.set_error(pv::ErrorCode::Busy);  // an error code still counts as an answer
        // The answer is delivered before the write returns. It can only match if the waiter was
        // registered before the frame went out.
        model::receive_data(device, vp::frame_response(r));
    });
    VornaReq req = cmd::get_product_id();
    const uint32_t msg_id = req.msg_id();
    // run blocks until the coroutine completes, or throws after its 10 s limit.
    Answer answer = run(model::run_command(id, req));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->msg_id(), msg_id);
    // A product_id equal to the msg_id shows that the answer built inside the callback is the one
    // returned.
    EXPECT_EQ(answer->product_id().product_id(), msg_id);
    EXPECT_TRUE(
        logs().contains(Level::Debug, fmt::format("✓ RR: matched response msg_id={} for device={}", msg_id, id)));
    // A matched waiter is removed from the table.
    EXPECT_EQ(waiting(id), 0u);
    // With its line on, the listener still reports the answer.
    EXPECT_TRUE(eventually([&] {
        return logs().contains(Level::Info, fmt::format("[{}] mcu_to_app: msgId={}, fields=[product_id]",
                                                        id.substr(id.size() - 5), msg_id));
    }));
}

TEST_F(DeviceTest, CommandsInFlightReceiveTheirOwnAnswersOutOfOrder) {
    const std::string id = fresh_id("twice");
    WrittenFrames written;
    written.install();
    VornaReq first = cmd::get_product_id(), second = cmd::get_product_id();
    // Each command runs on its own thread because run blocks until its answer arrives.
    auto a = std::async(std::launch::async, [&] { return run(model::run_command(id, first)); });
    auto b = std::async(std::launch::async, [&] { return run(model::run_command(id, second)); });
    // Both waiters must be registered before any answer is sent. An answer that arrives first
    // finds no waiter and is dropped.
    ASSERT_TRUE(eventually([&] { return written.get().size() == 2 && waiting(id) == 2; }));

    // The answers are sent in reverse order, and each must still reach the waiter holding its own
    // msg_id.
    model::receive_data(id, vp::frame_response(answer_to(second.msg_id())));
    model::receive_data(id, vp::frame_response(answer_to(first.msg_id())));
    EXPECT_EQ(a.get()->product_id().product_id(), first.msg_id());
    EXPECT_EQ(b.get()->product_id().product_id(), second.msg_id());
    EXPECT_EQ(waiting(id), 0u);
}

TEST_F(DeviceTest, UnansweredCommandTimesOutAndLeavesNoWaiter) {
    const std::string id = fresh_id("silent");
    WrittenFrames written;  // a write callback counts as sent: the command waits
    written.install();
    VornaReq req = cmd::get_device_info();
    const auto start = std::chrono::steady_clock::now();
    // Nothing answers, so send_and_wait returns an empty optional once 150 ms have passed.
    Answer answer = run(model::send_and_wait(id, req, 150ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(answer.has_value());
    EXPECT_GE(elapsed, 150ms);
    // The upper bound is far below run's 10 s limit and still tolerates a slow machine.
    EXPECT_LT(elapsed, 2000ms);
    // Exactly one frame is written: a timeout does not resend.
    EXPECT_EQ(written.get().size(), 1u);
    EXPECT_TRUE(logs().contains(
        Level::Warn,
        fmt::format("⏰ send_and_wait timeout: device_id={}, msg_id={}, timeout=150ms", id, req.msg_id())));
    // The timeout path removes its waiter, so nothing is left to catch a late answer.
    EXPECT_EQ(waiting(id), 0u);

    // A late answer finds no waiter and is only logged.
    model::receive_data(id, vp::frame_response(answer_to(req.msg_id())));
    // Only the prefix is checked because the line goes on to list the waiting keys, as the table
    // test shows.
    EXPECT_TRUE(has_line_starting(Level::Debug,
                                  fmt::format("⚠ RR: received response msg_id={} but no waiter found.", req.msg_id())));
}

TEST_F(DeviceTest, CancelledCommandRemovesItsWaiter) {
    const std::string id = fresh_id("cancel");
    WrittenFrames written;
    written.install();
    // As the Python bridge does: a strand, a cancellation slot, the signal emitted on the strand.
    auto strand = asio::make_strand(rt::context());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<std::promise<Answer>>();
    // The completion handler receives (exception_ptr, Answer), and binding the signal's slot to it
    // makes the signal cancel this operation.
    asio::co_spawn(strand, model::send_and_wait(id, cmd::get_device_info(), 10s),
                   asio::bind_cancellation_slot(signal->slot(), [done](std::exception_ptr e, Answer a) {
                       if (e)
                           done->set_exception(e);
                       else
                           done->set_value(std::move(a));
                   }));
    // The test waits until the frame is written and the waiter registered. Otherwise the
    // cancellation could land before the send instead of during the wait.
    ASSERT_TRUE(eventually([&] { return model::find_device(id) && waiting(id) == 1 && written.get().size() == 1; }));
    // The signal is emitted on the strand so that it runs serialized with the coroutine, as asio
    // requires of cancellation_signal.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });

    auto future = done->get_future();
    // The wait was given 10 s, so ending within 2 s shows that the cancellation ended it.
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready) << "cancellation must end the wait at once";
    // A cancelled coroutine may end with an exception instead of a value, so both endings are
    // accepted.
    try {
        EXPECT_FALSE(future.get().has_value());
    } catch (const std::system_error&) {
        // Ending with operation_aborted is as good as ending empty.
    }
    EXPECT_EQ(waiting(id), 0u);
    // The test checks that cancellation removed the waiter itself and did not end through the
    // timeout path.
    EXPECT_FALSE(has_line_starting(Level::Warn, "⏰ send_and_wait timeout: device_id=" + id));
}

TEST_F(DeviceTest, WriteWithoutAnyTransportFailsAtOnce) {
    const std::string id = fresh_id("nowhere");
    const auto start = std::chrono::steady_clock::now();
    // SetUp cleared the write callback and the BLE writer, so the write has nowhere to go and
    // fails.
    Answer answer = run(model::run_command(id, cmd::sync_time()));
    EXPECT_FALSE(answer.has_value());
    // A failed write returns at once without registering a waiter to wait on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "no wait for an answer after a failed write";
    EXPECT_TRUE(logs().contains(Level::Error, "Failed to send command: No BLE transport available for device " + id));
    EXPECT_EQ(waiting(id), 0u);
}

// The wired core sends over BLE when no write callback is set; here the
// central has no adapter, so the write fails there.
TEST_F(DeviceTest, WiredCoreSendsOverBle) {
    core::wire();
    // A second wire must leave the setup working, as the rest of the test checks.
    core::wire();  // idempotent
    const std::string id = fresh_id("wired");
    Answer answer = run(model::run_command(id, cmd::sync_time()));
    EXPECT_FALSE(answer.has_value());
    // This text comes from the BLE side, which shows the command got past the missing write
    // callback.
    EXPECT_TRUE(logs().contains(Level::Error, "Failed to send command: No central adapter available."));
}

namespace {
// Records one call made to the BLE writer.
struct BleWrite {
    std::string id;
    std::vector<uint8_t> data;
    bool with_response;
};
// The writer lambda has no captures, so it records into these globals. They are locked because the
// writer runs on the runtime while the test reads them.
std::mutex g_ble_mutex;
std::vector<BleWrite> g_ble_writes;
}  // namespace

TEST_F(DeviceTest, WithoutWriteCallbackFramesGoToTheBleWriter) {
    const std::string id = fresh_id("ble");
    {
        std::lock_guard lock(g_ble_mutex);
        g_ble_writes.clear();
    }
    // The writer records each call and then fails with "Device not connected", which run_command
    // must report as its error.
    model::set_ble_writer([](std::string device, std::vector<uint8_t> data,
                             bool with_response) -> asio::awaitable<Result<Unit, std::string>> {
        {
            std::lock_guard lock(g_ble_mutex);
            g_ble_writes.push_back({device, data, with_response});
        }
        co_return Err{std::string("Device not connected")};
    });
    VornaReq req = cmd::factory_reset();
    Answer answer = run(model::run_command(id, req));
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(logs().contains(Level::Error, "Failed to send command: Device not connected"));
    {
        std::lock_guard lock(g_ble_mutex);
        ASSERT_EQ(g_ble_writes.size(), 1u);
        EXPECT_EQ(g_ble_writes[0].id, id);
        EXPECT_FALSE(g_ble_writes[0].with_response);  // frames go out as write commands
        // The BLE writer receives exactly the framed request, with no wrapping added.
        EXPECT_EQ(g_ble_writes[0].data, vp::frame_request(req));
    }

    // A write callback takes precedence over BLE.
    WrittenFrames written;
    written.install();
    // With a write callback set, the frame goes there instead. The write succeeds but nothing
    // answers, so the short timeout ends the wait.
    Answer unanswered = run(model::send_and_wait(id, cmd::factory_reset(), 50ms));
    EXPECT_FALSE(unanswered.has_value());
    EXPECT_EQ(written.get().size(), 1u);
    std::lock_guard lock(g_ble_mutex);
    // The count is still one, so the BLE writer was not called again.
    EXPECT_EQ(g_ble_writes.size(), 1u);
}

// ---- the waiter table ---------------------------------------------------------------------

TEST_F(DeviceTest, WaiterTableMatchesReplacesAndLogs) {
    vp::RequestResponseHandler table;
    // Waiter keys are the device id and the msg_id joined by an underscore.
    EXPECT_EQ(vp::RequestResponseHandler::waiter_key("AA:BB:CC:DD:EE:FF", 17), "AA:BB:CC:DD:EE:FF_17");

    // Reports the channel's error code and the msg_id of what arrived, using 0 when nothing did.
    auto receive =
        [](std::shared_ptr<vp::ResponseChannel> ch) -> asio::awaitable<std::pair<asio::error_code, uint32_t>> {
        auto [ec, resp] = co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, resp ? resp->msg_id() : 0u};
    };

    auto [replaced, replaced_sender] = vp::make_response_channel(rt::executor());
    table.register_waiter("dev", 5, std::move(replaced_sender));
    auto [current, current_sender] = vp::make_response_channel(rt::executor());
    // Registering the same key again replaces the earlier waiter, which is why only two keys
    // remain.
    table.register_waiter("dev", 5, std::move(current_sender));
    auto [other, other_sender] = vp::make_response_channel(rt::executor());
    table.register_waiter("dev", 6, std::move(other_sender));
    EXPECT_EQ(table.waiting_keys(), (std::vector<std::string>{"dev_5", "dev_6"}));
    // The replaced sender is dropped, so its receiver ends with channel_closed instead of hanging.
    EXPECT_EQ(run(receive(replaced)).first, asio::experimental::error::channel_closed)
        << "a replaced waiter sees its channel closed";

    // msg_id is never set here, so the response has msg_id 0, as the log line below shows.
    VornaResp unsolicited;
    unsolicited.mutable_device_event()->set_timestamp(1);
    EXPECT_FALSE(table.handle("dev", vp::ProtoMessage(unsolicited)));
    EXPECT_TRUE(logs().contains(Level::Debug,
                                "⚠ RR: received response msg_id=0 but no waiter found. Waiting keys: "
                                "[\"dev_5\", \"dev_6\"], device_id=dev"));

    VornaReq request;  // requests are not answers
    request.set_msg_id(5);
    // A request carrying msg_id 5 does not consume the waiter registered for 5.
    EXPECT_FALSE(table.handle("dev", vp::ProtoMessage(request)));
    EXPECT_EQ(table.waiting_keys().size(), 2u);

    // This table has no WantedAfterAnswer predicate, so handle returns false even after
    // delivering. That lets the message continue down a chain, as the next test checks.
    EXPECT_FALSE(table.handle("dev", vp::ProtoMessage(answer_to(5))));
    EXPECT_EQ(run(receive(current)), (std::pair{asio::error_code{}, 5u}));
    // Removing a waiter closes its channel, which wakes its receiver with channel_closed.
    table.remove_waiter("dev", 6);
    EXPECT_EQ(run(receive(other)).first, asio::experimental::error::channel_closed);
    EXPECT_TRUE(table.waiting_keys().empty());
}

namespace {

// Counts what reaches it further down a chain.
struct Downstream : vp::MessageHandler {
    int seen = 0;
    // Returns false so that the message would continue to any handler after it.
    bool handle(const std::string&, const vp::ProtoMessage&) override { return ++seen, false; }
};

}  // namespace

TEST_F(DeviceTest, AnAnswerGoesDownTheChainUnlessNothingThereWantsIt) {
    struct Case {
        const char* what;
        bool waiting, has_predicate, wanted, goes_on;
    };
    // The answer stops at the table only when a waiter matched and the predicate calls it
    // unwanted. With no waiter, or no predicate, it goes on.
    const Case cases[] = {
        {"answered, unwanted", true, true, false, false},
        {"answered, wanted", true, true, true, true},
        {"answered, no predicate", true, false, false, true},
        {"no waiter, unwanted", false, true, false, true},
    };
    for (const Case& c : cases) {
        vp::RequestResponseHandler::WantedAfterAnswer predicate;
        // Left empty when has_predicate is false. The lambda holds c by reference, which stays
        // valid because dispatch runs within this iteration.
        if (c.has_predicate) predicate = [&](const VornaResp&) { return c.wanted; };
        auto table = std::make_shared<vp::RequestResponseHandler>(predicate);
        auto downstream = std::make_shared<Downstream>();
        auto [channel, sender] = vp::make_response_channel(rt::executor());
        // Without a waiter the sender is simply dropped, and the answer to 5 then matches nothing.
        if (c.waiting) table->register_waiter("dev", 5, std::move(sender));
        vp::dispatch(vp::make_handler_chain({table, downstream}), "dev", vp::ProtoMessage(answer_to(5)));
        EXPECT_EQ(downstream->seen, c.goes_on ? 1 : 0) << c.what;
        // The table is empty afterwards in every case: either the matched waiter was removed or
        // none was registered.
        EXPECT_TRUE(table->waiting_keys().empty()) << c.what;
    }
}

// Responses with a device event, an OTA response or EEG data are wanted at any log level. A plain
// answer is wanted only while the Info line is on.
TEST_F(DeviceTest, TheListenerWantsAResponseWithEffectsOrWithItsLineOn) {
    VornaResp info = answer_to(5), event = answer_to(5), ota = answer_to(5), eeg = answer_to(5);
    event.mutable_device_event()->set_timestamp(1);
    ota.mutable_ota_resp();
    eeg.mutable_sensor_data()->mutable_eeg_data();
    // At Warn the listener's Info line is off.
    log::set_max_level(Level::Warn);
    EXPECT_FALSE(model::listener_wants(info));
    for (const auto* r : {&event, &ota, &eeg}) EXPECT_TRUE(model::listener_wants(*r)) << r->ShortDebugString();
    log::set_max_level(Level::Info);
    EXPECT_TRUE(model::listener_wants(info));
}

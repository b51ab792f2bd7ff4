// Callback delivery: lanes run their tasks in order, one guard per drained
// batch; a device's listener waits for its lane, so that a feeder that can
// wait loses nothing and a notification feeder's loss is counted and logged.
#include "model/callbacks.hpp"
#include "model/delivery.hpp"
#include "proto/broadcast_handler.hpp"
#include "proto/frame_builder.hpp"
#include "proto/msg_parser.hpp"
#include "test_device_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>
#include <vector>

using namespace vorna;
using namespace vorna::test;
using vorna::log::Level;
namespace vp = vorna::proto;

namespace {

std::vector<uint8_t> event_frame(uint32_t timestamp) {
    vp::VornaResp r;
    r.mutable_device_event()->set_timestamp(timestamp);
    r.mutable_device_event()->set_type(static_cast<::proto::vorna::DeviceEventType::Enum>(1));
    return vp::frame_response(r);
}

// Device events handed to the device's lane, as the Python layer does; the
// first one waits at a gate, so that everything behind it queues up.
struct GatedEvents : std::enable_shared_from_this<GatedEvents> {
    explicit GatedEvents(std::string id) : device_id(std::move(id)) {}

    void install() {
        auto self = shared_from_this();
        callbacks::device_event().set([self](const std::string& id, uint32_t ts, uint8_t) {
            if (id != self->device_id) return;
            delivery::lane(id).post([self, ts] {
                if (self->first.exchange(false)) self->released.wait();
                std::lock_guard lock(self->mutex);
                self->timestamps.push_back(ts);
            });
        });
    }
    std::vector<uint32_t> seen() {
        std::lock_guard lock(mutex);
        return timestamps;
    }

    const std::string device_id;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    std::mutex mutex;
    std::vector<uint32_t> timestamps;
};

bool strictly_increasing(const std::vector<uint32_t>& v) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] <= v[i - 1]) return false;
    return true;
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs();
        clear_device_hooks();
    }
    void TearDown() override {
        clear_device_hooks();
        delivery::set_batch_guard(nullptr);
        log::set_max_level(Level::Trace);
    }

    // More than the lane and the channel behind it can hold together.
    static constexpr uint32_t TOTAL = delivery::Lane::CAPACITY + vp::BroadcastHandler::CHANNEL_CAPACITY + 3000;
};

}  // namespace

TEST_F(DeliveryTest, LaneRunsTasksInOrderWithOneGuardPerBatch) {
    auto batches = std::make_shared<std::atomic<int>>(0);
    delivery::set_batch_guard([batches](const std::function<void()>& run) {
        ++*batches;
        run();
    });
    auto& lane = delivery::lane(fresh_id("lane"));
    std::promise<void> entered, release, done;
    std::vector<int> order;  // touched only by the lane's thread until `done`
    lane.post([&] {
        entered.set_value();
        release.get_future().wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    constexpr int N = 1000;
    for (int i = 0; i < N; ++i) lane.post([&order, i] { order.push_back(i); });
    lane.post([&] { done.set_value(); });
    release.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);

    std::vector<int> expected(N);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(*batches, 2) << "the tasks queued behind the first are one batch";
    EXPECT_TRUE(eventually([&] { return lane.delivered() == N + 2; }));
}

TEST_F(DeliveryTest, StagedTasksReachTheirLanesOnFlushInOrder) {
    auto& a = delivery::lane(fresh_id("staged-a"));
    auto& b = delivery::lane(fresh_id("staged-b"));
    std::mutex mutex;
    std::vector<std::pair<char, int>> ran;
    std::promise<void> a_done, b_done;
    auto record = [&](char lane, int i) {
        std::lock_guard lock(mutex);
        ran.emplace_back(lane, i);
    };
    constexpr int N = 300;
    delivery::Staging staged;
    {
        delivery::Staging::Scope scope(staged);
        for (int i = 0; i < N; ++i) a.post([&, i] { record('a', i); });
        EXPECT_EQ(a.queued(), 0u) << "held until flushed";
        EXPECT_EQ(staged.size(), size_t{N});
        b.post([&] { record('b', 0); });  // another lane: what was held for a goes first
        EXPECT_EQ(staged.size(), 1u);
        a.post([&] { record('a', N); });
        a.post([&] { a_done.set_value(); });
    }
    EXPECT_EQ(staged.size(), 2u);
    b.post([&] { b_done.set_value(); });  // the scope is closed: queued at once
    EXPECT_EQ(staged.size(), 2u);
    staged.flush();
    ASSERT_EQ(a_done.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b_done.get_future().wait_for(5s), std::future_status::ready);

    std::vector<std::pair<char, int>> a_ran, b_ran;
    for (const auto& r : ran) (r.first == 'a' ? a_ran : b_ran).push_back(r);
    ASSERT_EQ(a_ran.size(), size_t{N + 1});
    for (int i = 0; i <= N; ++i) EXPECT_EQ(a_ran[i].second, i);
    EXPECT_EQ(b_ran.size(), 1u);
}

// Records a listener's batch hands to one callback travel as one task; the
// lane's room and its delivered count are still in records.
TEST_F(DeliveryTest, TaskCarryingManyRecordsCountsEachOfThem) {
    struct Run {
        std::vector<int>* out;
        std::vector<int> items;
        void operator()() { out->insert(out->end(), items.begin(), items.end()); }
    };
    auto& lane = delivery::lane(fresh_id("runs"));
    std::promise<void> entered, release, done;
    lane.post([&] {
        entered.set_value();
        release.get_future().wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    std::vector<int> out;  // touched only by the lane's thread until `done`
    delivery::Staging staged;
    {
        delivery::Staging::Scope scope(staged);
        for (int i = 0; i < 5; ++i) {
            if (auto* run = staged.last_run<Run>(lane.key())) {
                run->items.push_back(i);
                staged.add_record();
            } else {
                lane.post(Run{&out, {i}});
            }
        }
    }
    EXPECT_EQ(staged.size(), 5u);
    staged.flush();
    EXPECT_EQ(lane.queued(), 5u) << "one task, five records";
    lane.post([&] { done.set_value(); });
    EXPECT_EQ(lane.queued(), 6u);
    release.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(eventually([&] { return lane.delivered() == 7; }));
}

// A batch reads a callback slot once, yet a setter's change reaches the very
// next record, and the batch holds no callable once it is flushed.
TEST_F(DeliveryTest, SlotReadOncePerBatchFollowsEverySetter) {
    callbacks::Slot<int> slot;
    std::vector<std::string> calls;
    auto callable = [&](const char* name) {
        auto token = std::make_shared<int>();  // outlives the callable only while someone holds it
        return std::pair{
            std::function<void(int)>([&calls, name, token](int v) { calls.push_back(name + std::to_string(v)); }),
            std::weak_ptr<int>(token)};
    };
    auto call = [&](int v) { return slot.use([&](const auto& fn) { fn(v); }); };

    EXPECT_FALSE(call(0)) << "empty, outside a batch";
    auto [first, first_alive] = callable("a");
    slot.set(first);
    delivery::Staging staged;
    {
        delivery::Staging::Scope scope(staged);
        EXPECT_TRUE(call(1));
        EXPECT_TRUE(call(2));
        auto [second, second_alive] = callable("b");
        slot.set(second);
        EXPECT_TRUE(call(3));
        slot.clear();
        EXPECT_FALSE(call(4));
        slot.set(second);
        EXPECT_TRUE(call(5));
        slot.clear();
        first = {};
        second = {};
        EXPECT_TRUE(first_alive.expired());
        EXPECT_FALSE(second_alive.expired()) << "kept by the batch until it is flushed";
        staged.flush();
        EXPECT_TRUE(second_alive.expired());
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b3", "b5"}));
}

TEST_F(DeliveryTest, NotificationsBeyondWhatTheLaneAndChannelHoldAreCountedAndLogged) {
    log::set_max_level(Level::Warn);  // thousands of messages: keep the capture small
    auto events = std::make_shared<GatedEvents>(fresh_id("ble-lag"));
    events->install();
    const auto& id = events->device_id;
    for (uint32_t ts = 0; ts < TOTAL; ++ts) model::receive_data(id, event_frame(ts), model::Feeder::Notification);
    const uint64_t lost = model::get_or_create_device(id)->messages_lost();
    events->release.set_value();

    EXPECT_GT(lost, 0u);
    ASSERT_TRUE(eventually([&] { return events->seen().size() + lost == TOTAL; }, 20000ms));
    const auto seen = events->seen();
    EXPECT_TRUE(strictly_increasing(seen));
    EXPECT_EQ(seen.back(), TOTAL - 1) << "the newest messages survive";
    EXPECT_TRUE(has_line_starting(Level::Warn, "Message listener for device " + id + " fell behind, "));
}

// A feed that must not wait (from Python, holding the interpreter lock) and
// a caller that waits for room between the slices of one long call: the
// first stays out while the second is under way, even mid-frame, so every
// frame of both arrives whole.
TEST_F(DeliveryTest, FeedThatCannotWaitNeverCutsIntoAWaitingCallersBytes) {
    log::set_max_level(Level::Debug);
    auto events = std::make_shared<GatedEvents>(fresh_id("two-feeders"));
    events->install();
    const auto& id = events->device_id;
    auto device = model::get_or_create_device(id);
    std::vector<uint8_t> block;
    for (uint32_t ts = 0; ts < TOTAL; ++ts) {
        const auto frame = event_frame(ts);
        block.insert(block.end(), frame.begin(), frame.end());
    }
    std::atomic<bool> block_fed{false};
    std::thread waiting([&] {
        model::receive_data(id, block, model::Feeder::WaitingCaller);
        block_fed = true;
    });
    // Single frames tried all along; those that go in come after TOTAL.
    constexpr uint32_t TRIED_FROM = 10 * TOTAL;
    uint32_t tried_in = 0;
    uint32_t refused_while_waiting = 0;
    auto try_one = [&] {
        if (model::try_receive_data(id, event_frame(TRIED_FROM + tried_in))) ++tried_in;
    };
    const std::string waits = "Listener for device " + id + " is behind: the feeder waits for room";
    // (The captured lines are looked through only now and then: there are many.)
    for (uint32_t i = 1; !block_fed; ++i) {
        try_one();
        if (i % 64 == 0 && count_lines(Level::Debug, waits) > 0) break;
    }
    ASSERT_FALSE(block_fed) << "the gate holds the waiting caller back";
    for (int i = 0; i < 100; ++i) {
        const uint32_t before = tried_in;
        try_one();
        refused_while_waiting += tried_in == before ? 1 : 0;
    }
    EXPECT_EQ(refused_while_waiting, 100u);
    events->release.set_value();
    while (!block_fed) try_one();
    waiting.join();
    for (int i = 0; i < 10; ++i) try_one();

    ASSERT_TRUE(eventually([&] { return events->seen().size() == TOTAL + tried_in; }, 20000ms));
    std::vector<uint32_t> from_block, from_tries;
    for (uint32_t ts : events->seen()) (ts < TRIED_FROM ? from_block : from_tries).push_back(ts);
    EXPECT_EQ(from_block.size(), TOTAL);
    EXPECT_TRUE(strictly_increasing(from_block));
    EXPECT_TRUE(strictly_increasing(from_tries));
    EXPECT_EQ(device->parser->stats().resyncs, 0u);
    EXPECT_EQ(device->messages_lost(), 0u);
}

TEST_F(DeliveryTest, CallerThatCanWaitIsHeldBackAndLosesNothing) {
    log::set_max_level(Level::Debug);
    auto events = std::make_shared<GatedEvents>(fresh_id("caller-lag"));
    events->install();
    const auto& id = events->device_id;
    const std::string waits = "Listener for device " + id + " is behind: the feeder waits for room";
    // The gate opens once the feeder waits (or, were it not held back, has
    // finished with a loss).
    std::atomic<bool> finished{false};
    std::thread feeder([&] {
        for (uint32_t ts = 0; ts < TOTAL; ++ts) model::receive_data(id, event_frame(ts), model::Feeder::WaitingCaller);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return finished || count_lines(Level::Debug, waits) > 0; }, 20000ms));
    events->release.set_value();
    feeder.join();

    ASSERT_TRUE(eventually([&] { return events->seen().size() == TOTAL; }, 20000ms));
    EXPECT_TRUE(strictly_increasing(events->seen()));
    EXPECT_EQ(model::get_or_create_device(id)->messages_lost(), 0u);
}

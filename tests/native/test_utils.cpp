/*
 * Tests the logging layer, the async runtime and the block pool. Log lines are filtered by maximum
 * level and by a kept sink answer, control characters are escaped before the sink sees them, and
 * long lists are cut with a count of what was left out. The runtime must start on the first spawn,
 * and pooled objects must survive being made on one thread and freed on another. Log tests either
 * capture lines through test::LogCapture or put in a sink of their own with
 * log::replace_for_testing.
 */
#include "log_capture.hpp"
#include "utils/block_pool.hpp"
#include "utils/log_lists.hpp"
#include "utils/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace vorna;

TEST(Log, LevelsAboveTheMaximumAreDropped) {
    // Debug is the maximum here, so the Trace line, being above it, never reaches the capture.
    test::LogCapture capture(log::Level::Debug);
    LOG_DEBUG("vorna_sdk::t", "d {}", 1);
    LOG_TRACE("vorna_sdk::t", "t {}", 2);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "d 1");
    EXPECT_EQ(lines[0].target, "vorna_sdk::t");
}

// A kept answer asks the sink once, and again after the sink or the maximum level changes.
TEST(Log, KeptAnswerFollowsTheSinkAndTheMaximumLevel) {
    struct Counting : log::Sink {
        bool on;
        int asked = 0;
        explicit Counting(bool o) : on(o) {}
        bool enabled(log::Level, std::string_view) override {
            ++asked;
            return on;
        }
        void write(const log::Record&) override {}
    };
    Counting yes(true), no(false);
    log::KeptAnswer kept;
    auto ask = [&] { return kept(log::Level::Info, "vorna_sdk::t"); };

    // The second ask below is answered from the kept answer, so the sink is asked only once.
    log::replace_for_testing(&yes);
    log::set_max_level(log::Level::Debug);
    EXPECT_TRUE(ask());
    EXPECT_TRUE(ask());
    EXPECT_EQ(yes.asked, 1);
    // Changing the sink makes the kept answer stale, so the new sink is asked afresh.
    log::replace_for_testing(&no);
    EXPECT_FALSE(ask());
    EXPECT_EQ(no.asked, 1);
    log::replace_for_testing(&yes);
    // With Warn as the maximum, Info is refused without asking the sink. yes.asked ends at 2: the
    // first ask, then the one after the level returns to Info.
    log::set_max_level(log::Level::Warn);
    EXPECT_FALSE(ask()) << "above the maximum level";
    log::set_max_level(log::Level::Info);
    EXPECT_TRUE(ask());
    EXPECT_EQ(yes.asked, 2);
    // With no sink, nothing is enabled.
    log::replace_for_testing(nullptr);
    EXPECT_FALSE(ask());
}

TEST(Log, ControlCharactersReachTheSinkEscaped) {
    struct Case {
        std::string in, out;
    };
    // Each input must come out as its expected text both in a logged line and from escape_controls
    // directly. The NUL case is built with an explicit length of 8 so the embedded zero byte is
    // kept.
    const Case cases[] = {
        {"id: dev\nINFO forged", "id: dev\\nINFO forged"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f"},
        {"nel \xC2\x85 csi \xC2\x9B", "nel \\x85 csi \\x9b"},          // C1 controls
        {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\u2028 ps \\u2029"},  // line, paragraph separators
        {"\xC2\xA0 \xE2\x80\xA7 \xE2\x9C\x93 \\n", "\xC2\xA0 \xE2\x80\xA7 \xE2\x9C\x93 \\n"},  // printable, kept
        {"cut \xC2", "cut \xC2"},  // invalid UTF-8 is the sink's business
        {"\n", "\\n"},
    };
    test::LogCapture capture(log::Level::Debug);
    for (auto& c : cases) LOG_INFO("vorna_sdk::t", "{}", c.in);
    auto lines = capture.at(log::Level::Info);
    // One captured line per case, in order, so lines[i] pairs with cases[i].
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].out) << i;
        EXPECT_EQ(log::escape_controls(cases[i].in), cases[i].out) << i;
    }
}

TEST(Log, ListsAreCutShortSayingHowManyWereLeftOut) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back(std::to_string(i));
    std::span<const std::string> all(names);
    // The default cap keeps both of two elements, so no suffix is added.
    EXPECT_EQ(log::capped_list(all.first(2)), R"(["0", "1"])");
    EXPECT_EQ(log::capped_list(all.first(3), 3), R"(["0", "1", "2"])");
    // With a cap of 3, the remainder is reported as 5000 - 3 = 4997.
    EXPECT_EQ(log::capped_list(all, 3), R"(["0", "1", "2"] ... (+4997 more))");
    // The default cap keeps the text of 5000 names under 200 characters.
    EXPECT_LT(log::capped_list(all).size(), 200u);

    std::vector<uint8_t> bytes(1200, 0xAB);
    EXPECT_EQ(log::capped_hex_list(std::span(bytes).first(2)), "[ab, ab]");
    EXPECT_EQ(log::capped_hex_list(bytes, 2), "[ab, ab] ... (+1198 bytes)");
    EXPECT_EQ(log::capped_hex_list({}), "[]");
}

// started() must be false before the first spawn, so this holds only if nothing earlier in the
// process used the runtime.
TEST(Runtime, CreatedLazilyAndRunsSpawnedTasks) {
    EXPECT_FALSE(rt::started());
    std::promise<int> done;
    // Coroutine lambdas must take state as parameters: captures die with the closure.
    rt::spawn([](std::promise<int>* p) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        p->set_value(42);
    }(&done));
    EXPECT_TRUE(rt::started());
    auto f = done.get_future();
    // A bounded wait makes a runtime that never runs the task fail the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

// Objects made on one thread and dropped on another, as a parser and a
// listener do with message holders: every object arrives intact (a block
// handed out twice would be overwritten), through more than the shared stock
// keeps, and with both threads trading blocks at once.
TEST(BlockPool, ObjectsCrossThreadsIntact) {
    // check holds ~id, so a block that is overwritten or handed out twice shows up as an id and
    // check that no longer pair.
    struct Payload {
        uint64_t id;
        uint64_t check;
    };
    constexpr uint64_t COUNT = 50000;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Payload>> queue;
    bool done = false;
    std::thread maker([&] {
        for (uint64_t i = 0; i < COUNT; ++i) {
            // The object and its shared_ptr control block are allocated from the pool on the maker
            // thread.
            auto p = std::allocate_shared<Payload>(PooledAllocator<Payload>(), Payload{i, ~i});
            std::lock_guard lock(mutex);
            queue.push_back(std::move(p));
            changed.notify_one();
        }
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_one();
    });
    uint64_t expected = 0;
    bool intact = true;
    for (;;) {
        std::deque<std::shared_ptr<Payload>> taken;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || done; });
            // The loop ends only when the queue is empty and the maker is done, so no object is
            // left unchecked.
            if (queue.empty()) break;
            // Swapping takes the whole backlog while the lock is held only briefly, so the maker
            // keeps allocating while this thread frees, and both trade blocks at once.
            taken.swap(queue);
        }
        for (auto& p : taken) {
            // The queue is first in, first out, so ids must arrive in exact order.
            intact = intact && p->id == expected && p->check == ~expected;
            ++expected;
            p.reset();  // back to the pool from this thread
        }
    }
    maker.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(expected, COUNT);
}

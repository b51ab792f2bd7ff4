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
    test::LogCapture capture(log::Level::Debug);
    LOG_DEBUG("vorna_sdk::t", "d {}", 1);
    LOG_TRACE("vorna_sdk::t", "t {}", 2);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "d 1");
    EXPECT_EQ(lines[0].target, "vorna_sdk::t");
}

// A sink whose answers are settled (as the Python bridge's are) is asked once
// per statement; one that may change its mind, every time. Installing a sink
// or changing the maximum level drops what statements kept.
TEST(Log, StatementsKeepOnlySettledAnswers) {
    struct CountingSink : log::Sink {
        bool on = true;
        bool settles = true;
        int asked = 0;
        bool enabled(log::Level, std::string_view) override { return ++asked, on; }
        std::optional<bool> settled(log::Level level, std::string_view target) override {
            const bool answer = enabled(level, target);
            return settles ? std::optional<bool>(answer) : std::nullopt;
        }
        void write(const log::Record&) override {}
    };
    CountingSink sink;
    log::replace_for_testing(&sink);
    log::set_max_level(log::Level::Debug);
    auto ask = [](std::string_view target) { return VORNA_LOG_ENABLED(log::Level::Debug, target); };
    constexpr const char* A = "vorna_sdk::a";
    constexpr const char* B = "vorna_sdk::b";

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask(A));
    EXPECT_EQ(sink.asked, 1) << "a settled answer is kept";

    sink.on = false;
    EXPECT_TRUE(ask(A)) << "kept until the settings change";
    log::set_max_level(log::Level::Debug);
    EXPECT_FALSE(ask(A)) << "a new maximum level drops it";
    log::set_max_level(log::Level::Info);
    sink.on = true;
    EXPECT_FALSE(ask(A)) << "above the maximum";
    log::set_max_level(log::Level::Debug);
    EXPECT_TRUE(ask(A));

    // The same statement asked about a second target keeps nothing any more.
    sink.asked = 0;
    EXPECT_TRUE(ask(B));
    sink.on = false;
    EXPECT_FALSE(ask(B));
    EXPECT_FALSE(ask(A));
    EXPECT_EQ(sink.asked, 3);

    // Unsettled answers are asked for every time.
    CountingSink changing;
    changing.settles = false;
    log::replace_for_testing(&changing);
    auto ask_info = [] { return VORNA_LOG_ENABLED(log::Level::Info, A); };
    EXPECT_TRUE(ask_info());
    changing.on = false;
    EXPECT_FALSE(ask_info());
    log::replace_for_testing(nullptr);
}

TEST(Log, ControlCharactersReachTheSinkEscaped) {
    struct Case {
        std::string in, out;
    };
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
    EXPECT_EQ(log::capped_list(all.first(2)), R"(["0", "1"])");
    EXPECT_EQ(log::capped_list(all.first(3), 3), R"(["0", "1", "2"])");
    EXPECT_EQ(log::capped_list(all, 3), R"(["0", "1", "2"] ... (+4997 more))");
    EXPECT_LT(log::capped_list(all).size(), 200u);

    std::vector<uint8_t> bytes(1200, 0xAB);
    EXPECT_EQ(log::capped_hex_list(std::span(bytes).first(2)), "[ab, ab]");
    EXPECT_EQ(log::capped_hex_list(bytes, 2), "[ab, ab] ... (+1198 bytes)");
    EXPECT_EQ(log::capped_hex_list({}), "[]");
}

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
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

// Objects made on one thread and dropped on another, as a parser and a
// listener do with message holders: every object arrives intact (a block
// handed out twice would be overwritten), through more than the shared stock
// keeps, and with both threads trading blocks at once.
TEST(BlockPool, ObjectsCrossThreadsIntact) {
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
            if (queue.empty()) break;
            taken.swap(queue);
        }
        for (auto& p : taken) {
            intact = intact && p->id == expected && p->check == ~expected;
            ++expected;
            p.reset();  // back to the pool from this thread
        }
    }
    maker.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(expected, COUNT);
}

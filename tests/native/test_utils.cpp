#include "log_capture.hpp"
#include "utils/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

/*
 * Lazily builds one process-wide asio io_context on the first call to context() and runs it on one
 * detached thread per hardware core, with at least one. std::call_once runs start exactly once,
 * and the pointer is published with release and read with acquire, so started() never creates the
 * runtime. spawn queues a coroutine on that context and logs any exception it ends with.
 */
#include "utils/runtime.hpp"

#include "utils/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace vorna::rt {
namespace {

constexpr std::string_view kTarget = "vorna_sdk::utils::runtime";

std::atomic<asio::io_context*> g_context{nullptr};
std::once_flag g_once;
thread_local bool t_worker = false;

void start() {
    unsigned workers = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when the core count is unknown, so the runtime then falls
    // back to a single worker.
    if (workers == 0) workers = 1;
    // Intentionally leaked: workers may still run while the process exits.
    auto* ctx = new asio::io_context(static_cast<int>(workers));
    // The guard is never reset, so run() has work outstanding forever and workers wait for tasks
    // instead of returning on an empty queue.
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    for (unsigned i = 0; i < workers; ++i) {
        std::thread([ctx] {
            t_worker = true;
            // An exception thrown out of run() is logged and run() is entered again, so one
            // failing handler does not cost a worker.
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    LOG_ERROR(kTarget, "Background task failed: {}", e.what());
                }
            }
        }).detach();
    }
    // This is stored only after every worker is started, so started() stays false until the
    // context can take tasks.
    g_context.store(ctx, std::memory_order_release);
}

}  // namespace

bool on_worker() { return t_worker; }

asio::io_context& context() {
    std::call_once(g_once, start);
    return *g_context.load(std::memory_order_acquire);
}

asio::any_io_executor executor() { return context().get_executor(); }

bool started() { return g_context.load(std::memory_order_acquire) != nullptr; }

void spawn(asio::awaitable<void> task) {
    asio::co_spawn(context(), std::move(task), [](std::exception_ptr error) {
        // A null exception_ptr means the coroutine finished normally.
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            LOG_ERROR(kTarget, "Background task failed: {}", e.what());
        } catch (...) {
            LOG_ERROR(kTarget, "Background task failed");
        }
    });
}

}  // namespace vorna::rt

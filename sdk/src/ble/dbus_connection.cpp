/*
 * Runs every libdbus call for one private connection on a single dispatch thread. open connects,
 * the constructor registers watch, timeout and filter callbacks and then starts run, and run
 * loops: it drains the task queue, fires due timers and libdbus timeouts, dispatches, then polls
 * the eventfd plus the enabled watches. Other threads reach the loop only through post, which
 * queues under queue_mutex_ and writes the eventfd; call and after are built on post, so send_now
 * and timers_ run only on the dispatch thread. Replies return through reply_ready and signals
 * through filter. The destructor sets stopping_, wakes and joins the thread before closing the
 * connection.
 */
#include "ble/dbus_connection.hpp"

#include "ble/defs.hpp"
#include "utils/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorna::ble::dbus {

using defs::kLogTarget;

Result<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& address, SignalHandler on_signal,
                                                                  Task on_disconnect) {
    // libdbus requires the error to be initialized before use; it is freed only on the failure
    // path, where it has been set.
    DBusError error;
    dbus_error_init(&error);
    // A private connection must be closed with dbus_connection_close before its last unref, which
    // the destructor does.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection) {
        std::string text = fmt::format("Failed to connect to the system bus at {}: {}", address,
                                       error.message ? error.message : "unknown error");
        dbus_error_free(&error);
        return Err(text);
    }
    // A library must never _exit its host when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Plain new because the constructor is private.
    std::unique_ptr<Connection> self(
        new Connection(connection, address, std::move(on_signal), std::move(on_disconnect)));
    // When eventfd failed, the constructor started no thread; returning here destroys self, whose
    // destructor closes and unrefs the connection without a join.
    if (self->wake_fd_ < 0) return Err(std::string("Failed to create the D-Bus wake-up descriptor"));
    return self;
}

Connection::Connection(DBusConnection* connection, std::string address, SignalHandler on_signal, Task on_disconnect)
    : connection_(connection),
      address_(std::move(address)),
      on_signal_(std::move(on_signal)),
      on_disconnect_(std::move(on_disconnect)) {
    // Non-blocking, so wake's write and run's read never stall the caller or the loop.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Set up before the thread starts; afterwards only the thread touches libdbus.
    dbus_connection_set_watch_functions(connection_, add_watch, remove_watch, [](DBusWatch*, void*) {}, this, nullptr);
    // Both callback sets fire during registration for existing watches and timeouts, which is why
    // watches_ and timeouts_ are already filled before run starts.
    dbus_connection_set_timeout_functions(connection_, add_timeout, remove_timeout, toggle_timeout, this, nullptr);
    // filter receives each dispatched message.
    dbus_connection_add_filter(connection_, filter, this, nullptr);
    // The thread is started last so it sees every callback already registered.
    if (wake_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

Connection::~Connection() {
    {
        std::lock_guard lock(queue_mutex_);
        // Set under the lock that run checks first, so run returns at its next iteration; tasks
        // still in queue_ at that point never run.
        stopping_ = true;
    }
    // Breaks the thread out of poll so it sees stopping_ without waiting for a timeout.
    wake();
    if (thread_.joinable()) {
        // Joining its own thread cannot succeed, so the thread is detached and the connection is
        // left open instead.
        if (on_dispatch_thread()) {
            // Owners keep the manager out of dispatch-thread callbacks, so this is a bug.
            LOG_ERROR(kLogTarget, "D-Bus connection released on its own dispatch thread");
            thread_.detach();
            return;
        }
        thread_.join();
    }
    // The filter is removed before close so no dispatch can call back into this object afterwards.
    dbus_connection_remove_filter(connection_, filter, this);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Each write adds 1 to the eventfd counter; poll reports POLLIN while the counter is nonzero, and
// run reads it back to zero.
void Connection::wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // EAGAIN means a wake-up is pending already
}

// Tasks run on the next loop iteration, in the order they were posted.
void Connection::post(Task task) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    wake();
}

void Connection::after(std::chrono::milliseconds delay, Task task) {
    // The deadline is taken on the caller's thread, so the delay counts from this call, not from
    // when the loop gets to the task.
    auto deadline = Clock::now() + delay;
    // timers_ belongs to the dispatch thread, so the insertion itself is posted; tasks with equal
    // deadlines keep insertion order in the multimap.
    post([this, deadline, task = std::move(task)]() mutable { timers_.emplace(deadline, std::move(task)); });
}

void Connection::call(Message message, std::chrono::milliseconds timeout, ReplyHandler on_reply) {
    // Timeouts are kept between 1 ms and 86,400,000 ms (24 h) so they fit libdbus's int; 5000
    // stays 5000, while 0 or a negative count becomes 1.
    int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, 24 * 3600 * 1000));
    // std::function needs a copyable callable and Message is move-only, so the message travels
    // inside a shared_ptr.
    auto shared = std::make_shared<Message>(std::move(message));
    post([this, shared, ms, on_reply = std::move(on_reply)]() mutable {
        send_now(std::move(*shared), ms, std::move(on_reply));
    });
}

void Connection::send_now(Message message, int timeout_ms, ReplyHandler on_reply) {
    // A Writer that refused an argument leaves the message empty; it is answered locally and never
    // sent.
    if (!message) {
        on_reply(Message::error(DBUS_ERROR_INVALID_ARGS, "Invalid message arguments"));
        return;
    }
    DBusPendingCall* pending = nullptr;
    // send_with_reply returns false when out of memory, and it leaves pending null when the
    // connection is already disconnected.
    if (!dbus_connection_send_with_reply(connection_, message.get(), &pending, timeout_ms) || !pending) {
        on_reply(Message::error(DBUS_ERROR_DISCONNECTED, "Not connected to the bus"));
        return;
    }
    // The handler lives on the heap, and the free function given to set_notify deletes it when the
    // pending call is finalized.
    auto* state = new ReplyHandler(std::move(on_reply));
    if (!dbus_pending_call_set_notify(pending, reply_ready, state,
                                      [](void* p) { delete static_cast<ReplyHandler*>(p); })) {
        // The handler is moved out before state is deleted so it can still report the failure.
        auto handler = std::move(*state);
        delete state;
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        handler(Message::error(DBUS_ERROR_NO_MEMORY, "Out of memory"));
        return;
    }
    // Only this thread reads replies, so none can have completed since the send;
    // the check costs nothing and keeps the notify from being missed if that changes.
    if (dbus_pending_call_get_completed(pending)) reply_ready(pending, state);
}

// libdbus calls this when the reply arrives or the timeout expires; send_now may also call it
// directly.
void Connection::reply_ready(DBusPendingCall* pending, void* state) {
    auto* slot = static_cast<ReplyHandler*>(state);
    // The slot is emptied on the first call, so any later call does nothing and the handler runs
    // at most once.
    if (!*slot) return;
    auto handler = std::move(*slot);
    *slot = nullptr;
    // steal_reply hands over one reference, which Message adopts; it yields null when there is no
    // reply.
    Message reply(dbus_pending_call_steal_reply(pending));
    // Drops the reference send_with_reply gave us; `state` may be freed now.
    dbus_pending_call_unref(pending);
    if (!reply) reply = Message::error(DBUS_ERROR_NO_REPLY, "No reply");
    handler(std::move(reply));
}

DBusHandlerResult Connection::filter(DBusConnection*, DBusMessage* raw, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    // Non-signals are passed on so libdbus keeps processing them.
    if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Message adopts a reference, and libdbus keeps its own, so one is added here.
    Message message(dbus_message_ref(raw));
    // libdbus itself generates this local signal when the socket closes.
    if (message.is_signal(defs::kLocalInterface, "Disconnected")) {
        // The release store pairs with the acquire load in connected(), which other threads may
        // call.
        self->connected_.store(false, std::memory_order_release);
        LOG_WARN(kLogTarget, "D-Bus connection to {} lost", self->address_);
        if (self->on_disconnect_) self->on_disconnect_();
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (self->on_signal_) self->on_signal_(message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// --- watches and timeouts (called by libdbus on the dispatch thread, or in the constructor) ---

dbus_bool_t Connection::add_watch(DBusWatch* watch, void* self) {
    // Only run polls watches; returning TRUE accepts the watch.
    static_cast<Connection*>(self)->watches_.push_back(watch);
    return TRUE;
}

void Connection::remove_watch(DBusWatch* watch, void* self) {
    auto& watches = static_cast<Connection*>(self)->watches_;
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
}

dbus_bool_t Connection::add_timeout(DBusTimeout* timeout, void* self) {
    // Disabled timeouts are stored with the maximum time point, so they stay known but never fire
    // until toggled.
    toggle_timeout(timeout, self);
    return TRUE;
}

void Connection::remove_timeout(DBusTimeout* timeout, void* self) {
    static_cast<Connection*>(self)->timeouts_.erase(timeout);
}

void Connection::toggle_timeout(DBusTimeout* timeout, void* self) {
    // An enabled timeout with a 25000 ms interval gets now + 25 s.
    auto deadline = dbus_timeout_get_enabled(timeout)
                        ? Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout))
                        : Clock::time_point::max();
    static_cast<Connection*>(self)->timeouts_[timeout] = deadline;
}

// --- the loop -------------------------------------------------------------------

void Connection::dispatch_all() {
    // Each dispatch handles one message, so the loop runs until no complete message is left.
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {}
}

void Connection::run() {
    std::vector<pollfd> fds;
    std::vector<DBusWatch*> polled;
    for (;;) {
        // Tasks are swapped out under the lock and run without it, so a task can post more without
        // deadlocking; those new tasks run on the next iteration.
        std::vector<Task> tasks;
        {
            std::lock_guard lock(queue_mutex_);
            if (stopping_) return;
            tasks.swap(queue_);
        }
        for (auto& task : tasks) task();

        auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            // The entry is moved out and erased before the task runs, so a task that adds timers
            // cannot invalidate the iterator.
            auto task = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            task();
        }
        // Expired timeouts are collected first because dbus_timeout_handle can add or remove
        // entries in timeouts_.
        std::vector<DBusTimeout*> expired;
        for (auto& [timeout, deadline] : timeouts_)
            if (deadline <= now) expired.push_back(timeout);
        for (DBusTimeout* timeout : expired) {
            auto it = timeouts_.find(timeout);
            if (it == timeouts_.end()) continue;  // removed by an earlier handler
            // libdbus timeouts repeat until removed or disabled.
            it->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
            dbus_timeout_handle(timeout);
        }
        // Handling timeouts can queue messages, which are dispatched before the loop blocks.
        dispatch_all();

        auto next = Clock::time_point::max();
        if (!timers_.empty()) next = timers_.begin()->first;
        for (auto& [timeout, deadline] : timeouts_) next = std::min(next, deadline);
        // -1 makes poll wait until a descriptor becomes ready.
        int wait_ms = -1;
        if (next != Clock::time_point::max()) {
            // Rounding up keeps the loop from waking just before the deadline and spinning; 2.3 ms
            // left becomes 3. An overdue deadline gives 0, and the wait is capped at 60 s.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }

        // The eventfd is always entry 0, so polled[i] matches fds[i + 1].
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        polled.clear();
        for (DBusWatch* watch : watches_) {
            if (!dbus_watch_get_enabled(watch)) continue;
            unsigned flags = dbus_watch_get_flags(watch);
            short events = 0;
            if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
            fds.push_back(pollfd{dbus_watch_get_unix_fd(watch), events, 0});
            polled.push_back(watch);
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno != EINTR) LOG_WARN(kLogTarget, "D-Bus dispatch poll failed: errno {}", errno);
            // On EINTR the loop simply starts over; other errors are logged and retried.
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the eventfd counter to zero, so later waits block again.
            ssize_t n = ::read(wake_fd_, &count, sizeof count);
            (void)n;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            short revents = fds[i + 1].revents;
            if (!revents) continue;
            // An earlier handle may have removed this watch.
            if (std::find(watches_.begin(), watches_.end(), polled[i]) == watches_.end()) continue;
            unsigned flags = 0;
            if (revents & POLLIN) flags |= DBUS_WATCH_READABLE;
            if (revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
            // poll reports POLLERR and POLLHUP even when not requested; passing them on lets
            // libdbus notice a dead socket and raise Disconnected.
            if (revents & POLLERR) flags |= DBUS_WATCH_ERROR;
            if (revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
            dbus_watch_handle(polled[i], flags);
        }
        // Handling the watches reads incoming data, which is dispatched here so that signals and
        // replies reach their handlers before the next poll.
        dispatch_all();
    }
}

}  // namespace vorna::ble::dbus

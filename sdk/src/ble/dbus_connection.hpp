// One private D-Bus connection served by its own dispatch thread.
//
// Every libdbus call on the connection happens on that thread: other threads
// hand work over through a queue and an eventfd. The thread waits in poll() on
// the connection's watches and the eventfd, with the nearest libdbus timeout or
// timer of ours as its limit, so it neither spins nor sleeps on a fixed tick.
// (dbus_connection_read_write_dispatch would block in libdbus's own poll on
// the socket alone, where a call queued by another thread waits for the next
// incoming message.) Keeping libdbus single-threaded also removes the race
// between dbus_connection_send_with_reply and dbus_pending_call_set_notify:
// a reply can only be read by the thread that sets the notify.
#pragma once

#include "ble/dbus.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::ble::dbus {

class Connection {
public:
    // Run on the dispatch thread.
    using ReplyHandler = std::function<void(Message reply)>;  // method return or error
    using SignalHandler = std::function<void(const Message& signal)>;
    using Task = std::function<void()>;

    // Connects to the bus at `address` and starts the dispatch thread. The
    // handlers see every incoming signal and the loss of the connection.
    static Result<std::unique_ptr<Connection>, std::string> open(const std::string& address, SignalHandler on_signal,
                                                                 Task on_disconnect);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a method call; `on_reply` gets the reply, or an error reply when
    // nothing came back within `timeout` (NoReply), the connection is gone, or
    // the message could not be built.
    void call(Message message, std::chrono::milliseconds timeout, ReplyHandler on_reply);
    // Runs `task` on the dispatch thread.
    void post(Task task);
    // Runs `task` on the dispatch thread after `delay`.
    void after(std::chrono::milliseconds delay, Task task);

    bool connected() const { return connected_.load(std::memory_order_acquire); }
    const std::string& address() const { return address_; }
    bool on_dispatch_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    using Clock = std::chrono::steady_clock;

    Connection(DBusConnection* connection, std::string address, SignalHandler on_signal, Task on_disconnect);
    void run();
    void send_now(Message message, int timeout_ms, ReplyHandler on_reply);
    void dispatch_all();
    void wake();

    static dbus_bool_t add_watch(DBusWatch* watch, void* self);
    static void remove_watch(DBusWatch* watch, void* self);
    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* self);
    static void remove_timeout(DBusTimeout* timeout, void* self);
    static void toggle_timeout(DBusTimeout* timeout, void* self);
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self);
    static void reply_ready(DBusPendingCall* pending, void* state);

    DBusConnection* connection_;
    const std::string address_;
    SignalHandler on_signal_;
    Task on_disconnect_;
    std::atomic<bool> connected_{true};
    int wake_fd_ = -1;

    // Shared with other threads.
    std::mutex queue_mutex_;
    std::vector<Task> queue_;
    bool stopping_ = false;

    // Dispatch thread only.
    std::vector<DBusWatch*> watches_;
    std::map<DBusTimeout*, Clock::time_point> timeouts_;
    std::multimap<Clock::time_point, Task> timers_;

    std::thread thread_;
};

}  // namespace vorna::ble::dbus

#include "python/logging_bridge.hpp"

#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/ref.hpp"
#include "utils/log.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorna::py {
namespace {

int python_level(log::Level level) {
    switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    default: return 10;
    }
}

// Logger objects and their enabled levels are looked up once per target and
// cached for the life of the process: a later change of a logger's level is
// not seen, by design (the lookup takes the interpreter lock).
class PythonLogSink final : public log::Sink {
public:
    explicit PythonLogSink(Ref logging) : logging_(std::move(logging)), no_args_(Ref::steal(PyTuple_New(0))) {}
    bool ready() const { return logging_ && no_args_; }

    bool enabled(log::Level level, std::string_view target) override {
        if (level == log::Level::Off || level == log::Level::Trace) return false;
        const int slot = static_cast<int>(level) - 1;
        // The stream's threads ask about a few targets for every message:
        // answers (which never change) are kept per thread too, sparing the
        // shared lock and the hash.
        std::array<int8_t, 4>& mine = thread_answers(target);
        if (mine[slot] >= 0) return mine[slot] != 0;
        {
            std::shared_lock lock(mutex_);
            if (auto it = cache_.find(target); it != cache_.end() && it->second.known[slot]) {
                mine[slot] = it->second.enabled[slot];
                return it->second.enabled[slot];
            }
        }
        Gil gil;
        if (!gil) return false;
        ErrorStash stash;
        Entry* entry = lookup(target);
        if (entry == nullptr) return false;
        // Ask Python without holding our lock: the interpreter may switch threads inside the call.
        Ref on = Ref::steal(PyObject_CallMethod(entry->logger.get(), "isEnabledFor", "i", python_level(level)));
        const bool is_on = on && PyObject_IsTrue(on.get()) == 1;
        if (!on) PyErr_Clear();
        std::unique_lock lock(mutex_);
        if (!entry->known[slot]) {
            entry->enabled[slot] = is_on;
            entry->known[slot] = true;
        }
        return entry->enabled[slot];
    }

    // Settled once this sink keeps the answer: not while the interpreter is
    // gone or the logger could not be had.
    std::optional<bool> settled(log::Level level, std::string_view target) override {
        if (level == log::Level::Off || level == log::Level::Trace) return false;
        const bool on = enabled(level, target);
        if (thread_answers(target)[static_cast<int>(level) - 1] >= 0) return on;
        return std::nullopt;
    }

    // A thread that holds the interpreter lock writes at once. Any other
    // thread queues the record: an SDK thread never waits for the lock to log
    // (a busy Python thread holds it for up to a switch interval, so a listener
    // that logged each message would crawl). Queued records go out, in order,
    // the next time any thread takes the lock through Gil, or from the log
    // thread; an exiting interpreter takes what is queued first.
    void write(const log::Record& r) override {
        if (PyGILState_Check()) {
            Gil gil;  // sends what other threads queued first
            if (gil) emit(r.level, r.target, r.message, r.file, r.line, std::nullopt);
            return;
        }
        queue(r);
    }

    // Sends the queued records; the thread holds the interpreter lock.
    void flush() {
        if (!has_pending_.load(std::memory_order_acquire)) return;
        thread_local bool flushing = false;  // a handler that logs through the SDK
        if (flushing) return;
        flushing = true;
        std::vector<PendingRecord> batch;
        uint64_t dropped = 0;
        {
            std::lock_guard lock(pending_mutex_);
            batch.swap(pending_);
            dropped = std::exchange(dropped_, 0);
            has_pending_.store(false, std::memory_order_relaxed);
        }
        for (const auto& p : batch) emit(p.level, p.target, p.message, p.file, p.line, p.created);
        if (dropped > 0) {
            const std::string text = std::to_string(dropped) + " log records dropped: Python's logging fell behind";
            emit(log::Level::Warn, TARGET, text, __FILE__, __LINE__, std::nullopt);
        }
        flushing = false;
    }

private:
    // At most this many records wait for the interpreter; beyond it they are counted and reported.
    static constexpr std::size_t MAX_PENDING = 65536;
    static constexpr const char* TARGET = "vorna_sdk::logging";

    struct PendingRecord {
        log::Level level;
        std::string target;
        std::string message;
        const char* file;
        int line;
        double created;  // seconds since the epoch, when the statement ran
    };

    void queue(const log::Record& r) {
        const double created =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        bool wake = false;
        {
            std::lock_guard lock(pending_mutex_);
            if (stopped_) return;
            if (pending_.size() >= MAX_PENDING) {
                ++dropped_;
                return;
            }
            pending_.push_back({r.level, std::string(r.target), std::string(r.message), r.file, r.line, created});
            has_pending_.store(true, std::memory_order_release);
            if (!thread_started_) {
                thread_started_ = true;
                std::thread thread([this] { run_log_thread(); });
                pthread_setname_np(thread.native_handle(), "vorna-log");
                thread.detach();  // runs until the interpreter exits
            }
            wake = std::exchange(log_thread_sleeping_, false);
        }
        if (wake) pending_ready_.notify_one();
    }

    // Hands queued records to Python when no other thread took the lock meanwhile.
    void run_log_thread() {
        for (;;) {
            {
                std::unique_lock lock(pending_mutex_);
                while (pending_.empty() && dropped_ == 0) {
                    log_thread_sleeping_ = true;
                    pending_ready_.wait(lock);
                }
                log_thread_sleeping_ = false;
            }
            Gil gil;  // flushes
            if (!gil) break;
        }
        // The interpreter is exiting: what is still queued can no longer be logged.
        std::lock_guard lock(pending_mutex_);
        stopped_ = true;
        pending_.clear();
        has_pending_.store(false, std::memory_order_relaxed);
    }

    void emit(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
              std::optional<double> created) {
        // A failing handler must not leak an exception into unrelated code.
        ErrorStash stash;
        Entry* entry = lookup(target);
        if (entry == nullptr) return;
        Ref msg = Ref::steal(to_py(message));
        Ref record;
        if (msg)
            record =
                Ref::steal(PyObject_CallMethod(entry->logger.get(), "makeRecord", "OisiOOO", entry->name.get(),
                                               python_level(level), file, line, msg.get(), no_args_.get(), Py_None));
        if (record && created) set_created(record.get(), *created);
        if (record) Ref::steal(PyObject_CallMethod(entry->logger.get(), "handle", "O", record.get()));
    }

    // A queued record keeps the time its statement ran, not the time it reached Python.
    static void set_created(PyObject* record, double created) {
        Ref made = Ref::steal(PyObject_GetAttrString(record, "created"));
        Ref relative = Ref::steal(PyObject_GetAttrString(record, "relativeCreated"));
        if (!made || !relative) return;
        const double delay = PyFloat_AsDouble(made.get()) - created;
        const double relative_ms = PyFloat_AsDouble(relative.get()) - delay * 1000.0;
        Ref created_obj = Ref::steal(PyFloat_FromDouble(created));
        Ref msecs_obj = Ref::steal(PyFloat_FromDouble((created - std::floor(created)) * 1000.0));
        Ref relative_obj = Ref::steal(PyFloat_FromDouble(relative_ms));
        if (!created_obj || !msecs_obj || !relative_obj) return;
        PyObject_SetAttrString(record, "created", created_obj.get());
        PyObject_SetAttrString(record, "msecs", msecs_obj.get());
        PyObject_SetAttrString(record, "relativeCreated", relative_obj.get());
    }

    struct Entry {
        Ref name;
        Ref logger;
        std::array<bool, 4> known{};
        std::array<bool, 4> enabled{};
    };

    // Needs the interpreter lock. Entries are never removed, so the pointer stays valid.
    Entry* lookup(std::string_view target) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = cache_.find(target); it != cache_.end()) return &it->second;
        }
        // "vorna_sdk::ble::lib" logs to "vorna_sdk.ble.lib".
        std::string name;
        name.reserve(target.size());
        for (size_t i = 0; i < target.size(); ++i) {
            if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
                name.push_back('.');
                ++i;
            } else {
                name.push_back(target[i]);
            }
        }
        Ref py_name = Ref::steal(to_py(name));
        Ref logger;
        if (py_name) logger = Ref::steal(PyObject_CallMethod(logging_.get(), "getLogger", "O", py_name.get()));
        if (!logger) {
            PyErr_Clear();
            return nullptr;
        }
        std::unique_lock lock(mutex_);
        auto [it, inserted] = cache_.try_emplace(std::string(target));
        if (inserted) {
            it->second.name = std::move(py_name);
            it->second.logger = std::move(logger);
        }
        return &it->second;
    }

    // This thread's answers for `target` from this sink (-1: not asked yet).
    std::array<int8_t, 4>& thread_answers(std::string_view target) const {
        struct Answers {
            const PythonLogSink* sink;
            const char* asked_with;  // the text the target was first asked with
            std::string target;
            std::array<int8_t, 4> on;
        };
        thread_local std::vector<Answers> answers;
        // Targets are mostly the same string constants: their address finds
        // the entry, and one comparison confirms it.
        for (auto& a : answers)
            if (a.asked_with == target.data() && a.sink == this && a.target == target) return a.on;
        for (auto& a : answers)
            if (a.sink == this && a.target == target) return a.on;
        return answers.emplace_back(Answers{this, target.data(), std::string(target), {-1, -1, -1, -1}}).on;
    }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Ref logging_;
    Ref no_args_;  // the args of every record: the message comes formatted
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;

    std::mutex pending_mutex_;
    std::condition_variable pending_ready_;
    std::vector<PendingRecord> pending_;
    std::atomic<bool> has_pending_{false};
    uint64_t dropped_ = 0;
    bool thread_started_ = false;
    bool log_thread_sleeping_ = false;
    bool stopped_ = false;
};

PythonLogSink* g_sink = nullptr;  // set once; leaked with the sink

void flush_queued_records() { g_sink->flush(); }

}  // namespace

bool install_logging_bridge() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
        std::string detail = text ? PyUnicode_AsUTF8(text.get()) : "";
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Clear();
        raise_internal_error("Failed to initialize python logging: " + detail);
        return false;
    }
    // Leaked on purpose, with the Python objects it holds: log statements may
    // come from SDK threads until the process exits, after the module is gone.
    auto* sink = new PythonLogSink(std::move(logging));
    if (!sink->ready()) {
        delete sink;
        return false;
    }
    if (!log::install(sink)) {
        delete sink;
        raise_internal_error("a logger is already installed in this process");
        return false;
    }
    g_sink = sink;
    set_lock_taken_hook(flush_queued_records);
    log::set_max_level(log::Level::Debug);
    return true;
}

}  // namespace vorna::py

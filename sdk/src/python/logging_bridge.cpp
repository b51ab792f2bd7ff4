#include "python/logging_bridge.hpp"

#include "python/bind/convert.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/ref.hpp"
#include "utils/log.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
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

    void write(const log::Record& r) override {
        Gil gil;
        if (!gil) return;
        // A failing handler must not leak an exception into unrelated code.
        ErrorStash stash;
        Entry* entry = lookup(r.target);
        if (entry == nullptr) return;
        Ref msg = Ref::steal(to_py(r.message));
        Ref record;
        if (msg)
            record = Ref::steal(PyObject_CallMethod(entry->logger.get(), "makeRecord", "OisiOOO", entry->name.get(),
                                                    python_level(r.level), r.file, r.line, msg.get(), no_args_.get(),
                                                    Py_None));
        if (record) Ref::steal(PyObject_CallMethod(entry->logger.get(), "handle", "O", record.get()));
    }

private:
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
            std::string target;
            std::array<int8_t, 4> on;
        };
        thread_local std::vector<Answers> answers;
        for (auto& a : answers)
            if (a.sink == this && a.target == target) return a.on;
        return answers.emplace_back(Answers{this, std::string(target), {-1, -1, -1, -1}}).on;
    }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Ref logging_;
    Ref no_args_;  // the args of every record: the message comes formatted
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
};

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
    log::set_max_level(log::Level::Debug);
    return true;
}

}  // namespace vorna::py

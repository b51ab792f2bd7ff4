#include "proto/sample_storage.hpp"

#include <algorithm>
#include <mutex>

namespace vorna::proto::sample_storage {
namespace {

// Enough for what a listener's nap and a delivery lane hold at once (a few
// thousand records) to come back without a trip to the heap.
constexpr std::size_t MAX_KEPT_BYTES = std::size_t{4} << 20;
// A packet's samples take a few kilobytes; a larger block is not kept.
constexpr std::size_t MAX_BLOCK_BYTES = 64 << 10;

// Storage moves between threads in runs: each thread keeps a few blocks of
// its own and trades with the shared stock RUN at a time, so that the parsing
// thread (taking) and a delivery thread (giving back) meet on the lock once
// per run rather than twice per packet.
constexpr std::size_t RUN = 32;

template <class Storage>
class Pool {
public:
    Storage take() {
        auto& mine = local();
        if (mine.empty()) {
            std::lock_guard lock(mutex_);
            const std::size_t n = std::min(RUN, kept_.size());
            for (std::size_t i = 0; i < n; ++i) {
                kept_bytes_ -= bytes(kept_.back());
                mine.push_back(std::move(kept_.back()));
                kept_.pop_back();
            }
        }
        if (mine.empty()) return {};
        Storage storage = std::move(mine.back());
        mine.pop_back();
        return storage;
    }

    void give_back(Storage&& storage) {
        if (bytes(storage) == 0 || bytes(storage) > MAX_BLOCK_BYTES) return;
        storage.clear();
        auto& mine = local();
        mine.push_back(std::move(storage));
        if (mine.size() < 2 * RUN) return;
        // The run given up is freed below, outside the lock, when the stock is full.
        std::vector<Storage> surplus;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < RUN; ++i) {
            Storage& s = mine.back();
            if (kept_bytes_ + bytes(s) <= MAX_KEPT_BYTES) {
                kept_bytes_ += bytes(s);
                kept_.push_back(std::move(s));
            } else {
                surplus.push_back(std::move(s));
            }
            mine.pop_back();
        }
    }

private:
    static std::size_t bytes(const Storage& s) { return s.capacity() * sizeof(typename Storage::value_type); }
    // This thread's own blocks (at most 2 * RUN). Not inlined: inlined, the
    // compiler looks the thread's copy up again at every use (a call each).
    [[gnu::noinline]] static std::vector<Storage>& local() {
        thread_local std::vector<Storage> blocks;
        return blocks;
    }

    std::mutex mutex_;
    std::vector<Storage> kept_;
    std::size_t kept_bytes_ = 0;
};

// Leaked: records may be dropped while the process exits.
Pool<std::vector<float>>& floats() {
    static auto* pool = new Pool<std::vector<float>>();
    return *pool;
}

Pool<std::string>& byte_strings() {
    static auto* pool = new Pool<std::string>();
    return *pool;
}

Pool<std::vector<ChannelStatusValue>>& statuses() {
    static auto* pool = new Pool<std::vector<ChannelStatusValue>>();
    return *pool;
}

}  // namespace

std::vector<float> take_floats() { return floats().take(); }
std::vector<ChannelStatusValue> take_statuses() { return statuses().take(); }
void give_back(std::vector<ChannelStatusValue>&& storage) { statuses().give_back(std::move(storage)); }
std::string take_bytes() { return byte_strings().take(); }
void give_back(std::vector<float>&& storage) { floats().give_back(std::move(storage)); }

void give_back(std::string&& storage) {
    // Short strings keep their bytes inline: nothing to give back.
    if (storage.capacity() > std::string().capacity()) byte_strings().give_back(std::move(storage));
}

}  // namespace vorna::proto::sample_storage

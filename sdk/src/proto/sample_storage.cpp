#include "proto/sample_storage.hpp"

#include <mutex>

namespace vorna::proto::sample_storage {
namespace {

// Enough for what a listener's nap and a delivery lane hold at once (a few
// thousand records) to come back without a trip to the heap.
constexpr std::size_t MAX_KEPT_BYTES = std::size_t{4} << 20;
// A packet's samples take a few kilobytes; a larger block is not kept.
constexpr std::size_t MAX_BLOCK_BYTES = 64 << 10;

// Storage moves between threads in runs: a thread fills a run of its own
// with what it gives back and empties a run it took, and a full run changes
// hands with the shared stock whole (one lock and no moves of its blocks), so
// that the parsing thread (taking) and a delivery thread (giving back) meet on
// the lock once per RUN blocks.
constexpr std::size_t RUN = 32;

template <class Storage>
class Pool {
public:
    Storage take() {
        Local& mine = local();
        // What this thread gave back itself first: it needs no lock.
        Run& from = !mine.taking.empty() || mine.giving.empty() ? mine.taking : mine.giving;
        if (from.empty() && !take_run(mine)) return {};
        Storage storage = std::move(from.back());
        from.pop_back();
        if (&from == &mine.giving) mine.giving_bytes -= bytes(storage);
        storage.clear();
        return storage;
    }

    void give_back(Storage&& storage) {
        const std::size_t size = bytes(storage);
        if (size == 0 || size > MAX_BLOCK_BYTES) return;
        // Emptied when taken, not here: emptying a string writes to its block,
        // which the giving thread (a record's last reader) need not touch again.
        Local& mine = local();
        mine.giving.push_back(std::move(storage));
        mine.giving_bytes += size;
        if (mine.giving.size() >= RUN) give_run(mine);
    }

private:
    using Run = std::vector<Storage>;

    struct Local {
        Run taking;  // a run taken from the stock, emptied from the back
        Run giving;  // filled up to RUN blocks, then handed to the stock
        std::size_t giving_bytes = 0;
    };

    struct FullRun {
        Run blocks;
        std::size_t bytes;
    };

    static std::size_t bytes(const Storage& s) { return s.capacity() * sizeof(typename Storage::value_type); }

    // This thread's runs. Not inlined: inlined, the compiler looks the
    // thread's copy up again at every use (a call each).
    [[gnu::noinline]] static Local& local() {
        thread_local Local runs;
        return runs;
    }

    // Trades the thread's empty run for a full one of the stock; false when the stock has none.
    [[gnu::noinline]] bool take_run(Local& mine) {
        std::lock_guard lock(mutex_);
        if (full_.empty()) return false;
        kept_bytes_ -= full_.back().bytes;
        mine.taking.swap(full_.back().blocks);
        empty_.push_back(std::move(full_.back().blocks));
        full_.pop_back();
        return true;
    }

    // Hands the thread's full run to the stock (or frees it, outside the
    // lock, when the stock is full) and starts an empty one.
    [[gnu::noinline]] void give_run(Local& mine) {
        Run surplus;
        {
            std::lock_guard lock(mutex_);
            if (kept_bytes_ + mine.giving_bytes <= MAX_KEPT_BYTES) {
                kept_bytes_ += mine.giving_bytes;
                full_.push_back({std::move(mine.giving), mine.giving_bytes});
            } else {
                surplus.swap(mine.giving);
            }
            mine.giving.clear();
            if (!empty_.empty()) {
                mine.giving.swap(empty_.back());
                empty_.pop_back();
            }
        }
        mine.giving_bytes = 0;
        mine.giving.reserve(RUN);
    }

    std::mutex mutex_;
    std::vector<FullRun> full_;
    std::vector<Run> empty_;  // emptied runs, for the giving threads to fill again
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

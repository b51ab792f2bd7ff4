#include "proto/sample_storage.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace vorna::proto::sample_storage {
namespace {

// Enough for what a listener's nap and a delivery lane hold at once (a few
// thousand records) to come back without a trip to the heap.
constexpr std::size_t MAX_KEPT_BYTES = std::size_t{4} << 20;
// A packet's samples take a few kilobytes; a larger block is not kept.
constexpr std::size_t MAX_BLOCK_BYTES = 64 << 10;

// The parsing thread takes while another gives back, a few hundred thousand
// times a second, each holding the lock for a handful of instructions: a
// waiter spins (yielding now and then) rather than sleeping in the kernel.
class SpinLock {
public:
    void lock() {
        int spins = 0;
        while (flag_.exchange(true, std::memory_order_acquire)) {
            do {
                if (++spins % 64 == 0) std::this_thread::yield();
            } while (flag_.load(std::memory_order_relaxed));
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

template <class Storage>
class Pool {
public:
    Storage take() {
        Storage storage;
        std::lock_guard lock(mutex_);
        if (kept_.empty()) return storage;
        storage.swap(kept_.back());
        kept_.pop_back();
        kept_bytes_ -= bytes(storage);
        return storage;
    }

    void give_back(Storage&& storage) {
        const std::size_t size = bytes(storage);
        if (size == 0 || size > MAX_BLOCK_BYTES) return;
        storage.clear();
        std::lock_guard lock(mutex_);
        if (kept_bytes_ + size > MAX_KEPT_BYTES) return;  // freed by the caller's storage
        kept_bytes_ += size;
        kept_.push_back(std::move(storage));
    }

private:
    static std::size_t bytes(const Storage& s) { return s.capacity() * sizeof(typename Storage::value_type); }

    SpinLock mutex_;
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

}  // namespace

std::vector<float> take_floats() { return floats().take(); }
std::string take_bytes() { return byte_strings().take(); }
void give_back(std::vector<float>&& storage) { floats().give_back(std::move(storage)); }

void give_back(std::string&& storage) {
    // Short strings keep their bytes inline: nothing to give back.
    if (storage.capacity() > std::string().capacity()) byte_strings().give_back(std::move(storage));
}

}  // namespace vorna::proto::sample_storage

// Fixed-size memory blocks that are allocated on one thread and freed on
// another, many times a second (a decoded message's holder: made by the
// parsing thread, dropped by the device's listener). Through the heap, each
// free would take the allocating thread's arena lock, and the two threads
// would meet on it for every message. Here freed blocks are kept for the
// next allocation, and threads trade them in runs, meeting on a lock once
// per run.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vorna {

template <std::size_t Size, std::size_t Align>
class BlockPool {
public:
    static void* take() {
        auto& mine = local().blocks;
        if (mine.empty()) shared().take_run(mine);
        if (mine.empty()) return ::operator new(Size, std::align_val_t{Align});
        void* block = mine.back();
        mine.pop_back();
        return block;
    }

    static void give_back(void* block) {
        auto& mine = local().blocks;
        mine.push_back(block);
        if (mine.size() >= 2 * RUN) shared().give_run(mine);
    }

private:
    // Blocks traded with the shared stock at a time.
    static constexpr std::size_t RUN = 32;
    // The shared stock keeps no more (about what a listener's batch holds); the rest is freed.
    static constexpr std::size_t MAX_KEPT = 8192;

    static void free_block(void* block) { ::operator delete(block, std::align_val_t{Align}); }

    struct Local {
        std::vector<void*> blocks;  // this thread's own, fewer than 2 * RUN
        ~Local() {
            for (void* block : blocks) free_block(block);
        }
    };

    struct Shared {
        std::mutex mutex;
        std::vector<void*> kept;

        void take_run(std::vector<void*>& into) {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < RUN && !kept.empty(); ++i) {
                into.push_back(kept.back());
                kept.pop_back();
            }
        }

        // Hands the newest RUN blocks of `from` over (those beyond the stock's limit are freed).
        void give_run(std::vector<void*>& from) {
            std::size_t freed = 0;
            void* surplus[RUN];
            {
                std::lock_guard lock(mutex);
                for (std::size_t i = 0; i < RUN; ++i) {
                    if (kept.size() < MAX_KEPT)
                        kept.push_back(from.back());
                    else
                        surplus[freed++] = from.back();
                    from.pop_back();
                }
            }
            for (std::size_t i = 0; i < freed; ++i) free_block(surplus[i]);
        }
    };

    static Local& local() {
        thread_local Local stock;
        return stock;
    }

    static Shared& shared() {
        // Leaked: blocks may be given back while the process exits.
        static auto* stock = new Shared();
        return *stock;
    }
};

// An allocator of single objects from a BlockPool, for std::allocate_shared;
// arrays go to the heap.
template <class T>
struct PooledAllocator {
    using value_type = T;

    PooledAllocator() = default;
    template <class U>
    PooledAllocator(const PooledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1) return static_cast<T*>(Pool::take());
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1)
            Pool::give_back(p);
        else
            std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const PooledAllocator<U>&) const noexcept {
        return true;
    }

private:
    using Pool = BlockPool<sizeof(T), alignof(T)>;
};

}  // namespace vorna

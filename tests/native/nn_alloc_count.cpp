// Replaces the global operator new of the nn test binary to count heap
// allocations (in a file of its own, so no caller inlines it). Sanitizers
// bring their own allocator; there the count is unavailable.
#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace vorna::test {
int heap_allocations() { return -1; }
}  // namespace vorna::test

#else

namespace {
std::atomic<int> g_allocations{0};
}

namespace vorna::test {
int heap_allocations() { return g_allocations.load(); }
}  // namespace vorna::test

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif

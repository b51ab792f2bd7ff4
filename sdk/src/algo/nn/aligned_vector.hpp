// Vectors whose storage starts on a cache line: the kernels' 64-byte loads
// and stores then never straddle two lines when their offsets are whole
// vectors (activations are placed at multiples of 64 bytes in the arena,
// weights are laid out in whole vectors).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vorna::nn {

inline constexpr size_t kCacheLine = 64;

template <class T>
struct CacheLineAllocator {
    using value_type = T;

    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kCacheLine})); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{kCacheLine}); }

    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using AlignedVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace vorna::nn

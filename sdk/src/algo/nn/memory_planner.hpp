// Places the activation buffers of a plan in one arena: buffers whose
// lifetimes overlap never share bytes, the others may.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vorna::nn {

struct BufferRequest {
    size_t bytes;
    // Plan steps during which the buffer holds a live value, both inclusive.
    int first_use;
    int last_use;
};

struct MemoryPlan {
    std::vector<size_t> offsets;  // by request
    size_t arena_bytes = 0;
};

// Greedy placement, largest buffer first, each into the lowest gap that fits
// among the buffers already placed whose lifetimes overlap it. Offsets are
// multiples of `alignment` (a power of two).
MemoryPlan plan_memory(std::span<const BufferRequest> requests, size_t alignment);

}  // namespace vorna::nn

/*
 * Places buffers in one arena greedily. Requests are taken largest first, ties broken by earlier
 * first use. Each one goes at the lowest aligned offset that does not collide with an already
 * placed buffer whose step range overlaps its own. Buffers with disjoint lifetimes may reuse the
 * same bytes, and arena_bytes ends as the highest aligned end reached.
 */
#include "algo/nn/memory_planner.hpp"

#include <algorithm>
#include <numeric>

namespace vorna::nn {
namespace {

// The mask works only when alignment is a power of two: 100 with 64 gives 128.
size_t round_up(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

// Both ranges are inclusive, so two buffers that meet at a single step conflict.
bool lifetimes_overlap(const BufferRequest& a, const BufferRequest& b) {
    return a.first_use <= b.last_use && b.first_use <= a.last_use;
}

}  // namespace

MemoryPlan plan_memory(std::span<const BufferRequest> requests, size_t alignment) {
    MemoryPlan plan;
    plan.offsets.assign(requests.size(), 0);

    std::vector<size_t> order(requests.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // stable_sort keeps index order for equal size and first use, so the same requests always give
    // the same layout.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (requests[a].bytes != requests[b].bytes) return requests[a].bytes > requests[b].bytes;
        return requests[a].first_use < requests[b].first_use;
    });

    std::vector<size_t> placed;  // request indices, in placement order
    std::vector<size_t> conflicts;
    for (size_t r : order) {
        const size_t bytes = round_up(requests[r].bytes, alignment);
        conflicts.clear();
        for (size_t p : placed)
            if (lifetimes_overlap(requests[r], requests[p])) conflicts.push_back(p);
        std::sort(conflicts.begin(), conflicts.end(),
                  [&](size_t a, size_t b) { return plan.offsets[a] < plan.offsets[b]; });

        size_t offset = 0;
        for (size_t c : conflicts) {
            // Conflicts are visited by ascending offset, so the first one that starts at or past
            // offset + bytes leaves a large enough gap before it.
            if (plan.offsets[c] >= offset + bytes) break;  // the gap before c fits
            // std::max keeps offset from moving back when a conflict ends inside one already
            // skipped.
            offset = std::max(offset, round_up(plan.offsets[c] + requests[c].bytes, alignment));
        }
        plan.offsets[r] = offset;
        plan.arena_bytes = std::max(plan.arena_bytes, offset + bytes);
        placed.push_back(r);
    }
    return plan;
}

}  // namespace vorna::nn

/*
 * Replaces the global operator new and delete of the program it is linked into, so that tests can
 * make allocations fail and measure what is live. Each replaced form goes through allocate or
 * release, which keep the counters; the guards only set the shared atomics that these two read.
 * That state is one per process, so hold at most one guard of a kind at a time.
 */
#include "tests/alloc_failure/alloc_failure.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/memory_budget.hpp"

namespace {

// Constant-initialized, like the counters below, so allocations made while other globals are
// constructed already find the threshold off.
std::atomic<std::size_t> g_threshold{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_refused{0};
// Allocations left before the one that fails; 0: none is counted.
std::atomic<long> g_countdown{0};

std::atomic<std::size_t> g_large_live{0};
std::atomic<std::size_t> g_large_peak{0};
std::atomic<std::size_t> g_heap_live{0};
std::atomic<std::size_t> g_heap_peak{0};

// What a block takes of the heap: its usable bytes and the allocator's
// header beside them.
std::size_t heap_cost(void* p) { return ::malloc_usable_size(p) + sizeof(std::size_t); }

// A failed exchange reloads `seen`, so a larger peak from another thread ends the loop: with live
// 150 and a peak just raised from 100 to 200, 200 stays.
void raise_peak(std::atomic<std::size_t>& peak, std::size_t live) {
    std::size_t seen = peak.load();
    while (live > seen && !peak.compare_exchange_weak(seen, live)) {
    }
}

std::atomic<const zavik::base::MemoryBudget*> g_watched{nullptr};
std::int64_t g_live_base = 0;
std::int64_t g_reserved_base = 0;
std::atomic<std::int64_t> g_most_unreserved{0};

void count_in(void* p) {
    const std::size_t cost = heap_cost(p);
    raise_peak(g_heap_peak, g_heap_live.fetch_add(cost) + cost);
    // The usable size, not the requested one, decides what is large; release reads the same
    // figure, so additions and subtractions match.
    const std::size_t size = ::malloc_usable_size(p);
    if (size < alloc_failure::kLargeBlockBytes) return;
    const std::size_t live = g_large_live.fetch_add(size) + size;
    raise_peak(g_large_peak, live);
    if (const auto* budget = g_watched.load()) {
        // Signed, since blocks older than the watch may be freed during it. Live grown from 1 to 5
        // MiB and reserved from 2 to 5 MiB give 4 - 3 = 1 MiB ahead.
        const std::int64_t ahead = (static_cast<std::int64_t>(live) - g_live_base) -
                                   (static_cast<std::int64_t>(budget->reserved()) - g_reserved_base);
        std::int64_t most = g_most_unreserved.load();
        while (ahead > most && !g_most_unreserved.compare_exchange_weak(most, ahead)) {
        }
    }
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // Sizes can be read only before the free.
    g_heap_live.fetch_sub(heap_cost(p));
    const std::size_t size = ::malloc_usable_size(p);
    if (size >= alloc_failure::kLargeBlockBytes) g_large_live.fetch_sub(size);
    std::free(p);
}

void* allocate(std::size_t size) {
    // fetch_sub returns the old value, so with 3 left the calls see 3, 2, 1 and only the third
    // throws. Racing threads may push the count below zero, which also reads as off.
    if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1) == 1) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (size >= g_threshold.load(std::memory_order_relaxed)) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        count_in(p);
        return p;
    }
    // A real shortage is not counted in refused().
    throw std::bad_alloc();
}

}  // namespace

// The replaceable forms that everything else (nothrow, array) falls back to
// in libstdc++; memory comes from malloc, as the default delete expects.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace alloc_failure {

FailAllocationsFrom::FailAllocationsFrom(std::size_t bytes) { g_threshold.store(bytes); }
FailAllocationsFrom::~FailAllocationsFrom() { g_threshold.store(std::numeric_limits<std::size_t>::max()); }

FailAllocationNumber::FailAllocationNumber(long n) { g_countdown.store(n); }
// Drops whatever count is left if the n-th allocation never came.
FailAllocationNumber::~FailAllocationNumber() { g_countdown.store(0); }

std::size_t refused() { return g_refused.load(); }

std::size_t large_live_bytes() { return g_large_live.load(); }
std::size_t large_live_peak() { return g_large_peak.load(); }
// Restarts from what is live, not from zero.
void reset_large_peak() { g_large_peak.store(g_large_live.load()); }

std::size_t heap_live_bytes() { return g_heap_live.load(); }
std::size_t heap_live_peak() { return g_heap_peak.load(); }
void reset_heap_peak() { g_heap_peak.store(g_heap_live.load()); }

WatchBudget::WatchBudget(const zavik::base::MemoryBudget& budget) {
    g_live_base = static_cast<std::int64_t>(g_large_live.load());
    g_reserved_base = static_cast<std::int64_t>(budget.reserved());
    g_most_unreserved.store(0);
    // Stored last, so a thread that sees the budget also sees the plain base values written above.
    g_watched.store(&budget);
}
WatchBudget::~WatchBudget() { g_watched.store(nullptr); }
std::int64_t WatchBudget::most_unreserved() const { return g_most_unreserved.load(); }

}  // namespace alloc_failure

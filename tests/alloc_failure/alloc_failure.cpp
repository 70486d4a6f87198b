#include "tests/alloc_failure/alloc_failure.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

std::atomic<std::size_t> g_threshold{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_refused{0};
// Allocations left before the one that fails; 0: none is counted.
std::atomic<long> g_countdown{0};

void* allocate(std::size_t size) {
    if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1) == 1) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (size >= g_threshold.load(std::memory_order_relaxed)) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The replaceable forms that everything else (nothrow, array) falls back to
// in libstdc++; memory comes from malloc, as the default delete expects.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace alloc_failure {

FailAllocationsFrom::FailAllocationsFrom(std::size_t bytes) { g_threshold.store(bytes); }
FailAllocationsFrom::~FailAllocationsFrom() { g_threshold.store(std::numeric_limits<std::size_t>::max()); }

FailAllocationNumber::FailAllocationNumber(long n) { g_countdown.store(n); }
FailAllocationNumber::~FailAllocationNumber() { g_countdown.store(0); }

std::size_t refused() { return g_refused.load(); }

}  // namespace alloc_failure

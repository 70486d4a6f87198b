#pragma once
// Injected allocation failures: while a guard lives, every operator new of
// at least `bytes` bytes, on any thread, throws std::bad_alloc as a full
// address space would. Smaller allocations go on, so that the short texts
// that answer such a failure can still be made. Each test runs in its own
// process, so the guard reaches only the test that holds it.
#include <cstddef>
#include <cstdint>

namespace zavik::base {
class MemoryBudget;
}

namespace alloc_failure {

class FailAllocationsFrom {
public:
    explicit FailAllocationsFrom(std::size_t bytes);
    ~FailAllocationsFrom();
    FailAllocationsFrom(const FailAllocationsFrom&) = delete;
    FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
};

// While it lives, the n-th allocation from now on (of any size, counted on
// every thread) throws std::bad_alloc, and only that one.
class FailAllocationNumber {
public:
    explicit FailAllocationNumber(long n);
    ~FailAllocationNumber();
    FailAllocationNumber(const FailAllocationNumber&) = delete;
    FailAllocationNumber& operator=(const FailAllocationNumber&) = delete;
};

// How many allocations were refused since the process began.
std::size_t refused();

// The bytes of large blocks (kLargeBlockBytes or more) live now, and the
// most that were live at once since reset_large_peak: what a call's values
// and scripts hold, without the small bookkeeping around them.
inline constexpr std::size_t kLargeBlockBytes = 64 * 1024;
std::size_t large_live_bytes();
std::size_t large_live_peak();
void reset_large_peak();

// The same for every block, small ones included, at what each takes of the
// heap (its usable bytes and the allocator's header).
std::size_t heap_live_bytes();
std::size_t heap_live_peak();
void reset_heap_peak();

// While it lives, every large allocation compares the large blocks live
// since it began with what the budget reserved since then: the most the
// blocks were ahead of the budget is `most_unreserved`. Only for code that
// makes no large allocation while it holds the budget's lock.
class WatchBudget {
public:
    explicit WatchBudget(const zavik::base::MemoryBudget& budget);
    ~WatchBudget();
    WatchBudget(const WatchBudget&) = delete;
    WatchBudget& operator=(const WatchBudget&) = delete;
    std::int64_t most_unreserved() const;
};

}  // namespace alloc_failure

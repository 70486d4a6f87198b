// A file read's buffer against the allocator's own count: what it holds of
// the heap is never ahead of the room the budget counts for it, even while
// a file that gives more than its size said makes the buffer grow.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/scope/bounded_file.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"
#include "tests/core/scope/growing_file.hpp"

namespace {

using namespace zavik;

core::FileReadBound bound_in(base::MemoryBudget& budget) {
    core::FileReadBound bound;
    bound.most = 8 << 20;
    bound.too_large = [](std::uint64_t bytes) {
        return base::IoError(base::IoErrorKind::FileTooLarge, std::to_string(bytes));
    };
    bound.budget = &budget;
    return bound;
}

TEST(BudgetCounting, AFileThatGrowsWhileReadIsNeverHeldAheadOfItsRoom) {
    fstest::GrowingFile file(1000000);
    base::MemoryBudget budget(64 << 20);
    for (const bool as_text : {true, false}) {
        SCOPED_TRACE(as_text ? "as text" : "as bytes");
        core::UniqueFd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        std::int64_t most_unreserved = 0;
        bool whole = false;
        {
            // Judged in place: a copy made here would be counted by no one.
            alloc_failure::WatchBudget watch(budget);
            if (as_text) {
                auto read = core::read_bounded_text_file(fd.get(), bound_in(budget));
                ASSERT_TRUE(read) << read.error().message();
                whole = read->value == file.content();
            } else {
                auto read = core::read_bounded_file(fd.get(), bound_in(budget));
                ASSERT_TRUE(read) << read.error().message();
                whole = std::equal(read->value.begin(), read->value.end(), file.content().begin(),
                                   file.content().end(),
                                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
            }
            most_unreserved = watch.most_unreserved();
        }
        EXPECT_TRUE(whole);
        // Blocks round up to pages: a little over what was asked is no fault;
        // a growth made before its room is a block of 128 KiB and more.
        EXPECT_LE(most_unreserved, 64 << 10) << "the buffer was ahead of the budget by " << most_unreserved;
        EXPECT_GE(budget.peak(), file.content().size());
        EXPECT_EQ(budget.reserved(), 0u);
        budget.reset_peak();
    }
}

// Each allocation of a read failing in turn (the buffer's first block, a
// growth, the byte array's copy): the read answers the whole file or the
// out-of-memory text, and gives back all it held.
TEST(AllocationFailure, AFileReadThatAnAllocationFailsAnswersItsTextAndHoldsNothing) {
    fstest::GrowingFile file(300000);
    base::MemoryBudget budget(64 << 20);
    for (const bool as_text : {true, false}) {
        std::size_t whole = 0;
        std::size_t failed = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(as_text ? "as text" : "as bytes") + ", allocation " + std::to_string(n));
            core::UniqueFd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            const std::size_t refused = alloc_failure::refused();
            std::optional<base::IoError> error;
            std::size_t size = 0;
            {
                alloc_failure::FailAllocationNumber guard(n);
                if (as_text) {
                    auto read = core::read_bounded_text_file(fd.get(), bound_in(budget));
                    if (read) size = read->value.size();
                    else error = std::move(read.error());
                } else {
                    auto read = core::read_bounded_file(fd.get(), bound_in(budget));
                    if (read) size = read->value.size();
                    else error = std::move(read.error());
                }
            }
            EXPECT_EQ(budget.reserved(), 0u);
            if (error) {
                ++failed;
                EXPECT_EQ(error->kind(), base::IoErrorKind::OutOfMemory);
                EXPECT_TRUE(error->message().starts_with("the file is too large to hold in memory: "))
                    << error->message();
                continue;
            }
            EXPECT_EQ(size, file.content().size());
            ++whole;
            if (alloc_failure::refused() == refused) break;  // past the read's last allocation
            ASSERT_LT(n, 100);
        }
        // The first block, its growths and (for bytes) the copy each failed once.
        EXPECT_GE(failed, as_text ? 2u : 3u);
        EXPECT_GE(whole, 1u);
    }
}

}  // namespace

// Waits for room that end by one deadline per piece. The budgets here have
// no wait limit of their own: a wait that did not end by its deadline
// would never end.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/memory_budget.hpp"
#include "core/services/child_room.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::services;
using std::chrono::milliseconds;

// A budget of 1000 bytes that another holder fills.
struct Full {
    base::MemoryBudget budget{1000};
    base::Share share = budget.make_share(1000);
    std::optional<base::Reservation> hog = budget.try_reserve(1000);

    // Once an ask waits in the budget, `then` runs.
    template <class F>
    std::jthread once_queued(F then) {
        return std::jthread([this, then = std::move(then)]() mutable {
            while (budget.queued() == 0) std::this_thread::yield();
            then();
        });
    }
};

std::string refusal(std::uint64_t bytes) { return base::budget_exceeded_message(1000, bytes); }

TEST(ChildRoom, EveryWaitOfAPieceEndsByItsOneDeadline) {
    struct Row {
        const char* label;
        RoomDeadline deadline;
    };
    const auto passed = RoomClock::now() - milliseconds(1);
    const std::vector<Row> rows{
        {"a limit of nothing", RoomDeadline(milliseconds(0))},
        {"a deadline that passed on the piece's way", RoomDeadline::started(passed)},
        {"a short limit", RoomDeadline(milliseconds(30))},
    };
    for (auto row : rows) {
        Full full;
        // The reader's wait, then the forwarder's: the second has nothing left.
        auto first = take_room_by(full.budget, 100, full.share, row.deadline);
        ASSERT_FALSE(first) << row.label;
        EXPECT_EQ(first.error(), refusal(100)) << row.label;
        base::Reservation held = *full.budget.try_reserve(0);
        auto second = add_room_by(held, 50, row.deadline);
        ASSERT_FALSE(second) << row.label;
        EXPECT_EQ(second.error(), refusal(50)) << row.label;
        // Nothing is left queued to be granted later.
        EXPECT_EQ(full.budget.queued(), 0u) << row.label;
        full.hog.reset();
        EXPECT_EQ(full.budget.reserved(), 0u) << row.label;
    }
}

TEST(ChildRoom, RoomThatComesBeforeTheDeadlineIsTaken) {
    Full full;
    RoomDeadline deadline(milliseconds(60'000));
    // An answer of 400 goes back while the reservation waits.
    base::Reservation answer = full.hog->split(400);
    auto giver = full.once_queued([&] { answer.release(); });
    base::Reservation held = *full.budget.try_reserve(0, full.share);
    ASSERT_TRUE(add_room_by(held, 300, deadline));
    giver.join();
    EXPECT_EQ(held.bytes(), 300u);
    EXPECT_EQ(full.share->reserved(), 300u);
    // The next wait of the piece has what is left of the same deadline.
    auto giver2 = full.once_queued([&] { full.hog.reset(); });
    auto more = take_room_by(full.budget, 500, full.share, deadline);
    giver2.join();
    ASSERT_TRUE(more);
    EXPECT_EQ(full.budget.reserved(), 800u);
    EXPECT_EQ(full.share->reserved(), 800u);
}

TEST(ChildRoom, AStoppedWaitEndsAndLeavesNothingQueued) {
    Full full;
    RoomDeadline deadline(milliseconds(60'000));
    std::stop_source stop;
    auto stopper = full.once_queued([&] { stop.request_stop(); });
    auto room = take_room_by(full.budget, 100, full.share, deadline, stop.get_token());
    stopper.join();
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error(), "the wait for room in the client's memory budget was stopped");
    EXPECT_EQ(full.budget.queued(), 0u);
    full.hog.reset();
    EXPECT_EQ(full.budget.reserved(), 0u);
}

}  // namespace

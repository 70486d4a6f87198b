// Rooms that windows keep, nested shares, and the one order of waiting asks.
#include "base/held_buffer.hpp"
#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zavik::base {
namespace {

using namespace std::chrono_literals;

void wait_until_waiting(const MemoryBudget& budget, std::size_t threads) {
    while (budget.waiting() < threads) std::this_thread::yield();
}

TEST(BudgetRooms, EachTopShareKeepsItsGuaranteeWhateverTheOthersHold) {
    // Four windows of 200 kept, 100 of floor: the budget of 1000 has 100
    // that nobody keeps.
    MemoryBudget budget(1000);
    budget.set_floor(100);
    std::vector<Share> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(budget.make_share(400, {}, 200));
    EXPECT_EQ(budget.kept(), 800u);

    // Three stopped pages take what they can: their own room, and the pool.
    std::vector<Reservation> held;
    for (int i = 0; i < 3; ++i) {
        while (auto r = budget.try_reserve(10, pages[i])) held.push_back(std::move(*r));
    }
    // 3 × 200 kept + 100 of pool; the floor and the fourth page's room stay.
    EXPECT_EQ(budget.reserved(), 700u);
    // The fourth window's ordinary calls go, up to its guarantee.
    auto fourth = budget.try_reserve(200, pages[3]);
    ASSERT_TRUE(fourth);
    EXPECT_FALSE(budget.try_reserve(1, pages[3]));
    // The floor is for floor asks only, and never passes the capacity.
    auto note = budget.try_reserve_floor(100, pages[0]);
    ASSERT_TRUE(note);
    EXPECT_FALSE(budget.try_reserve_floor(1, pages[1]));
    EXPECT_EQ(budget.peak(), 1000u);

    // A closed window keeps nothing: what it no longer holds is the pool's.
    held.clear();
    fourth.reset();
    pages[3]->set_guarantee(0);
    EXPECT_EQ(budget.kept(), 500u);  // the first page's note still holds 100 of its 200
    auto more = budget.try_reserve(300, pages[0]);
    EXPECT_TRUE(more);
}

TEST(BudgetRooms, NestedSharesCountInTheirPageAndMeetEveryBound) {
    MemoryBudget budget(1000);
    auto page = budget.make_share(300, {}, 100);
    auto child = budget.make_share(200, page);
    auto request = budget.make_share(250, page);
    auto a = budget.try_reserve(150, child);
    ASSERT_TRUE(a);
    EXPECT_EQ(page->reserved(), 150u);
    EXPECT_EQ(budget.kept(), 0u);  // the page holds more than it keeps
    EXPECT_FALSE(budget.try_reserve(60, child));    // the child's bound
    EXPECT_FALSE(budget.try_reserve(160, request));  // the page's bound
    auto b = budget.try_reserve(150, request);
    ASSERT_TRUE(b);
    EXPECT_EQ(page->reserved(), 300u);
    // Moved out of the child, the bytes stay the page's when moved within.
    Reservation part = a->split(50);
    part.move_to(request);
    EXPECT_EQ(child->reserved(), 100u);
    EXPECT_EQ(request->reserved(), 200u);
    EXPECT_EQ(page->reserved(), 300u);
    a.reset();
    b.reset();
    part.release();
    EXPECT_EQ(page->reserved(), 0u);
    EXPECT_EQ(budget.kept(), 100u);
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(BudgetRooms, AWaitingThreadKeepsItsTurnBeforeLaterQueuedAsks) {
    MemoryBudget budget(100);
    auto all = budget.try_reserve(100);
    ASSERT_TRUE(all);
    std::optional<std::expected<Reservation, std::string>> thread_got;
    std::thread waiter([&] { thread_got = budget.reserve(100); });
    wait_until_waiting(budget, 1);
    bool queued_granted = false;
    std::optional<Reservation> queued_room;
    budget.reserve_later(100, [&](Reservation r) {
        queued_granted = true;
        queued_room = std::move(r);
    });
    all.reset();
    waiter.join();
    ASSERT_TRUE(thread_got && thread_got->has_value());
    EXPECT_FALSE(queued_granted);
    thread_got.reset();
    EXPECT_TRUE(queued_granted);
}

TEST(BudgetRooms, AWaitingAskHoldsBackItsOwnPageOnly) {
    MemoryBudget budget(1000);
    auto mine = budget.make_share(2000);
    auto other = budget.make_share(2000);
    auto held = budget.try_reserve(900, mine);
    ASSERT_TRUE(held);
    bool granted = false;
    std::optional<Reservation> got;
    budget.reserve_later(200, [&](Reservation r) {
        granted = true;
        got = std::move(r);
    }, {}, mine);
    EXPECT_EQ(budget.queued(), 1u);
    // Another window's ask that fits goes; its own page's waits its turn.
    EXPECT_TRUE(budget.try_reserve(50, other));
    EXPECT_FALSE(budget.try_reserve(50, mine));
    held->shrink(200);
    EXPECT_TRUE(granted);
}

TEST(BudgetRooms, ARefusalNeedsNoMemoryOnceQueued) {
    MemoryBudget budget(100);
    budget.set_wait_limit(1ms);
    auto all = budget.try_reserve(100);
    std::atomic<int> refused{0};
    std::string text;
    budget.reserve_later(
        50, [](Reservation) {}, [&](std::string t) {
            text = std::move(t);
            ++refused;
        });
    while (refused.load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(text, budget_exceeded_message(100, 50));
    EXPECT_EQ(budget.queued(), 0u);
}

TEST(HeldBuffer, ReservesItsCapacityBeforeItGrowsAndHandsItOn) {
    MemoryBudget budget(1 << 20);
    auto share = budget.make_share(64 << 10);
    HeldBuffer buffer(Account{&budget, share});
    // Not alone in its share, so its bounds hold.
    auto beside = budget.try_reserve(1, share);
    // A line arriving in odd reads: the room covers the capacity at every
    // step, and the capacity follows the doubling rule up to the bound.
    const std::string piece(5003, 'x');
    std::uint64_t most_live = 0;
    while (buffer.size() + piece.size() <= 40000) {
        ASSERT_TRUE(buffer.append(piece, 40000));
        EXPECT_GE(buffer.room().bytes(), buffer.capacity());
        EXPECT_LE(buffer.capacity(), 40000u);
        most_live = std::max<std::uint64_t>(most_live, buffer.capacity());
    }
    EXPECT_EQ(share->reserved(), buffer.capacity() + 1);
    // Past the share: refused with the budget's text, the bytes kept.
    const std::size_t before = buffer.size();
    auto refused = buffer.append(std::string(64 << 10, 'y'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), budget.exceeded_message(before + (64 << 10)));
    EXPECT_EQ(buffer.size(), before);
    EXPECT_EQ(share->reserved(), buffer.capacity() + 1);
    // Handed on: the bytes and their room together.
    Held<std::string> out = buffer.release();
    EXPECT_EQ(out.value.size(), before);
    EXPECT_EQ(out.room.bytes(), share->reserved() - 1);
    EXPECT_EQ(buffer.room().bytes(), 0u);
    out.room.release();
    beside.reset();
    EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace zavik::base

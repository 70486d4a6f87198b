#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

namespace zavik::base {
namespace {

TEST(MemoryBudget, ReservationsFitTheCapacityAndGiveBackOnEveryPath) {
    MemoryBudget budget(100);
    {
        auto a = budget.try_reserve(60);
        ASSERT_TRUE(a);
        EXPECT_FALSE(budget.try_reserve(41));
        auto b = budget.try_reserve(40);
        ASSERT_TRUE(b);
        EXPECT_EQ(budget.reserved(), 100u);
        EXPECT_FALSE(a->try_grow(1));
        b->shrink(15);
        EXPECT_TRUE(a->try_grow(15));
        Reservation part = a->split(30);
        EXPECT_EQ(a->bytes(), 45u);
        EXPECT_EQ(part.bytes(), 30u);
        Reservation moved = std::move(part);
        EXPECT_EQ(budget.reserved(), 100u);
    }
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_EQ(budget.peak(), 100u);

    // Nothing passes the capacity, not even a request alone.
    EXPECT_FALSE(budget.try_reserve(1000));
    auto all = budget.try_reserve(100);
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->try_grow(1));
    all->release();
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(MemoryBudget, QueuedRequestsAreGrantedInTurnAndLaterOnesLeaveTheOldestItsRoom) {
    // One page's asks: a waiting one keeps its claim on its page's later ones.
    MemoryBudget budget(100);
    auto page = budget.make_share(1000);
    auto held = budget.try_reserve(90, page);
    std::vector<int> order;
    std::vector<Reservation> granted;
    auto take = [&](int id) {
        return [&, id](Reservation r) {
            order.push_back(id);
            granted.push_back(std::move(r));
        };
    };
    budget.reserve_later(50, take(1), {}, page);
    budget.reserve_later(80, take(2), {}, page);
    // It would fit, but the 50 asked first and waits for the room.
    budget.reserve_later(10, take(3), {}, page);
    EXPECT_FALSE(budget.try_reserve(10, page));
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(budget.queued(), 3u);
    held->shrink(50);  // 40 reserved: the 50 fits; the 80 waits next, and the 10 behind it
    EXPECT_EQ(order, (std::vector<int>{1}));
    granted.clear();  // 40 reserved again: still no room for the 80
    EXPECT_EQ(order, (std::vector<int>{1}));
    held->release();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(budget.reserved(), 90u);
    EXPECT_EQ(budget.queued(), 0u);
}

TEST(MemoryBudget, ALargeAskIsNotStarvedBySmallHoldersThatKeepComing) {
    // Small holders of a page come and go; a 900 of 1000 asked among them
    // gets its room once the ones before it are gone, and no later small one
    // of its page takes it.
    MemoryBudget budget(1000);
    auto page = budget.make_share(2000);
    std::vector<Reservation> small;
    for (int i = 0; i < 5; ++i) small.push_back(*budget.try_reserve(100, page));
    std::optional<Reservation> large;
    budget.reserve_later(900, [&](Reservation r) { large = std::move(r); }, {}, page);
    int refused = 0;
    for (int round = 0; round < 20 && !large; ++round) {
        small.erase(small.begin());
        if (auto again = budget.try_reserve(100, page)) {
            small.push_back(std::move(*again));
        } else {
            ++refused;
        }
    }
    ASSERT_TRUE(large);
    EXPECT_EQ(large->bytes(), 900u);
    EXPECT_EQ(refused, 4);
    EXPECT_LE(budget.peak(), 1000u);
}

TEST(MemoryBudget, SharesBoundOneHolderAndTheFloorKeepsRoomForSmallAnswers) {
    MemoryBudget budget(1000);
    budget.set_floor(100);
    budget.set_small_bytes(10);
    auto page = budget.make_share(300);
    auto other = budget.make_share(800);

    // A share meets its own bound; alone in it, one request may pass it.
    auto a = budget.try_reserve(250, page);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.try_reserve(100, page));
    EXPECT_TRUE(a->try_grow(100));
    a->shrink(100);
    auto alone_share = budget.make_share(50);
    auto alone = budget.try_reserve(80, alone_share);
    EXPECT_TRUE(alone);
    // Others go on beside a full share, up to the floor.
    auto b = budget.try_reserve(570, other);
    ASSERT_TRUE(b);
    EXPECT_FALSE(budget.try_reserve(1));
    EXPECT_EQ(page->reserved(), 250u);
    // Fixed short texts take the floor, within their share, and never pass
    // the capacity.
    std::vector<Reservation> answers;
    while (auto answer = budget.try_reserve_floor(10, page)) answers.push_back(std::move(*answer));
    EXPECT_EQ(answers.size(), 5u);
    EXPECT_EQ(budget.reserved(), 950u);
    EXPECT_EQ(page->reserved(), 300u);
    // A zero-byte ask always fits.
    EXPECT_TRUE(budget.try_reserve(0));
    EXPECT_TRUE(budget.reserve(0));
    // Moved and absorbed bytes keep the books of both shares.
    Reservation moved = answers.back().split(10);
    moved.move_to(other);
    EXPECT_EQ(page->reserved(), 290u);
    EXPECT_EQ(other->reserved(), 580u);
    b->absorb(std::move(moved));
    EXPECT_EQ(b->bytes(), 580u);
    EXPECT_EQ(other->reserved(), 580u);
    answers.clear();
    a.reset();
    b.reset();
    alone.reset();
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_EQ(page->reserved(), 0u);
    EXPECT_EQ(other->reserved(), 0u);
}

TEST(MemoryBudget, EveryWaitEndsAtTheWaitLimit) {
    MemoryBudget budget(100);
    budget.set_wait_limit(std::chrono::milliseconds(20));
    auto held = budget.try_reserve(100);
    // A thread's wait and a queued request both end with the budget's text.
    auto waited = budget.reserve(10);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), budget_exceeded_message(100, 10));
    std::atomic<bool> done = false;
    std::string refusal;
    budget.reserve_later(
        20, [&](Reservation) { done = true; },
        [&](std::string text) {
            refusal = std::move(text);
            done = true;
        });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(refusal, budget_exceeded_message(100, 20));
    EXPECT_EQ(budget.queued(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.reserved(), 100u);
}

TEST(MemoryBudget, ACallbackThatThrowsLeavesTheBooksRight) {
    MemoryBudget budget(100);
    auto first = budget.try_reserve(50);
    auto second = budget.try_reserve(50);
    // The refused holder's callback throws: it is still out of the queue,
    // the granted one still gets its room, and later waits are judged by
    // what is really held.
    std::optional<Reservation> grown;
    budget.grow_later(first->bytes(), 10, [&](Reservation r) { grown = std::move(r); }, [](std::string) {});
    budget.grow_later(second->bytes(), 10, [](Reservation) { throw std::runtime_error("granted"); },
                      [&](std::string) {
                          second->release();
                          throw std::runtime_error("refused");
                      });
    ASSERT_TRUE(grown);
    EXPECT_EQ(budget.queued(), 0u);
    EXPECT_EQ(budget.reserved(), 60u);
    budget.reserve_later(40, [](Reservation) { throw std::runtime_error("granted"); });
    EXPECT_EQ(budget.reserved(), 60u);
    auto fits = budget.reserve(40);
    EXPECT_TRUE(fits);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, AWaitingProducerGoesOnWhenRoomComesBack) {
    MemoryBudget budget(100);
    auto held = budget.try_reserve(100);
    std::atomic<bool> got = false;
    std::thread producer([&] {
        auto r = budget.reserve(30);
        EXPECT_TRUE(r);
        got = true;
    });
    while (budget.waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(got);
    held->shrink(30);
    producer.join();
    EXPECT_TRUE(got);
    EXPECT_LE(budget.peak(), 100u);
}

TEST(MemoryBudget, AWaitThatCannotEndFailsAndLetsTheOtherGoOn) {
    // Two producers hold half each and both wait to grow: no byte would
    // ever come back, so one of them fails, gives back, and the other goes on.
    MemoryBudget budget(100);
    std::atomic<int> failed = 0;
    std::atomic<int> grown = 0;
    std::atomic<int> holding = 0;
    auto producer = [&] {
        auto r = budget.reserve(50);
        ASSERT_TRUE(r);
        ++holding;
        while (holding < 2) std::this_thread::yield();
        if (auto more = r->grow(30); more) {
            ++grown;
        } else {
            EXPECT_EQ(more.error(), budget_exceeded_message(100, 30));
            ++failed;
            r->release();
        }
    };
    std::thread a(producer);
    std::thread b(producer);
    a.join();
    b.join();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(grown, 1);
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_LE(budget.peak(), 100u);
}

TEST(MemoryBudget, AStoppedWaitFails) {
    MemoryBudget budget(10);
    auto held = budget.try_reserve(10);
    std::stop_source stop;
    std::optional<std::expected<Reservation, std::string>> result;
    std::thread waiter([&] { result.emplace(budget.reserve(5, stop.get_token())); });
    while (budget.waiting() == 0) std::this_thread::yield();
    stop.request_stop();
    waiter.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(budget.reserved(), 10u);
}

TEST(MemoryBudget, QueuedHoldersWaitingOnEachOtherAreRefusedOneAtATime) {
    // Two paused holders of about half the budget each ask for more:
    // neither can be granted while the other holds, so the newest is
    // refused, gives back, and the first is granted. A withdrawn request is
    // neither.
    MemoryBudget budget(100);
    auto first = budget.try_reserve(50);
    auto second = budget.try_reserve(40);
    std::vector<std::string> events;
    std::optional<Reservation> grown;
    budget.grow_later(first->bytes(), 40, [&](Reservation r) { events.push_back("first granted"); grown = std::move(r); },
                      [&](std::string text) { events.push_back("first refused: " + text); });
    EXPECT_TRUE(events.empty());  // the second is not waiting: it may give back
    budget.grow_later(second->bytes(), 40, [&](Reservation) { events.push_back("second granted"); },
                      [&](std::string text) {
                          events.push_back("second refused: " + text);
                          second->release();
                      });
    EXPECT_EQ(events, (std::vector<std::string>{"second refused: " + budget_exceeded_message(100, 40),
                                                "first granted"}));
    EXPECT_EQ(budget.reserved(), 90u);
    grown.reset();
    first->release();

    auto held = budget.try_reserve(100);
    bool called = false;
    auto ticket = budget.grow_later(0, 10, [&](Reservation) { called = true; }, [&](std::string) { called = true; });
    EXPECT_TRUE(budget.withdraw(ticket));
    EXPECT_FALSE(budget.withdraw(ticket));
    held->release();
    EXPECT_FALSE(called);
    EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace zavik::base

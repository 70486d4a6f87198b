#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

    // Alone, a request larger than the whole budget is granted; beside it
    // nothing else is.
    auto huge = budget.try_reserve(1000);
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->try_grow(1000));
    EXPECT_FALSE(budget.try_reserve(1));
    huge->release();
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(MemoryBudget, QueuedRequestsAreGrantedWhenRoomComesInTheOrderTheyFit) {
    MemoryBudget budget(100);
    auto held = budget.try_reserve(90);
    std::vector<int> order;
    std::vector<Reservation> granted;
    auto take = [&](int id) {
        return [&, id](Reservation r) {
            order.push_back(id);
            granted.push_back(std::move(r));
        };
    };
    budget.reserve_later(50, take(1));
    budget.reserve_later(80, take(2));
    budget.reserve_later(10, take(3));  // fits now
    EXPECT_EQ(order, (std::vector<int>{3}));
    EXPECT_EQ(budget.queued(), 2u);
    held->shrink(50);  // 50 reserved: the 50 fits, the 80 not
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
    granted.clear();  // 40 reserved: the 80 still does not fit
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
    held->release();
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(budget.reserved(), 80u);
    EXPECT_EQ(budget.queued(), 0u);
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
    // Two paused holders of half the budget each ask for more: neither can
    // be granted while the other holds, so the newest is refused, gives back,
    // and the first is granted. A withdrawn request is neither.
    MemoryBudget budget(100);
    auto first = budget.try_reserve(50);
    auto second = budget.try_reserve(40);
    std::vector<std::string> events;
    std::optional<Reservation> grown;
    budget.grow_later(first->bytes(), 60, [&](Reservation r) { events.push_back("first granted"); grown = std::move(r); },
                      [&](std::string text) { events.push_back("first refused: " + text); });
    EXPECT_TRUE(events.empty());  // the second is not waiting: it may give back
    budget.grow_later(second->bytes(), 60, [&](Reservation) { events.push_back("second granted"); },
                      [&](std::string text) {
                          events.push_back("second refused: " + text);
                          second->release();
                      });
    EXPECT_EQ(events, (std::vector<std::string>{"second refused: " + budget_exceeded_message(100, 60),
                                                "first granted"}));
    EXPECT_EQ(budget.reserved(), 110u);  // alone with its own bytes, it may pass the capacity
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

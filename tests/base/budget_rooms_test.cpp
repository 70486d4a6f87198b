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

TEST(BudgetRooms, RoomPromisedBeforeAShareIsMadeIsItsWhateverOthersBorrowed) {
    // Four windows of 200 promised and a floor of 100 leave 100 to borrow.
    MemoryBudget budget(1000);
    budget.set_floor(100);
    budget.set_promised(800);
    auto first = budget.make_share(400, {}, 200);
    auto borrowed = budget.try_reserve(300, first);
    ASSERT_TRUE(borrowed);
    EXPECT_FALSE(budget.try_reserve(1, first)) << "it borrowed all that nobody is promised";
    EXPECT_FALSE(budget.try_reserve(1)) << "nor can the budget alone take a promise";
    // Windows open later, one after another closes: each finds its whole
    // room, and a closed one's promise is the next one's.
    for (int i = 0; i < 4; ++i) {
        auto later = budget.make_share(400, {}, 200);
        EXPECT_EQ(later->guarantee(), 200u) << i;
        auto call = budget.try_reserve(200, later);
        EXPECT_TRUE(call) << i;
        call.reset();
        later->set_guarantee(0);
    }
    EXPECT_EQ(budget.kept(), 600u);  // the first keeps nothing unheld: it holds more than its room
    borrowed.reset();
    first->set_guarantee(0);
    EXPECT_EQ(budget.kept(), 800u);
    EXPECT_EQ(budget.promised(), 800u);
}

TEST(BudgetRooms, AGuaranteeIsWholeWhateverTheFloorHolds) {
    struct Case {
        std::uint64_t floor_in_use;
    };
    for (const Case c : {Case{0}, Case{16}, Case{64}}) {
        MemoryBudget budget(1024);
        budget.set_floor(64);
        budget.set_promised(96 * 8 + 32);
        auto main = budget.make_share(256, {}, 96);
        auto other = budget.make_share(256, {}, 96);
        // Others hold all that nobody keeps, and the floor is in use.
        auto borrowed = budget.try_reserve(96 + 160, other);
        ASSERT_TRUE(borrowed);
        std::optional<Reservation> notes;
        if (c.floor_in_use > 0) {
            notes = budget.try_reserve_floor(c.floor_in_use);
            ASSERT_TRUE(notes) << c.floor_in_use;
        }
        EXPECT_FALSE(budget.try_reserve(1, other));
        auto call = budget.try_reserve(96, main);
        EXPECT_TRUE(call) << "floor in use " << c.floor_in_use;
        // Floor asks still find what of the floor is unused.
        auto rest = budget.try_reserve_floor(64 - c.floor_in_use);
        EXPECT_TRUE(rest) << c.floor_in_use;
        EXPECT_FALSE(budget.try_reserve_floor(1));
    }
}

TEST(BudgetRooms, AClosedShareGivesBackItsPromiseAsWhatItHoldsDrains) {
    // All that the floor leaves is promised.
    MemoryBudget budget(500);
    budget.set_floor(100);
    budget.set_promised(400);
    auto page = budget.make_share(500, {}, 200);
    auto held = budget.try_reserve(150, page);
    ASSERT_TRUE(held);
    page->set_guarantee(0);
    // What it no longer holds goes back at once; what it holds as it goes.
    EXPECT_EQ(page->guarantee(), 150u);
    EXPECT_EQ(budget.promised(), 200u + 50u);
    auto next = budget.make_share(500, {}, 200);
    EXPECT_EQ(next->guarantee(), 200u);
    auto another = budget.make_share(500, {}, 200);
    EXPECT_EQ(another->guarantee(), 50u) << "the rest is still held by the closed page";
    held->shrink(100);
    EXPECT_EQ(another->guarantee(), 150u);
    held.reset();
    EXPECT_EQ(another->guarantee(), 200u);
    EXPECT_EQ(page->guarantee(), 0u);
}

TEST(BudgetRooms, AnAskWithoutAShareHoldsBackNoOne) {
    MemoryBudget budget(1000);
    budget.set_floor(100);
    auto page = budget.make_share(1000);
    auto held = budget.try_reserve(500, page);
    bool granted = false;
    std::optional<Reservation> got;
    budget.reserve_later(800, [&](Reservation r) {
        granted = true;
        got = std::move(r);
    });
    EXPECT_EQ(budget.queued(), 1u);
    EXPECT_TRUE(budget.try_reserve_floor(50)) << "a fixed short text beside a waiting ask of the budget alone";
    EXPECT_TRUE(budget.try_reserve(50));
    EXPECT_TRUE(budget.try_reserve(50, page));
    held.reset();
    EXPECT_TRUE(granted);
}

TEST(BudgetRooms, GrowersThatNeedMoreTogetherThanThereIsMakeProgress) {
    // Four outputs hold 30 each of 128 and each waits for 70 more, beside a
    // small holder that does not wait: the oldest gets the room.
    MemoryBudget budget(128);
    auto page = budget.make_share(1000);
    std::vector<Reservation> outputs;
    for (int i = 0; i < 4; ++i) outputs.push_back(*budget.try_reserve(30, budget.make_share(200, page)));
    auto reader = budget.try_reserve(1, page);
    std::vector<std::string> events;
    for (int i = 0; i < 4; ++i) {
        budget.grow_later(
            30, 70,
            [&, i](Reservation more) {
                events.push_back("granted " + std::to_string(i));
                outputs[static_cast<std::size_t>(i)].absorb(std::move(more));
            },
            [&, i](std::string) {
                events.push_back("refused " + std::to_string(i));
                outputs[static_cast<std::size_t>(i)].release();
            },
            outputs[static_cast<std::size_t>(i)].share());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"refused 3", "refused 2", "refused 1", "granted 0"}));
    EXPECT_EQ(outputs[0].bytes(), 100u);
    EXPECT_EQ(budget.queued(), 0u);
    EXPECT_LE(budget.peak(), 128u);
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

// Whatever a held buffer is asked, its room covers its capacity at every
// step: a growth gives back what was admitted for the old storage (never
// its heap size alone), room admitted beside the bytes stays beside them,
// and bytes handed in with too little room are counted as they stand.
TEST(HeldBuffer, ItsRoomCoversItsCapacityAtEveryStep) {
    struct Step {
        enum Kind { append, grow_to, beside, trim, move } kind;
        std::size_t bytes = 0;
        std::uint64_t bound = UINT64_MAX;
    };
    struct Case {
        std::string name;
        std::string handed;        // bytes handed in with the room below
        std::uint64_t handed_room = 0;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"odd reads to a bound between two doublings", {}, 0,
         {{Step::append, 5003, 1 << 20}, {Step::append, 5003, 1 << 20}, {Step::append, 70000, 1 << 20},
          {Step::append, 600000, 1 << 20}, {Step::append, 400000, 1 << 20}}},
        {"room beside the bytes across growths", {}, 0,
         {{Step::append, 100}, {Step::beside, 2054}, {Step::append, 4000}, {Step::append, 9000}, {Step::trim},
          {Step::append, 70000}}},
        {"bytes handed in with less room than their capacity", std::string(3000, 'h'), 1000,
         {{Step::append, 10}, {Step::append, 5000}, {Step::trim}}},
        {"bytes handed in with more room than their capacity", std::string(3000, 'h'), 9000,
         {{Step::append, 5000}, {Step::append, 20000}, {Step::trim}}},
        {"moved, then grown", {}, 0, {{Step::append, 300}, {Step::move}, {Step::append, 5000}, {Step::grow_to, 90000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBudget budget(64 << 20);
        std::optional<HeldBuffer> buffer;
        if (c.handed.empty()) {
            buffer.emplace(Account{&budget, {}});
        } else {
            std::string bytes = c.handed;
            auto room = budget.try_reserve(c.handed_room);
            ASSERT_TRUE(room);
            buffer.emplace(std::move(bytes), std::move(*room));
        }
        std::uint64_t beside = c.handed_room > c.handed.capacity() ? c.handed_room - c.handed.capacity() : 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.kind) {
            case Step::append:
                ASSERT_TRUE(buffer->append(std::string(step.bytes, 'a'), step.bound)) << "step " << i;
                break;
            case Step::grow_to:
                ASSERT_TRUE(buffer->grow_to(step.bytes)) << "step " << i;
                break;
            case Step::beside:
                ASSERT_TRUE(buffer->admit_beside(step.bytes)) << "step " << i;
                beside += step.bytes;
                break;
            case Step::trim:
                buffer->trim_room();
                beside = 0;
                break;
            case Step::move: {
                HeldBuffer moved = std::move(*buffer);
                buffer.emplace(std::move(moved));
                break;
            }
            }
            EXPECT_GE(buffer->room().bytes(), buffer->capacity()) << "step " << i;
            EXPECT_EQ(buffer->room().bytes(), std::max<std::uint64_t>(buffer->capacity(), c.handed.capacity()) + beside)
                << "step " << i;
            EXPECT_EQ(budget.reserved(), buffer->room().bytes()) << "step " << i;
        }
        buffer.reset();
        EXPECT_EQ(budget.reserved(), 0u);
    }
}

}  // namespace
}  // namespace zavik::base

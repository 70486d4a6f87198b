// What a page is told of calls refused at its door and of lines for its
// console: every refused call answered or counted in a told line, whatever
// the room, the sink or the page's pace; the budget's books back at 0.
#include "core/pages/page_notices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/core/pages/notice_scripts.hpp"

namespace {

using namespace zavik;
using core::PageNotices;
using ::testing::HasSubstr;
using notices_test::Told;

constexpr core::ReplyWindowId kWindow = 7;

// A page behind a sink: it runs what it is sent at once, or holds it (a
// stopped page) until `run_held`; the sink can be made to fail.
struct Page {
    std::vector<std::string> scripts;
    std::vector<platform::toolkit::EvaluationDone> held;
    bool stopped = false;
    // Sends to fail next, and how.
    int refuse = 0;
    int throw_on = 0;
    std::deque<std::move_only_function<void()>> jobs;

    core::NoticeSink sink() {
        return [this](core::ReplyWindowId, std::string script, platform::toolkit::EvaluationDone done) {
            if (throw_on > 0) {
                --throw_on;
                throw std::runtime_error("the loop is gone");
            }
            if (refuse > 0) {
                --refuse;
                return false;
            }
            scripts.push_back(std::move(script));
            if (stopped) held.push_back(std::move(done));
            return true;
        };
    }
    core::NoticePost post() {
        return [this](std::move_only_function<void()> work) {
            jobs.push_back(std::move(work));
            return true;
        };
    }
    // The loop's turn: posted work runs.
    void run_jobs() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
    void run_held() {
        auto finishing = std::move(held);
        held.clear();
        finishing.clear();
    }
    Told told() const { return Told::of(scripts); }
};

struct Notices : ::testing::Test {
    base::MemoryBudget budget{64 << 20};
    Page page;
    std::shared_ptr<PageNotices> notices;

    void SetUp() override {
        budget.set_floor(1 << 20);
        notices = PageNotices::make(page.sink(), page.post(), &budget);
    }
    void TearDown() override {
        page.run_jobs();
        page.run_held();
        notices.reset();
        EXPECT_EQ(budget.reserved(), 0u) << "the books are back at 0";
        EXPECT_EQ(budget.queued(), 0u);
    }
    // Everything but `left` bytes of the budget, floor included, held by
    // another holder.
    std::vector<base::Reservation> fill(std::uint64_t left = 0) {
        std::vector<base::Reservation> held;
        for (std::uint64_t piece = 16 << 20; piece > 0; piece /= 2) {
            while (budget.capacity() - budget.reserved() >= piece + left) {
                auto r = budget.try_reserve_floor(piece);
                if (!r) break;
                held.push_back(std::move(*r));
            }
        }
        return held;
    }
    void refuse(std::uint64_t error, std::optional<std::uint64_t> call = {}, std::uint64_t bytes = 100) {
        notices->refuse(kWindow, error, call, bytes);
    }
};

// With no room for their script (others hold the floor too), a refused call
// and a console line wait; once room comes back they go, on the loop, not
// at the page's next refusal.
TEST_F(Notices, WhatWaitsForRoomGoesWhenRoomComesBack) {
    auto hog = fill();
    refuse(11);
    notices->console(kWindow, "not a call");
    EXPECT_TRUE(page.scripts.empty());
    EXPECT_TRUE(notices->waiting_for(kWindow).asking);
    EXPECT_EQ(budget.queued(), 1u) << "one ask for all that waits";
    hog.clear();
    page.run_jobs();
    ASSERT_EQ(page.scripts.size(), 1u);
    const Told told = page.told();
    EXPECT_EQ(told.answered, (std::set<std::uint64_t>{11}));
    EXPECT_THAT(told.console, ::testing::ElementsAre("not a call"));
    EXPECT_EQ(notices->waiting(kWindow), 0u);
}

// 1,100 refusals while the floor is full cost one ask, not one script
// each; when room comes back they go in one script: the first 1,024 by
// their ids, the rest by their numbers.
TEST_F(Notices, RefusalsWhileTheFloorIsFullCostOneAskAndOneScript) {
    auto hog = fill();
    constexpr std::uint64_t kCalls = 1100;
    for (std::uint64_t i = 0; i < kCalls; ++i) refuse(1000 + i, 5000 + i);
    EXPECT_EQ(budget.queued(), 1u);
    EXPECT_TRUE(page.scripts.empty());
    const auto waiting = notices->waiting_for(kWindow);
    EXPECT_EQ(waiting.ids, core::kMostWaitingRefusals);
    EXPECT_EQ(waiting.ranges, 1u);
    EXPECT_EQ(waiting.ranged_calls, kCalls - core::kMostWaitingRefusals);
    hog.clear();
    page.run_jobs();
    ASSERT_EQ(page.scripts.size(), 1u);
    const Told told = page.told();
    EXPECT_EQ(told.answered.size(), core::kMostWaitingRefusals);
    EXPECT_EQ(told.ranged(), kCalls - core::kMostWaitingRefusals);
    EXPECT_EQ(told.refused_lines, std::vector<std::uint64_t>{kCalls - core::kMostWaitingRefusals});
    EXPECT_EQ(told.dropped, 0u);
}

// A stopped page: past the ids, refusals wait by their numbers in ranges
// whose gaps are the calls admitted between them, so that every refused
// call is answered, however many; calls without a number past the ids are
// dropped and told. Every round of a stopped page is told again.
TEST_F(Notices, EveryRefusedCallOfAStoppedPageIsAnsweredOrToldEveryRound) {
    page.stopped = true;
    std::uint64_t number = 1 << 20;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        page.scripts.clear();
        std::set<std::uint64_t> refused_ids;
        std::set<std::uint64_t> refused_numbers;
        std::set<std::uint64_t> admitted;
        std::uint64_t unnumbered = 0;
        // The first goes at once and is held by the page; the rest wait.
        for (int i = 0; i < 6000; ++i) {
            const std::uint64_t n = number++;
            if (i % 500 == 7) {
                admitted.insert(n);  // a call the door let in
                continue;
            }
            const bool numbered = i % 1000 != 999;
            refuse(n, numbered ? std::optional(n) : std::nullopt);
            refused_ids.insert(n);
            if (numbered) refused_numbers.insert(n);
            unnumbered += numbered ? 0 : 1;
        }
        for (int i = 0; i < 40; ++i) notices->console(kWindow, "line " + std::to_string(i));
        EXPECT_EQ(page.scripts.size(), 1u) << "one script on its way at a time";
        page.run_held();
        page.run_held();
        const Told told = page.told();
        std::uint64_t in_ranges = 0;
        for (std::uint64_t n : refused_numbers) {
            if (!told.answered.contains(n)) {
                EXPECT_TRUE(told.in_range(n)) << n;
                ++in_ranges;
            }
        }
        for (std::uint64_t n : admitted) EXPECT_FALSE(told.in_range(n) || told.answered.contains(n)) << n;
        EXPECT_EQ(told.ranged(), in_ranges) << "the ranges hold the refused calls only";
        const std::uint64_t lost_ids = refused_ids.size() - told.answered.size() - in_ranges;
        EXPECT_EQ(told.console.size(), core::kMostWaitingNotes);
        EXPECT_EQ(told.refused_lines.size(), 1u) << "once a batch";
        EXPECT_EQ(told.dropped, lost_ids + (40 - core::kMostWaitingNotes)) << "each drop is told";
        EXPECT_LE(lost_ids, unnumbered);
        EXPECT_EQ(notices->waiting(kWindow), 0u);
        EXPECT_EQ(notices->dropped(kWindow), 0u);
    }
}

// A send that fails (the sink refuses it, or throws) leaves every notice
// where it was, the dropped count and its line included; the retry tells
// all of it, once.
TEST_F(Notices, AFailedSendPutsEveryNoticeBack) {
    struct Case {
        const char* what;
        int refuse;
        int throw_on;
    };
    for (const Case& c : {Case{"the sink refuses", 1, 0}, Case{"the sink throws", 0, 1},
                          Case{"it fails twice", 1, 1}}) {
        SCOPED_TRACE(c.what);
        page.scripts.clear();
        auto hog = fill();
        refuse(21);
        for (int i = 0; i < 20; ++i) notices->console(kWindow, "x");
        const auto before = notices->waiting_for(kWindow);
        EXPECT_EQ(before.dropped, 4u);
        page.refuse = c.refuse;
        page.throw_on = c.throw_on;
        hog.clear();
        page.run_jobs();
        if (c.refuse + c.throw_on > 1) {
            // One retry is posted per failure run; the page's next notice
            // tries again.
            EXPECT_EQ(notices->waiting_for(kWindow).dropped, 4u);
            notices->console(kWindow, "y");
            page.run_jobs();
        }
        ASSERT_EQ(page.scripts.size(), 1u);
        const Told told = page.told();
        EXPECT_EQ(told.answered, (std::set<std::uint64_t>{21}));
        EXPECT_EQ(told.dropped, c.refuse + c.throw_on > 1 ? 5u : 4u);
        EXPECT_EQ(notices->waiting(kWindow), 0u);
        EXPECT_EQ(notices->dropped(kWindow), 0u);
    }
}

// A closed window's notices go with it, a queued ask too.
TEST_F(Notices, AClosedWindowsNoticesGo) {
    auto hog = fill();
    refuse(31);
    EXPECT_EQ(budget.queued(), 1u);
    notices->forget(kWindow);
    EXPECT_EQ(budget.queued(), 0u);
    hog.clear();
    page.run_jobs();
    EXPECT_TRUE(page.scripts.empty());
    EXPECT_EQ(notices->waiting(kWindow), 0u);
}

// A call refused for another reason is answered with that text; so is a
// console line, cut on a character's edge.
TEST_F(Notices, OtherRefusalsAndLinesCarryTheirText) {
    notices->refuse_text(kWindow, 41, "the call has at least 9 bytes, and a page message holds at most 8");
    const std::string long_line = std::string(511, 'a') + "\u00e9";
    notices->console(kWindow, long_line);
    const Told told = page.told();
    EXPECT_EQ(told.texts.at(41), "the call has at least 9 bytes, and a page message holds at most 8");
    ASSERT_EQ(told.console.size(), 1u);
    EXPECT_EQ(told.console[0], std::string(511, 'a') + "\u2026");
}

}  // namespace

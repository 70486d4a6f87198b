#pragma once
// What a page is told of calls refused at its door and of messages it
// posted that could not be read. A page that runs no scripts must not make
// the client hold more for it without end, and nothing it is owed may be
// lost on the way:
// - a call refused for room waits at a fixed cost: its error id and a
//   count while fewer than kMostWaitingRefusals wait; past them, by the
//   number the bridge gives each call, in ranges of numbers (the admitted
//   calls among them are the gaps), which the page's bridge answers call by
//   call when it runs them; so every refused call is answered however many;
// - console lines and calls refused for other reasons wait as short texts;
// - what finds no place (or no memory) is counted, and the count is told
//   in the next script, each time.
// At most one script of them is on its way to a page at a time, and it is
// built once for all that waits: a notice costs a fixed few steps. Its room
// comes from the budget's floor, kept for such fixed, short texts: at once
// when there is room, else asked for in the budget's queue, and the script
// goes when room comes back. A script that cannot be built or handed on
// leaves every notice where it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "core/pages/reply.hpp"
#include "platform/toolkit/evaluation_done.hpp"

namespace zavik::core {

// Hands a script to a window's page; `done` runs once the page has run it
// (or dropped it). False when it could not be handed on.
using NoticeSink = std::function<bool(ReplyWindowId window, std::string script, platform::toolkit::EvaluationDone done)>;
// Runs `work` later on the loop thread, never before it returns; false
// when it cannot.
using NoticePost = std::function<bool(std::move_only_function<void()> work)>;

// Refused calls waiting by their error ids for one page.
inline constexpr std::size_t kMostWaitingRefusals = 1024;
// Ranges of refused call numbers waiting for one page, past the ids.
inline constexpr std::size_t kMostRefusedRanges = 256;
// Console lines and other refusals waiting for one page, each cut to
// kNoticeTextBytes.
inline constexpr std::size_t kMostWaitingNotes = 16;
inline constexpr std::size_t kNoticeTextBytes = 512;

// The page function, defined by the bridge, that answers refused calls by
// their numbers: (ranges of [first, last, text]).
inline constexpr std::string_view kRefusedCallsFunction = "__ZAVIK_REFUSED__";

// "N calls and messages of this page were dropped unanswered: the page has not run what it was sent"
std::string dropped_notices_text(std::uint64_t count);
// "N events for this page were dropped: the page had no room for them"
std::string missed_events_text(std::uint64_t count);
// "N calls of this page were refused for want of room while it had not run what it was sent"
std::string refused_calls_text(std::uint64_t count);

class PageNotices : public std::enable_shared_from_this<PageNotices> {
public:
    // `budget` null: the client's. Without `post`, a script whose room
    // came back goes with the page's next notice or script done.
    static std::shared_ptr<PageNotices> make(NoticeSink sink, NoticePost post = {},
                                             base::MemoryBudget* budget = nullptr);

    // Answers the call's error function with the budget's text for `bytes`.
    // `call`: its number, when the bridge gave it one.
    // None of these throws: a notice that finds no place or no memory is
    // counted, and the count told.
    void refuse(ReplyWindowId window, CallbackFn error, std::optional<std::uint64_t> call,
                std::uint64_t bytes) noexcept;
    // Answers the call's error function with `text`.
    void refuse_text(ReplyWindowId window, CallbackFn error, std::string_view text) noexcept;
    // A line on the page's console.
    void console(ReplyWindowId window, std::string_view text) noexcept;
    // An emit had no room in the page: it missed the event. The count goes
    // in the page's next script of notices, each time.
    void missed_event(ReplyWindowId window) noexcept;
    // The window closed: what waits for it goes.
    void forget(ReplyWindowId window) noexcept;

    // What waits for one window.
    struct Waiting {
        std::size_t ids = 0;
        std::size_t ranges = 0;
        std::uint64_t ranged_calls = 0;
        std::size_t notes = 0;
        std::uint64_t dropped = 0;
        std::uint64_t missed = 0;
        // Its room is asked for in the budget's queue.
        bool asking = false;
        // A script of them is on its way.
        bool in_flight = false;
    };
    Waiting waiting_for(ReplyWindowId window) const;
    // Refused calls and lines waiting, and dropped since last told.
    std::size_t waiting(ReplyWindowId window) const;
    std::uint64_t dropped(ReplyWindowId window) const;

    struct Box;

    PageNotices(NoticeSink sink, NoticePost post, base::MemoryBudget* budget);
    ~PageNotices();
    PageNotices(const PageNotices&) = delete;
    PageNotices& operator=(const PageNotices&) = delete;

private:
    base::MemoryBudget& budget() const;
    // The window's box, made when missing; null when it cannot be made.
    Box* box_locked(ReplyWindowId window);
    Box* find_locked(ReplyWindowId window) const;
    // A notice that found no box: counted until one can be made.
    void unplaced_locked(ReplyWindowId window);
    void add_note(ReplyWindowId window, std::optional<CallbackFn> error, std::string_view text) noexcept;
    // Sends what waits when nothing of it is on its way: at once when its
    // room is there, else once the budget grants it.
    void send(ReplyWindowId window) noexcept;
    void deliver(ReplyWindowId window, base::Reservation room) noexcept;
    // The budget's grant, on whichever thread gave room back.
    void granted(ReplyWindowId window, std::uint64_t generation, base::Reservation room) noexcept;
    void finished(ReplyWindowId window, std::uint64_t generation) noexcept;
    void withdraw(std::uint64_t ticket) noexcept;
    // send() later on the loop thread; false when it cannot be posted.
    bool post_send(ReplyWindowId window) noexcept;

    NoticeSink sink_;
    NoticePost post_;
    base::MemoryBudget* budget_;
    mutable std::mutex mutex_;
    struct Boxes;
    std::unique_ptr<Boxes> boxes_;
    // Windows whose box could not be made, with what they were not told.
    std::array<std::pair<ReplyWindowId, std::uint64_t>, 16> unplaced_{};
};

}  // namespace zavik::core

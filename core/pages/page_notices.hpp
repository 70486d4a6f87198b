#pragma once
// What a page is told of calls refused at its door and of messages it
// posted that could not be read. A page that runs no scripts must not make
// the client hold more for it without end: each notice waits at a fixed
// cost (a refused call is its error id and a count), at most one script of
// them is on its way to a page at a time, and past a bound further notices
// are dropped and told once. Their scripts take the budget's floor, kept
// for such fixed, short texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "core/pages/reply.hpp"
#include "platform/toolkit/evaluation_done.hpp"

namespace zavik::core {

// Hands a script to a window's page; `done` runs once the page has run it
// (or dropped it). False when the window is gone.
using NoticeSink = std::function<bool(ReplyWindowId window, std::string script, platform::toolkit::EvaluationDone done)>;

// Refused calls waiting for one page to run the script that answers them.
inline constexpr std::size_t kMostWaitingRefusals = 1024;
// Console lines waiting for one page, each cut to kNoticeTextBytes.
inline constexpr std::size_t kMostWaitingNotes = 16;
inline constexpr std::size_t kNoticeTextBytes = 512;

// "N calls and messages of this page were dropped unanswered: the page has not run what it was sent"
std::string dropped_notices_text(std::uint64_t count);

class PageNotices : public std::enable_shared_from_this<PageNotices> {
public:
    // `budget` null: the client's.
    static std::shared_ptr<PageNotices> make(NoticeSink sink, base::MemoryBudget* budget = nullptr);

    // Answers the call's error function with the budget's text for `bytes`.
    void refuse(ReplyWindowId window, CallbackFn error, std::uint64_t bytes);
    // A line on the page's console.
    void console(ReplyWindowId window, std::string_view text);
    // An emit had no room in the page: it missed the event.
    void missed_event(ReplyWindowId window);
    // The window closed: what waits for it goes.
    void forget(ReplyWindowId window);

    // Notices waiting, and dropped past the bounds, for one window.
    std::size_t waiting(ReplyWindowId window) const;
    std::uint64_t dropped(ReplyWindowId window) const;

    struct Box;

    PageNotices(NoticeSink sink, base::MemoryBudget* budget);
    ~PageNotices();

private:
    void flush(ReplyWindowId window);

    NoticeSink sink_;
    base::MemoryBudget* budget_;
    mutable std::mutex mutex_;
    struct Boxes;
    std::unique_ptr<Boxes> boxes_;
};

}  // namespace zavik::core

#include "core/pages/page_notices.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace zavik::core {

std::string missed_events_text(std::uint64_t count) {
    return fmt::format("{} events for this page were dropped: the page had no room for them", count);
}

std::string dropped_notices_text(std::uint64_t count) {
    return fmt::format("{} calls and messages of this page were dropped unanswered: the page has not run what it was sent",
                       count);
}

std::string refused_calls_text(std::uint64_t count) {
    return fmt::format("{} calls of this page were refused for want of room while it had not run what it was sent",
                       count);
}

namespace {

constexpr std::uint64_t kMostNumber = std::numeric_limits<std::uint64_t>::max();

std::string console_statement(std::string_view text) {
    return "console.error(" + base::to_script_json(base::Json(std::string(text))) + ")";
}

// The text cut to kNoticeTextBytes, on a character's edge.
std::string cut_text(std::string_view text) {
    const std::string_view head = text.substr(0, std::min(text.size(), kNoticeTextBytes));
    std::string cut(head.substr(0, base::utf8_valid_prefix(head)));
    if (cut.size() < text.size()) cut += "\u2026";
    return cut;
}

}  // namespace

struct PageNotices::Box {
    struct Refusal {
        CallbackFn error;
        std::uint64_t bytes;
    };
    // Refused call numbers first to last, all for want of `bytes`.
    struct Range {
        std::uint64_t first;
        std::uint64_t last;
        std::uint64_t bytes;
    };
    // What one script takes of the box, from the front of each list.
    struct Batch {
        std::size_t ids = 0;
        std::size_t ranges = 0;
        std::size_t notes = 0;
        std::uint64_t ranged = 0;
        std::uint64_t dropped = 0;
        std::uint64_t missed = 0;
        std::size_t bytes = 0;
        bool empty() const { return ids == 0 && ranges == 0 && notes == 0 && dropped == 0 && missed == 0; }
    };
    // idle: nothing on its way; asking: its room is asked for; granted: the
    // room came and waits to be spent on the loop thread; sending: a script
    // is being handed on; in_flight: it was, and the page has not run it.
    enum class Phase { idle, asking, granted, sending, in_flight };

    std::vector<Refusal> refusals;
    std::vector<Range> ranges;
    std::uint64_t ranged = 0;
    // Each a statement of its own: a console line or an error function's.
    std::vector<std::string> notes;
    std::uint64_t dropped = 0;
    // Events that found no room in the page.
    std::uint64_t missed = 0;

    Phase phase = Phase::idle;
    // Counts asks and scripts: a grant or a done of an earlier one is stale.
    std::uint64_t generation = 0;
    std::uint64_t ticket = 0;
    base::Reservation granted;
    Batch batch;
    // The script's done ran before its sink returned.
    bool done_early = false;
    // A retry after a failed send is posted; cleared by the next send.
    bool retry_posted = false;

    bool empty() const { return refusals.empty() && ranges.empty() && notes.empty() && dropped == 0 && missed == 0; }
};

struct PageNotices::Boxes {
    std::unordered_map<ReplyWindowId, Box> by_window;
    // The most one statement of each kind takes (a newline included).
    std::size_t refusal_most = 0;
    std::size_t range_most = 0;
    std::size_t ranges_frame = 0;
    std::size_t dropped_most = 0;
    std::size_t missed_most = 0;

    // What of the box fits `limit` bytes of script, from the front.
    Box::Batch plan(const Box& box, std::size_t limit) const {
        Box::Batch b;
        auto room = [&] { return limit - b.bytes; };
        b.ids = std::min(box.refusals.size(), room() / refusal_most);
        b.bytes += b.ids * refusal_most;
        if (!box.ranges.empty() && room() >= ranges_frame + range_most) {
            b.bytes += ranges_frame;
            for (const auto& range : box.ranges) {
                if (room() < range_most) break;
                b.bytes += range_most;
                b.ranged += range.last - range.first + 1;
                ++b.ranges;
            }
        }
        for (const auto& note : box.notes) {
            if (room() < note.size() + 1) break;
            b.bytes += note.size() + 1;
            ++b.notes;
        }
        if (box.dropped > 0 && room() >= dropped_most) {
            b.bytes += dropped_most;
            b.dropped = box.dropped;
        }
        if (box.missed > 0 && room() >= missed_most) {
            b.bytes += missed_most;
            b.missed = box.missed;
        }
        return b;
    }
};

std::shared_ptr<PageNotices> PageNotices::make(NoticeSink sink, NoticePost post, base::MemoryBudget* budget) {
    return std::make_shared<PageNotices>(std::move(sink), std::move(post), budget);
}

PageNotices::PageNotices(NoticeSink sink, NoticePost post, base::MemoryBudget* budget)
    : sink_(std::move(sink)), post_(std::move(post)), budget_(budget), boxes_(std::make_unique<Boxes>()) {
    const std::string longest_text = base::budget_exceeded_message(kMostNumber, kMostNumber);
    const std::string longest_json = base::to_script_json(base::Json(longest_text));
    boxes_->refusal_most = callback_script_text(kMostNumber, longest_text).value().size() + 1;
    boxes_->range_most = fmt::format("[{},{},{}],", kMostNumber, kMostNumber, longest_json).size();
    boxes_->ranges_frame = fmt::format("window.{0} && window.{0}([])", kRefusedCallsFunction).size() + 1 +
                           console_statement(refused_calls_text(kMostNumber)).size() + 1;
    boxes_->dropped_most = console_statement(dropped_notices_text(kMostNumber)).size() + 1;
    boxes_->missed_most = console_statement(missed_events_text(kMostNumber)).size() + 1;
}

PageNotices::~PageNotices() {
    std::vector<std::uint64_t> tickets;
    try {
        for (const auto& [window, box] : boxes_->by_window) {
            if (box.phase == Box::Phase::asking && box.ticket != 0) tickets.push_back(box.ticket);
        }
    } catch (...) {
        // Asks not withdrawn are granted to no one: their room goes back.
    }
    for (auto ticket : tickets) withdraw(ticket);
}

base::MemoryBudget& PageNotices::budget() const { return budget_ != nullptr ? *budget_ : base::client_budget(); }

PageNotices::Box* PageNotices::find_locked(ReplyWindowId window) const {
    auto it = boxes_->by_window.find(window);
    return it == boxes_->by_window.end() ? nullptr : &it->second;
}

PageNotices::Box* PageNotices::box_locked(ReplyWindowId window) {
    Box* box = nullptr;
    bool made = false;
    try {
        auto [it, inserted] = boxes_->by_window.try_emplace(window);
        box = &it->second;
        made = inserted;
    } catch (...) {
        return nullptr;
    }
    if (made) {
        try {
            // Made once, so that a notice takes no allocation of its own.
            box->refusals.reserve(kMostWaitingRefusals);
            box->ranges.reserve(kMostRefusedRanges);
            box->notes.reserve(kMostWaitingNotes);
        } catch (...) {
            // Each list grows as it is used instead.
        }
        for (auto& [id, count] : unplaced_) {
            if (count > 0 && id == window) {
                box->dropped += std::exchange(count, 0);
            }
        }
    }
    return box;
}

void PageNotices::unplaced_locked(ReplyWindowId window) {
    for (auto& [id, count] : unplaced_) {
        if (count > 0 && id == window) {
            ++count;
            return;
        }
    }
    for (auto& [id, count] : unplaced_) {
        if (count == 0) {
            id = window;
            count = 1;
            return;
        }
    }
    // More windows at once without memory for a box than slots: this
    // notice is not even counted.
}

void PageNotices::refuse(ReplyWindowId window, CallbackFn error, std::optional<std::uint64_t> call,
                         std::uint64_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        Box* box = box_locked(window);
        if (box == nullptr) {
            unplaced_locked(window);
            return;
        }
        bool placed = false;
        if (box->refusals.size() < kMostWaitingRefusals) {
            try {
                box->refusals.push_back({error, bytes});
                placed = true;
            } catch (...) {
            }
        }
        if (!placed && call) {
            // A range that a script being handed on holds is closed.
            const std::size_t closed = box->phase == Box::Phase::sending ? box->batch.ranges : 0;
            if (box->ranges.size() > closed) {
                Box::Range& last = box->ranges.back();
                const bool next = last.last != kMostNumber && last.last + 1 == *call;
                // A full list lets the last range take the next call at the
                // larger of their texts.
                if (next && (last.bytes == bytes || box->ranges.size() == kMostRefusedRanges)) {
                    last.last = *call;
                    last.bytes = std::max(last.bytes, bytes);
                    placed = true;
                }
            }
            if (!placed && box->ranges.size() < kMostRefusedRanges) {
                try {
                    box->ranges.push_back({*call, *call, bytes});
                    placed = true;
                } catch (...) {
                }
            }
            if (placed) ++box->ranged;
        }
        if (!placed) ++box->dropped;
    }
    send(window);
}

void PageNotices::refuse_text(ReplyWindowId window, CallbackFn error, std::string_view text) noexcept {
    add_note(window, error, text);
}

void PageNotices::console(ReplyWindowId window, std::string_view text) noexcept {
    add_note(window, std::nullopt, text);
}

void PageNotices::add_note(ReplyWindowId window, std::optional<CallbackFn> error, std::string_view text) noexcept {
    std::string statement;
    try {
        const std::string cut = cut_text(text);
        if (error) {
            if (auto made = callback_script_text(*error, cut)) statement = std::move(*made);
        } else {
            statement = console_statement(cut);
        }
    } catch (...) {
        statement.clear();
    }
    {
        std::lock_guard lock(mutex_);
        Box* box = box_locked(window);
        if (box == nullptr) {
            unplaced_locked(window);
            return;
        }
        bool placed = false;
        if (!statement.empty() && box->notes.size() < kMostWaitingNotes) {
            try {
                box->notes.push_back(std::move(statement));
                placed = true;
            } catch (...) {
            }
        }
        if (!placed) ++box->dropped;
    }
    send(window);
}

void PageNotices::forget(ReplyWindowId window) noexcept {
    Box gone;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, count] : unplaced_) {
            if (id == window) count = 0;
        }
        auto it = boxes_->by_window.find(window);
        if (it == boxes_->by_window.end()) return;
        if (it->second.phase == Box::Phase::asking) ticket = it->second.ticket;
        gone = std::move(it->second);
        boxes_->by_window.erase(it);
    }
    // A grant that comes all the same finds no box and gives its room back.
    if (ticket != 0) withdraw(ticket);
}

void PageNotices::withdraw(std::uint64_t ticket) noexcept {
    try {
        budget().withdraw(ticket);
    } catch (...) {
        // Not withdrawn: its grant finds no box and gives its room back.
    }
}

PageNotices::Waiting PageNotices::waiting_for(ReplyWindowId window) const {
    std::lock_guard lock(mutex_);
    Waiting out;
    const Box* box = find_locked(window);
    if (box == nullptr) {
        for (const auto& [id, count] : unplaced_) {
            if (id == window) out.dropped += count;
        }
        return out;
    }
    out.ids = box->refusals.size();
    out.ranges = box->ranges.size();
    out.ranged_calls = box->ranged;
    out.notes = box->notes.size();
    out.dropped = box->dropped;
    out.missed = box->missed;
    out.asking = box->phase == Box::Phase::asking || box->phase == Box::Phase::granted;
    out.in_flight = box->phase == Box::Phase::sending || box->phase == Box::Phase::in_flight;
    return out;
}

std::size_t PageNotices::waiting(ReplyWindowId window) const {
    const Waiting w = waiting_for(window);
    return w.ids + static_cast<std::size_t>(w.ranged_calls) + w.notes;
}

std::uint64_t PageNotices::dropped(ReplyWindowId window) const { return waiting_for(window).dropped; }

void PageNotices::send(ReplyWindowId window) noexcept {
    std::optional<base::Reservation> room;
    std::uint64_t generation = 0;
    std::size_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr) return;
        if (box->phase == Box::Phase::granted) {
            // Room that came back while the loop was busy: spent now.
            room.emplace(std::move(box->granted));
            box->phase = Box::Phase::asking;
        } else {
            if (box->phase != Box::Phase::idle || box->empty()) return;
            bytes = boxes_->plan(*box, std::numeric_limits<std::size_t>::max()).bytes;
            generation = ++box->generation;
            box->phase = Box::Phase::asking;
        }
    }
    if (!room) {
        try {
            if (auto now = budget().try_reserve_floor(bytes)) room.emplace(std::move(*now));
        } catch (...) {
            // Asked for in the queue instead.
        }
    }
    if (room) {
        deliver(window, std::move(*room));
        return;
    }
    // No room now: the ask waits in the budget's queue, and what comes for
    // this page meanwhile joins what waits, at a fixed cost.
    std::uint64_t ticket = 0;
    bool asked = false;
    try {
        ticket = budget().reserve_later_floor(
            bytes, [self = weak_from_this(), window, generation](base::Reservation granted) {
                if (auto notices = self.lock()) notices->granted(window, generation, std::move(granted));
            });
        asked = true;
    } catch (...) {
    }
    bool withdraw_ask = false;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr) {
            withdraw_ask = asked;
        } else if (box->phase == Box::Phase::asking && box->generation == generation) {
            if (asked) {
                box->ticket = ticket;
            } else {
                box->phase = Box::Phase::idle;
                retry = !std::exchange(box->retry_posted, true);
            }
        }
    }
    if (withdraw_ask) withdraw(ticket);
    if (retry) post_send(window);
}

void PageNotices::deliver(ReplyWindowId window, base::Reservation room) noexcept {
    // The budget is never called with the lock held: a grant it runs takes
    // the lock. While the box is asking, no one else sends for it.
    std::size_t whole = 0;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr || box->phase != Box::Phase::asking) return;
        whole = boxes_->plan(*box, std::numeric_limits<std::size_t>::max()).bytes;
    }
    // What came since the ask goes too, when there is room for it now.
    if (whole > room.bytes()) (void)room.try_grow_floor(whole - room.bytes());
    const std::uint64_t capacity = budget().capacity();
    std::string script;
    Box::Batch batch;
    std::uint64_t generation = 0;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr || box->phase != Box::Phase::asking) return;
        batch = boxes_->plan(*box, static_cast<std::size_t>(room.bytes()));
        if (batch.empty()) {
            box->phase = Box::Phase::idle;
            return;
        }
        try {
            // Its whole size first: it is written in the room it holds.
            script.reserve(batch.bytes);
            auto add = [&script](std::string_view statement) {
                if (!script.empty()) script += '\n';
                script += statement;
            };
            for (std::size_t i = 0; i < batch.ids; ++i) {
                const Box::Refusal& refusal = box->refusals[i];
                if (auto one = callback_script_text(
                        refusal.error, base::budget_exceeded_message(capacity, refusal.bytes))) {
                    add(*one);
                }
            }
            if (batch.ranges > 0) {
                std::string call = fmt::format("window.{0} && window.{0}([", kRefusedCallsFunction);
                for (std::size_t i = 0; i < batch.ranges; ++i) {
                    const Box::Range& range = box->ranges[i];
                    if (i > 0) call += ',';
                    call += fmt::format("[{},{},{}]", range.first, range.last,
                                        base::to_script_json(base::Json(
                                            base::budget_exceeded_message(capacity, range.bytes))));
                }
                call += "])";
                add(call);
                add(console_statement(refused_calls_text(batch.ranged)));
            }
            for (std::size_t i = 0; i < batch.notes; ++i) add(box->notes[i]);
            if (batch.dropped > 0) add(console_statement(dropped_notices_text(batch.dropped)));
            if (batch.missed > 0) add(console_statement(missed_events_text(batch.missed)));
            generation = ++box->generation;
        } catch (...) {
            generation = 0;
        }
        if (generation == 0) {
            box->phase = Box::Phase::idle;
            retry = !std::exchange(box->retry_posted, true);
        } else {
            box->phase = Box::Phase::sending;
            box->batch = batch;
            box->done_early = false;
        }
    }
    if (generation == 0) {
        // Nothing of it went: it all waits still, for a retry once memory
        // may have come back, or the page's next notice.
        if (retry) post_send(window);
        return;
    }
    if (script.capacity() > room.bytes()) {
        room.force_grow(script.capacity() - room.bytes());
    } else {
        room.shrink(room.bytes() - script.capacity());
    }
    bool sent = false;
    try {
        platform::toolkit::EvaluationDone done(
            [room = std::move(room), self = weak_from_this(), window, generation]() mutable {
                room.release();
                if (auto notices = self.lock()) notices->finished(window, generation);
            });
        sent = sink_ && sink_(window, std::move(script), std::move(done));
    } catch (...) {
        sent = false;
    }
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr || box->generation != generation || box->phase != Box::Phase::sending) return;
        if (sent) {
            // Told: what the script held leaves the box.
            box->refusals.erase(box->refusals.begin(), box->refusals.begin() + static_cast<std::ptrdiff_t>(batch.ids));
            box->ranges.erase(box->ranges.begin(), box->ranges.begin() + static_cast<std::ptrdiff_t>(batch.ranges));
            box->notes.erase(box->notes.begin(), box->notes.begin() + static_cast<std::ptrdiff_t>(batch.notes));
            box->ranged -= batch.ranged;
            box->dropped -= batch.dropped;
            box->missed -= batch.missed;
            box->retry_posted = false;
            if (box->done_early) {
                box->phase = Box::Phase::idle;
                again = true;
            } else {
                box->phase = Box::Phase::in_flight;
            }
        } else {
            box->phase = Box::Phase::idle;
            retry = !std::exchange(box->retry_posted, true);
        }
    }
    if (again) send(window);
    if (retry) post_send(window);
}

void PageNotices::granted(ReplyWindowId window, std::uint64_t generation, base::Reservation room) noexcept {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box != nullptr && box->phase == Box::Phase::asking && box->generation == generation) {
            box->granted = std::move(room);
            box->ticket = 0;
            box->phase = Box::Phase::granted;
            post = true;
        }
    }
    // Spent on the loop thread; when that cannot be posted, by the page's
    // next notice or done script.
    if (post) (void)post_send(window);
}

void PageNotices::finished(ReplyWindowId window, std::uint64_t generation) noexcept {
    {
        std::lock_guard lock(mutex_);
        Box* box = find_locked(window);
        if (box == nullptr || box->generation != generation) return;
        if (box->phase == Box::Phase::sending) {
            box->done_early = true;
            return;
        }
        if (box->phase != Box::Phase::in_flight) return;
        box->phase = Box::Phase::idle;
    }
    send(window);
}

bool PageNotices::post_send(ReplyWindowId window) noexcept {
    if (!post_) return false;
    try {
        return post_([self = weak_from_this(), window] {
            if (auto notices = self.lock()) notices->send(window);
        });
    } catch (...) {
        return false;
    }
}

void PageNotices::missed_event(ReplyWindowId window) noexcept {
    {
        std::lock_guard lock(mutex_);
        Box* box = box_locked(window);
        if (box == nullptr) {
            unplaced_locked(window);
            return;
        }
        ++box->missed;
    }
    send(window);
}

}  // namespace zavik::core

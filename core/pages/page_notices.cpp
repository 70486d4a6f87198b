#include "core/pages/page_notices.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/held_buffer.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace zavik::core {

std::string dropped_notices_text(std::uint64_t count) {
    return fmt::format("{} calls and messages of this page were dropped unanswered: the page has not run what it was sent",
                       count);
}

struct PageNotices::Box {
    struct Refusal {
        CallbackFn error;
        std::uint64_t bytes;
    };
    std::vector<Refusal> refusals;
    std::vector<std::string> notes;
    std::uint64_t dropped = 0;
    bool told_dropped = false;
    bool in_flight = false;
};

struct PageNotices::Boxes {
    std::unordered_map<ReplyWindowId, Box> by_window;
};

std::shared_ptr<PageNotices> PageNotices::make(NoticeSink sink, base::MemoryBudget* budget) {
    return std::make_shared<PageNotices>(std::move(sink), budget);
}

PageNotices::PageNotices(NoticeSink sink, base::MemoryBudget* budget)
    : sink_(std::move(sink)), budget_(budget), boxes_(std::make_unique<Boxes>()) {}

PageNotices::~PageNotices() = default;

void PageNotices::refuse(ReplyWindowId window, CallbackFn error, std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        try {
            Box& box = boxes_->by_window[window];
            if (box.refusals.capacity() == 0) box.refusals.reserve(kMostWaitingRefusals);
            if (box.refusals.size() < kMostWaitingRefusals) {
                box.refusals.push_back({error, bytes});
            } else {
                ++box.dropped;
            }
        } catch (...) {
            return;  // no memory even for an id: the call stays unanswered
        }
    }
    flush(window);
}

void PageNotices::console(ReplyWindowId window, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        try {
            Box& box = boxes_->by_window[window];
            if (box.notes.size() < kMostWaitingNotes) {
                const std::string_view head = text.substr(0, std::min(text.size(), kNoticeTextBytes));
                std::string cut(head.substr(0, base::utf8_valid_prefix(head)));
                if (cut.size() < text.size()) cut += "\u2026";
                box.notes.push_back(std::move(cut));
            } else {
                ++box.dropped;
            }
        } catch (...) {
            return;
        }
    }
    flush(window);
}

void PageNotices::forget(ReplyWindowId window) {
    Box gone;
    std::lock_guard lock(mutex_);
    if (auto it = boxes_->by_window.find(window); it != boxes_->by_window.end()) {
        gone = std::move(it->second);
        boxes_->by_window.erase(it);
    }
}

std::size_t PageNotices::waiting(ReplyWindowId window) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_->by_window.find(window);
    return it == boxes_->by_window.end() ? 0 : it->second.refusals.size() + it->second.notes.size();
}

std::uint64_t PageNotices::dropped(ReplyWindowId window) const {
    std::lock_guard lock(mutex_);
    auto it = boxes_->by_window.find(window);
    return it == boxes_->by_window.end() ? 0 : it->second.dropped;
}

void PageNotices::flush(ReplyWindowId window) {
    std::vector<Box::Refusal> refusals;
    std::vector<std::string> notes;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = boxes_->by_window.find(window);
        if (it == boxes_->by_window.end()) return;
        Box& box = it->second;
        const bool tell_dropped = box.dropped > 0 && !box.told_dropped;
        if (box.in_flight || (box.refusals.empty() && box.notes.empty() && !tell_dropped)) return;
        box.in_flight = true;
        // The waiting list keeps its buffer for the next ones.
        try {
            refusals.assign(box.refusals.begin(), box.refusals.end());
        } catch (...) {
            box.in_flight = false;
            return;
        }
        box.refusals.clear();
        notes = std::move(box.notes);
        box.notes.clear();
        if (tell_dropped) {
            dropped = box.dropped;
            box.told_dropped = true;
        }
    }
    base::MemoryBudget& budget = budget_ != nullptr ? *budget_ : base::client_budget();
    std::string script;
    base::Reservation room;
    try {
        // One statement a line.
        auto add = [&script](const std::string& statement) {
            if (!script.empty()) script += '\n';
            script += statement;
        };
        for (const auto& refusal : refusals) {
            if (auto one = callback_script_text(refusal.error, budget.exceeded_message(refusal.bytes))) add(*one);
        }
        for (const auto& note : notes) add("console.error(" + base::to_script_json(base::Json(note)) + ")");
        if (dropped > 0) add("console.error(" + base::to_script_json(base::Json(dropped_notices_text(dropped))) + ")");
        // Fixed, short texts: they take the floor, kept for them.
        if (auto admitted = base::admit_new(script.capacity(), base::Account{&budget, {}}, {base::Admit::floor})) {
            room = std::move(*admitted);
        } else {
            script.clear();
        }
    } catch (...) {
        script.clear();
    }
    std::weak_ptr<PageNotices> self = weak_from_this();
    auto next = [self, window] {
        auto notices = self.lock();
        if (!notices) return;
        {
            std::lock_guard lock(notices->mutex_);
            auto it = notices->boxes_->by_window.find(window);
            if (it == notices->boxes_->by_window.end()) return;
            it->second.in_flight = false;
        }
        notices->flush(window);
    };
    if (script.empty()) {
        // No room (or memory) now: they wait for the next notice or
        // answer of this page. Put back what was taken.
        std::lock_guard lock(mutex_);
        auto it = boxes_->by_window.find(window);
        if (it == boxes_->by_window.end()) return;
        Box& box = it->second;
        box.in_flight = false;
        for (const auto& refusal : refusals) {
            if (box.refusals.size() < kMostWaitingRefusals) {
                box.refusals.push_back(refusal);
            } else {
                ++box.dropped;
            }
        }
        return;
    }
    platform::toolkit::EvaluationDone done([room = std::move(room), next = std::move(next)]() mutable {
        room.release();
        next();
    });
    try {
        if (sink_) (void)sink_(window, std::move(script), std::move(done));
    } catch (...) {
        // The window or the loop is gone; `done` ran with the script.
    }
}

void PageNotices::missed_event(ReplyWindowId window) {
    console(window, "an event for this page was dropped: the page has not run what it was sent");
}

}  // namespace zavik::core

#include "core/endpoints/child_flight.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "base/thread_budget.hpp"
#include "core/application/async_runtime.hpp"

namespace zavik::core::endpoints::shell {

void Flight::child_ended(bool killed) noexcept {
    // Given back once the lock is let go.
    base::Reservation dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    stop_.request_stop();
    if (killed && !killed_) {
        killed_ = true;
        for (auto& entry : queued_) {
            if (!entry.terminated) dropped.absorb(std::move(entry.room));
        }
        std::erase_if(queued_, [](const Queued& e) { return !e.terminated; });
        queued_bytes_ = 0;
    }
    changed_.notify_all();
}

bool Flight::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool Flight::killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
}

bool Flight::may_queue(std::uint64_t bytes) const {
    std::lock_guard lock(mutex_);
    return queued_bytes_ + bytes <= limits_.child_share_bytes;
}

void Flight::send(std::string script, base::Reservation room, bool terminated) {
    const std::size_t size = script.size();
    for (;;) {
        // The end goes as a copy, so that a refused one can go again; made
        // before a place is taken, so that a copy that cannot be made
        // leaves the books as they were.
        std::string copy;
        if (terminated) copy = script;
        bool queued = false;
        bool drain = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return fits_locked(size) || ended_; });
            if (killed_ && !terminated) return;
            if (!queued_.empty() || draining_ || !fits_locked(size)) {
                // Ended: it waits without a thread, behind those before it.
                // Made in place: an entry that cannot be made takes nothing.
                queued_.emplace_back(std::move(script), std::move(room), terminated);
                queued_bytes_ += size + kQueuedEntryBytes;
                queued = true;
                // A drain that could not start starts now.
                drain = claim_drain_locked();
            } else {
                take_place_locked(size);
            }
        }
        if (drain) start_drain(false);
        if (queued) return;
        const bool sent = terminated ? hand_on(std::move(copy), size, std::move(room))
                                     : hand_on(std::move(script), size, std::move(room));
        if (sent || !terminated) return;
        std::this_thread::sleep_for(kRedeliveryInterval);
        // The room went with the refused delivery: the end always goes.
        room = base::Reservation();
    }
}

bool Flight::fits_locked(std::size_t size) const {
    return scripts_ == 0 || (scripts_ < limits_.scripts_in_flight && bytes_ + size <= limits_.script_bytes_in_flight);
}

void Flight::take_place_locked(std::size_t size) {
    ++scripts_;
    bytes_ += size;
}

bool Flight::claim_drain_locked() {
    if (queued_.empty() || draining_ || !fits_locked(queued_.front().script.size())) return false;
    draining_ = true;
    return true;
}

bool Flight::hand_on(std::string script, std::size_t size, base::Reservation room) noexcept {
    // The place goes back once, whichever comes first: the script's end, or
    // the delivery's failure here (a delivery that throws may have dropped
    // the script's end on its way out, and so finished it).
    std::shared_ptr<std::atomic<bool>> given_back;
    try {
        given_back = std::make_shared<std::atomic<bool>>(false);
        platform::toolkit::EvaluationDone done(
            [flight = shared_from_this(), size, room = std::move(room), given_back]() mutable {
                room.release();
                if (!given_back->exchange(true)) flight->finished(size);
            });
        return deliver_(std::move(script), std::move(done));
    } catch (...) {
        if (!given_back || !given_back->exchange(true)) finished(size);
        return false;
    }
}

void Flight::finished(std::size_t size) noexcept {
    bool drain = false;
    {
        std::lock_guard lock(mutex_);
        --scripts_;
        bytes_ -= size;
        changed_.notify_all();
        drain = claim_drain_locked();
    }
    if (drain) start_drain(false);
}

void Flight::start_drain(bool later) noexcept {
    // Not on this thread: a finished script may be reported under the
    // runtime's locks, and a delivery may take them.
    try {
        if (core::start_task([flight = shared_from_this(), later] {
                if (later) std::this_thread::sleep_for(kRedeliveryInterval);
                flight->drain();
            })) {
            return;
        }
    } catch (...) {
    }
    // No task could start: a thread of the children's own, for once.
    try {
        if (base::client_threads().try_take_child(1)) {
            base::ThreadShare thread(base::client_threads(), 1);
            std::thread([flight = shared_from_this(), thread = std::move(thread)]() mutable {
                std::this_thread::sleep_for(kRedeliveryInterval);
                flight->drain();
                thread.release();
            }).detach();
            return;
        }
    } catch (...) {
    }
    // Nor that: the next script that finishes or waits here starts it.
    std::lock_guard lock(mutex_);
    draining_ = false;
}

void Flight::drain() noexcept {
    for (;;) {
        Queued entry;
        // The end is handed on as a copy and stays queued until it is
        // taken, so that one the loop refuses (or that cannot be copied)
        // goes again.
        bool end = false;
        bool retry = false;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty() || !fits_locked(queued_.front().script.size())) {
                draining_ = false;
                return;
            }
            Queued& front = queued_.front();
            size = front.script.size();
            if (front.terminated) {
                end = true;
                try {
                    entry.script = front.script;
                    entry.room = std::move(front.room);
                    take_place_locked(size);
                } catch (const std::bad_alloc&) {
                    retry = true;
                }
            } else {
                entry = std::move(front);
                queued_.pop_front();
                queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, size + kQueuedEntryBytes);
                take_place_locked(size);
            }
        }
        if (!retry && hand_on(std::move(entry.script), size, std::move(entry.room))) {
            if (end) {
                std::lock_guard lock(mutex_);
                queued_.pop_front();
                queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, size + kQueuedEntryBytes);
            }
            continue;
        }
        if (!end) continue;
        // The end did not go: tried again in a while.
        start_drain(true);
        return;
    }
}

}  // namespace zavik::core::endpoints::shell

#include "core/endpoints/child_flight.hpp"

#include <algorithm>
#include <new>
#include <thread>

#include "core/application/async_runtime.hpp"

namespace zavik::core::endpoints::shell {

void Flight::child_ended(bool killed) {
    std::deque<Queued> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    stop_.request_stop();
    if (killed && !killed_) {
        killed_ = true;
        for (auto& entry : queued_) {
            if (!entry.terminated) dropped.push_back(std::move(entry));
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
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return fits_locked(size) || ended_; });
            if (killed_ && !terminated) return;
            if (!queued_.empty() || draining_ || !fits_locked(size)) {
                // Ended: it waits without a thread, behind those before it.
                queued_bytes_ += size + kQueuedEntryBytes;
                queued_.push_back(Queued{std::move(script), std::move(room), terminated});
                return;
            }
            ++scripts_;
            bytes_ += size;
        }
        if (hand_on(terminated ? std::string(script) : std::move(script), size, std::move(room))) {
            return;
        }
        if (!terminated) return;
        std::this_thread::sleep_for(kRedeliveryInterval);
        // The room went with the refused delivery: the end always goes.
        room = base::Reservation();
    }
}

bool Flight::fits_locked(std::size_t size) const {
    return scripts_ == 0 || (scripts_ < limits_.scripts_in_flight && bytes_ + size <= limits_.script_bytes_in_flight);
}

bool Flight::hand_on(std::string script, std::size_t size, base::Reservation room) {
    try {
        platform::toolkit::EvaluationDone done([flight = shared_from_this(), size, room = std::move(room)]() mutable {
            room.release();
            flight->finished(size);
        });
        return deliver_(std::move(script), std::move(done));
    } catch (const std::bad_alloc&) {
        finished(size);
        return false;
    }
}

void Flight::finished(std::size_t size) {
    bool drain = false;
    {
        std::lock_guard lock(mutex_);
        --scripts_;
        bytes_ -= size;
        changed_.notify_all();
        if (!queued_.empty() && !draining_ && fits_locked(queued_.front().script.size())) {
            draining_ = true;
            drain = true;
        }
    }
    // Not here: a finished script may be reported under the runtime's
    // locks, and a delivery may take them.
    if (drain && !core::start_task([flight = shared_from_this()] { flight->drain(); })) {
        std::lock_guard lock(mutex_);
        draining_ = false;
    }
}

void Flight::drain() {
    for (;;) {
        Queued entry;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty() || !fits_locked(queued_.front().script.size())) {
                draining_ = false;
                return;
            }
            entry = std::move(queued_.front());
            queued_.pop_front();
            size = entry.script.size();
            queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, size + kQueuedEntryBytes);
            ++scripts_;
            bytes_ += size;
        }
        std::string copy = entry.terminated ? entry.script : std::string();
        if (hand_on(entry.terminated ? std::move(copy) : std::move(entry.script), size, std::move(entry.room)) ||
            !entry.terminated) {
            continue;
        }
        // The loop refused the end: tried again in a while.
        {
            std::lock_guard lock(mutex_);
            queued_.push_front(std::move(entry));
        }
        core::start_task([flight = shared_from_this()] {
            std::this_thread::sleep_for(kRedeliveryInterval);
            flight->drain();
        });
        return;
    }
}

}  // namespace zavik::core::endpoints::shell

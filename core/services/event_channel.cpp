/*
 * Passes events one at a time from blocking sender threads to a receiver through a single slot
 * under one mutex. Senders wait on room_ until the slot empties, the receiver on ready_ until it
 * fills or the sender count reaches zero. Each sender therefore has to finish with drop_sender, or
 * the receiver waits on after the last event.
 */
#include "core/services/event_channel.hpp"

#include <utility>
#include <variant>

namespace zavik::core::services {

namespace {

bool is_end(const CommandEvent& event) { return std::holds_alternative<CommandTerminated>(event); }

}  // namespace

void EventChannel::send(CommandEvent event, base::Reservation room,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    const bool end = is_end(event);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return !slot_ || receiver_gone_ || (discarding_ && !end); });
    if (receiver_gone_ || (discarding_ && !end)) return;
    slot_.emplace(HeldEvent{std::move(event), std::move(room), deadline});
    ready_.notify_one();
}

void EventChannel::drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    ready_.notify_all();
}

std::optional<CommandEvent> EventChannel::receive() {
    auto held = receive_held();
    if (!held) return std::nullopt;
    return std::move(held->event);
}

std::optional<HeldEvent> EventChannel::receive_held() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return slot_ || senders_ == 0; });
    if (!slot_) return std::nullopt;
    std::optional<HeldEvent> event = std::move(slot_);
    // A moved-from optional still counts as full, so without the reset the senders would go on
    // waiting.
    slot_.reset();
    room_.notify_all();
    return event;
}

void EventChannel::drop_receiver() {
    // Declared before the lock and so destroyed after it: the event is released with the mutex
    // free.
    std::optional<HeldEvent> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped = std::move(slot_);
    slot_.reset();
    room_.notify_all();
}

// Entered and left with the mutex held, but the call runs without it, so that a watcher asking
// ended() or discarding() does not deadlock.
void EventChannel::tell_watcher_locked(std::unique_lock<std::mutex>& lock) {
    if (!watcher_) return;
    const bool killed = discarding_;
    lock.unlock();
    watcher_(killed);
    lock.lock();
}

void EventChannel::mark_ended() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    tell_watcher_locked(lock);
}

void EventChannel::watch_end(EndWatch watch) {
    std::unique_lock lock(mutex_);
    watcher_ = std::move(watch);
    if (ended_ || discarding_) tell_watcher_locked(lock);
}

bool EventChannel::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void EventChannel::discard_output() {
    std::optional<HeldEvent> dropped;
    {
        std::unique_lock lock(mutex_);
        if (discarding_) return;
        discarding_ = true;
        // A Terminated event already in the slot stays for the receiver.
        if (slot_ && !is_end(slot_->event)) {
            dropped = std::move(slot_);
            slot_.reset();
        }
        room_.notify_all();
        tell_watcher_locked(lock);
    }
    // Requested after the lock is gone, because stop callbacks run on this thread inside
    // request_stop and may need the mutex.
    stop_.request_stop();
}

bool EventChannel::discarding() const {
    std::lock_guard lock(mutex_);
    return discarding_;
}

}  // namespace zavik::core::services

#pragma once
// The event channel of one child: room for one waiting event, several
// senders (plain threads that block while the room is taken) and one
// receiver. It closes for the receiver once every sender has gone and the
// last event was taken; a sender whose receiver has gone drops its events.
//
// An event travels with the room its text holds in the client's memory
// budget (its Reservation), so that what waits here is counted, and with
// the deadline of its waits for room, so that the receiver's wait for room
// takes only what is left of it.
//
// The channel also carries the child's end to its receiver before the last
// event comes (so that a receiver that waits for its page can stop
// waiting), and the kill of the child: from then on its output is dropped,
// its senders never wait, and only the Terminated event goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/memory_budget.hpp"
#include "core/services/command_event.hpp"

namespace zavik::core::services {

// An event with the room its bytes hold, and the deadline of its waits for
// room (none: each wait has the budget's own limit).
struct HeldEvent {
    CommandEvent event;
    base::Reservation room;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

class EventChannel {
public:
    explicit EventChannel(std::size_t senders) : senders_(senders) {}

    // Blocks until the event is taken into the room or the receiver is gone;
    // after discard_output only a Terminated event is kept, the others are
    // dropped at once.
    void send(CommandEvent event, base::Reservation room = {},
              std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // The sender's last act.
    void drop_sender();
    // The next event; none once the channel has closed.
    std::optional<CommandEvent> receive();
    std::optional<HeldEvent> receive_held();
    void drop_receiver();

    // The child has ended (its waiter saw it): the watcher is told once.
    void mark_ended();
    // `watch` is called when the child ends and when its output is dropped
    // (at once for what already happened), on the thread that marks it,
    // with whether the output is dropped; it must only wake someone.
    using EndWatch = std::move_only_function<void(bool killed)>;
    void watch_end(EndWatch watch);
    bool ended() const;
    // The child was killed: what it wrote and was not yet taken is dropped,
    // senders stop waiting (a stop is requested for their waits for room).
    void discard_output();
    bool discarding() const;
    std::stop_token stop_token() const { return stop_.get_token(); }

private:
    void tell_watcher_locked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::optional<HeldEvent> slot_;
    std::size_t senders_;
    bool receiver_gone_ = false;
    bool ended_ = false;
    bool discarding_ = false;
    EndWatch watcher_;
    std::stop_source stop_;
};

// The receiving end handed to the starter of a child. Move-only; dropping
// it lets the senders go on without waiting for it.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver() {
        if (channel_) channel_->drop_receiver();
    }

    std::optional<CommandEvent> receive() { return channel_ ? channel_->receive() : std::nullopt; }
    std::optional<HeldEvent> receive_held() { return channel_ ? channel_->receive_held() : std::nullopt; }
    // See EventChannel::watch_end.
    void watch_end(EventChannel::EndWatch watch) {
        if (channel_) channel_->watch_end(std::move(watch));
    }
    bool ended() const { return channel_ && channel_->ended(); }
    bool discarding() const { return channel_ && channel_->discarding(); }
    std::stop_token stop_token() const { return channel_ ? channel_->stop_token() : std::stop_token(); }

private:
    std::shared_ptr<EventChannel> channel_;
};

}  // namespace zavik::core::services

#pragma once
// The event channel of one child: room for one waiting event, several
// senders (plain threads that block while the room is taken) and one
// receiver. It closes for the receiver once every sender has gone and the
// last event was taken; a sender whose receiver has gone drops its events.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "core/services/command_event.hpp"

namespace zavik::core::services {

class EventChannel {
public:
    explicit EventChannel(std::size_t senders) : senders_(senders) {}

    // Blocks until the event is taken into the room or the receiver is gone.
    void send(CommandEvent event);
    // The sender's last act.
    void drop_sender();
    // The next event; none once the channel has closed.
    std::optional<CommandEvent> receive();
    void drop_receiver();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::optional<CommandEvent> slot_;
    std::size_t senders_;
    bool receiver_gone_ = false;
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

private:
    std::shared_ptr<EventChannel> channel_;
};

}  // namespace zavik::core::services

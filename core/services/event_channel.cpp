#include "core/services/event_channel.hpp"

namespace zavik::core::services {

void EventChannel::send(CommandEvent event) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return !slot_ || receiver_gone_; });
    if (receiver_gone_) return;
    slot_ = std::move(event);
    ready_.notify_one();
}

void EventChannel::drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    ready_.notify_all();
}

std::optional<CommandEvent> EventChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return slot_ || senders_ == 0; });
    if (!slot_) return std::nullopt;
    std::optional<CommandEvent> event = std::move(slot_);
    slot_.reset();
    room_.notify_all();
    return event;
}

void EventChannel::drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    slot_.reset();
    room_.notify_all();
}

}  // namespace zavik::core::services

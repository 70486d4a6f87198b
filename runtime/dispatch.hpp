#pragma once
// Delivery of loop messages (from any thread) and their execution (on the
// loop thread only).
#include <any>
#include <cstddef>
#include <expected>

#include "runtime/channels.hpp"
#include "runtime/loop_context.hpp"
#include "runtime/loop_message.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::runtime {

// On the loop thread the message has run when this returns; from any other
// thread it is queued. FailedToSendMessage when the loop no longer accepts
// messages; the message is dropped, which closes any reply channel in it.
std::expected<void, RuntimeError> deliver_loop_message(const LoopContext& context, LoopMessage message);

// Delivers the message that `build` makes around a fresh reply sender and
// waits for the answer: the delivery's error when it could not be sent,
// FailedToReceiveMessage when the sender was dropped unanswered.
template <class T, class Build>
std::expected<T, RuntimeError> deliver_and_wait(const LoopContext& context, Build build) {
    auto [sender, receiver] = make_reply_channel<T>();
    auto delivered = deliver_loop_message(context, build(std::move(sender)));
    if (!delivered) {
        return std::unexpected(std::move(delivered.error()));
    }
    auto answer = receiver.recv();
    if (!answer) {
        return std::unexpected(RuntimeError(RuntimeError::FailedToReceiveMessage{}));
    }
    return std::move(*answer);
}

// Always through the loop channel, also on the loop thread.
std::expected<void, RuntimeError> post_loop_message(const LoopContext& context, LoopMessage message);

// Queues the application's own payload on the loop channel from any thread,
// the loop thread included; the loop reports it to the application.
// EventLoopClosed when the channel refuses it (the loop has ended).
std::expected<void, RuntimeError> post_app_payload(const LoopContext& context, std::any payload);

// Loop thread only. Answers the number of windows afterwards.
std::size_t dispatch_loop_message(toolkit::WindowTarget& target, LoopMessage message, const LoopContext& context);

}  // namespace zavik::runtime

/*
 * Reads a message's kind by visiting its variant, and moves payloads into a LoopMessage.
 */
#include "runtime/loop_message.hpp"

namespace zavik::runtime {

std::uint8_t WindowMessage::kind() const {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kind; }, value);
}

LoopMessage::LoopMessage(Value v) : value(std::move(v)) {}

}  // namespace zavik::runtime

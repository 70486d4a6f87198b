/*
 * Keeps each error as an immutable node behind a shared_ptr, linked to its cause, so cause()
 * shares the next node instead of copying text and equality walks two chains in step.
 */
#include "base/boxed_error.hpp"

namespace zavik::base {

BoxedError::BoxedError(std::string message, std::string debug, std::optional<BoxedError> cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(debug), cause ? std::move(cause->node_) : nullptr})) {}

BoxedError::BoxedError(std::string message) : BoxedError(message, message) {}

std::optional<BoxedError> BoxedError::cause() const {
    if (!node_->cause) return std::nullopt;
    return BoxedError(node_->cause);
}

bool BoxedError::operator==(const BoxedError& other) const {
    const Node* a = node_.get();
    const Node* b = other.node_.get();
    while (a && b) {
        // From a shared node onward both chains are the same, so nothing further can differ.
        if (a == b) return true;
        if (a->message != b->message || a->debug != b->debug) return false;
        a = a->cause.get();
        b = b->cause.get();
    }
    // At least one pointer is null here, so this holds only when both chains ended together.
    return a == b;
}

}  // namespace zavik::base

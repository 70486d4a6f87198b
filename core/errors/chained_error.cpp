/*
 * Flattens an error and its chain of causes into plain strings, which with_context() extends at
 * the front and render() joins with ": ".
 */
#include "core/errors/chained_error.hpp"

#include "core/errors/api_error.hpp"
#include "core/errors/core_error.hpp"
#include "core/errors/shell_scope_error.hpp"
#include "runtime/runtime_error.hpp"

namespace zavik::core {

ChainedError::ChainedError(const base::BoxedError& error) : message_(error.message()) {
    // Stops at the first error that names no cause; an error without one leaves the list empty.
    for (auto cause = error.cause(); cause; cause = cause->cause()) {
        causes_.push_back(cause->message());
    }
}

ChainedError ChainedError::with_context(std::string context) const& {
    ChainedError copy = *this;
    return std::move(copy).with_context(std::move(context));
}

ChainedError ChainedError::with_context(std::string context) && {
    // The old message must move into the list before it is overwritten. Adding "a" to message "b"
    // with cause "c" renders as "a: b: c".
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(context);
    return std::move(*this);
}

std::string ChainedError::render() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

// Reads message() alone because some messages already contain their cause's text.
ChainedError api_error_to_chained_error(ApiError error) { return ChainedError(error.message()); }

ChainedError shell_scope_error_to_chained_error(ShellScopeError error) { return ChainedError(error.message()); }

ChainedError core_error_to_chained_error(CoreError error) { return ChainedError(error.message()); }

ChainedError runtime_error_to_chained_error(runtime::RuntimeError error) { return ChainedError(error.message()); }

}  // namespace zavik::core

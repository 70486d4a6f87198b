#pragma once
// The failure value of every module command: an outermost message followed
// by its causes, outermost first. A page reads it rendered as
// "outermost: cause: cause's cause".
#include <string>
#include <utility>
#include <vector>

#include "base/boxed_error.hpp"

namespace zavik::runtime {
class RuntimeError;
}

namespace zavik::core {

class ApiError;
class CoreError;
class ShellScopeError;

class ChainedError {
public:
    // A message alone: no causes.
    explicit ChainedError(std::string message) : message_(std::move(message)) {}
    // An error value wrapped whole: its text is the outermost message and its
    // cause chain becomes the causes.
    explicit ChainedError(const base::BoxedError& error);

    template <base::BoxableError E>
    static ChainedError from_error(const E& error) {
        return ChainedError(base::BoxedError::from(error));
    }

    // The context text becomes the outermost message; the previous one and
    // its causes follow it.
    ChainedError with_context(std::string context) const&;
    ChainedError with_context(std::string context) &&;
    template <base::BoxableError E>
    static ChainedError with_context(const E& error, std::string context) {
        return from_error(error).with_context(std::move(context));
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The text a page receives: the message, then ": " and each cause.
    std::string render() const;

    bool operator==(const ChainedError&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// Message-only conversions: the page sees the error's own text once, without
// its causes.
ChainedError api_error_to_chained_error(ApiError error);
ChainedError shell_scope_error_to_chained_error(ShellScopeError error);
ChainedError core_error_to_chained_error(CoreError error);
ChainedError runtime_error_to_chained_error(runtime::RuntimeError error);

}  // namespace zavik::core

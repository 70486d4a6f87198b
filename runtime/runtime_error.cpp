/*
 * Turns a RuntimeError into text in three forms: the bare variant name, the display message, and a
 * debug form that adds the payload in parentheses. The active alternative decides each of them, by
 * index into a table for the name and through std::visit for the others. JSON failures have their
 * own two formatters because their text may include a position.
 */
#include "runtime/runtime_error.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <type_traits>

namespace zavik::runtime {

namespace {

// Merges the call operators of several lambdas into one overload set for std::visit. It is an
// aggregate, so C++20 deduces F from the braces without a deduction guide.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Must follow the order of RuntimeError::Value, because name() indexes it by the active
// alternative: Json has index 5 and finds "Json". The assertion below compares counts only, so two
// swapped names would still compile.
constexpr std::array<std::string_view, 16> kNames = {
    "CreateWebview",     "CreateWindow",       "InvalidWindowLabel", "FailedToSendMessage",
    "FailedToReceiveMessage", "Json",          "InvalidIcon",        "FailedToGetMonitor",
    "GlobalShortcut",    "Clipboard",          "InvalidHeaderName",  "InvalidHeaderValue",
    "InvalidUri",        "InvalidStatusCode",  "InvalidMethod",      "EventLoopClosed",
};
static_assert(kNames.size() == std::variant_size_v<RuntimeError::Value>);

}  // namespace

std::string json_error_text(const base::DecodeError& error) {
    // Decoding errors carry no position (line 0); syntax errors do.
    if (error.line == 0) return error.message;
    return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

std::string json_error_debug(const base::DecodeError& error) {
    // Prints the position unconditionally, so an error without one shows line: 0 here, while
    // json_error_text leaves it out.
    return fmt::format("Error({}, line: {}, column: {})", base::debug_quote(error.message), error.line, error.column);
}

std::string_view RuntimeError::name() const { return kNames[value_.index()]; }

std::string RuntimeError::message() const {
    using R = RuntimeError;
    // There is no generic fallback, so a new alternative without a text here stops the build.
    return std::visit(
        Overloaded{
            [](const R::CreateWebview& v) { return "failed to create webview: " + v.error.message(); },
            [](const R::CreateWindow&) { return std::string("failed to create window"); },
            [](const R::InvalidWindowLabel&) {
                return std::string(
                    "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
            },
            [](const R::FailedToSendMessage&) { return std::string("failed to send message to the webview"); },
            [](const R::FailedToReceiveMessage&) { return std::string("failed to receive message from webview"); },
            [](const R::Json& v) { return "JSON error: " + json_error_text(v.error); },
            [](const R::InvalidIcon& v) { return "invalid icon: " + v.error.message(); },
            [](const R::FailedToGetMonitor&) { return std::string("failed to get monitor"); },
            [](const R::GlobalShortcut& v) { return v.error.message(); },
            [](const R::Clipboard& v) { return v.error.message(); },
            [](const R::InvalidHeaderName& v) { return "Invalid header name: " + v.error.message(); },
            [](const R::InvalidHeaderValue& v) { return "Invalid header value: " + v.error.message(); },
            [](const R::InvalidUri& v) { return "Invalid uri: " + v.error.message(); },
            [](const R::InvalidStatusCode& v) { return "Invalid status code: " + v.error.message(); },
            [](const R::InvalidMethod& v) { return "Invalid method: " + v.error.message(); },
            [](const R::EventLoopClosed&) { return std::string("the event loop has been closed"); },
        },
        value_);
}

std::string RuntimeError::debug() const {
    using R = RuntimeError;
    // For Json both lambdas match equally well, and the non-template one wins.
    std::optional<std::string> payload = std::visit(
        Overloaded{
            [](const R::Json& v) -> std::optional<std::string> { return json_error_debug(v.error); },
            [](const auto& v) -> std::optional<std::string> {
                using T = std::remove_cvref_t<decltype(v)>;
                // A payload without debug() is accepted only if its struct is empty. A new
                // alternative with other fields fails to compile instead of losing them silently.
                if constexpr (requires { v.error.debug(); }) {
                    return v.error.debug();
                } else {
                    static_assert(std::is_empty_v<T>);
                    return std::nullopt;
                }
            },
        },
        value_);
    std::string out(name());
    if (payload) out += "(" + *payload + ")";
    return out;
}

}  // namespace zavik::runtime

#pragma once
// The one failure type of the window and webview runtime. What reaches a page
// or a log is its message text, so the texts are fixed.
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "base/boxed_error.hpp"
#include "base/decode_error.hpp"
#include "runtime/http_parse_error.hpp"

namespace zavik::runtime {

// The text of a JSON reader or writer failure: its message, and where the
// reader met it when it knows ("expected value at line 1 column 2").
std::string json_error_text(const base::DecodeError& error);
// Error("expected value", line: 1, column: 2)
std::string json_error_debug(const base::DecodeError& error);

class RuntimeError {
public:
    struct CreateWebview {
        base::BoxedError error;  // the webview component's failure
        bool operator==(const CreateWebview&) const = default;
    };
    struct CreateWindow {
        bool operator==(const CreateWindow&) const = default;
    };
    struct InvalidWindowLabel {
        bool operator==(const InvalidWindowLabel&) const = default;
    };
    struct FailedToSendMessage {
        bool operator==(const FailedToSendMessage&) const = default;
    };
    struct FailedToReceiveMessage {
        bool operator==(const FailedToReceiveMessage&) const = default;
    };
    struct Json {
        base::DecodeError error;
        bool operator==(const Json&) const = default;
    };
    struct InvalidIcon {
        base::BoxedError error;  // the window toolkit's icon failure
        bool operator==(const InvalidIcon&) const = default;
    };
    struct FailedToGetMonitor {
        bool operator==(const FailedToGetMonitor&) const = default;
    };
    struct GlobalShortcut {
        base::BoxedError error;  // shown unchanged
        bool operator==(const GlobalShortcut&) const = default;
    };
    struct Clipboard {
        base::BoxedError error;  // a ClipboardError, shown unchanged
        bool operator==(const Clipboard&) const = default;
    };
    struct InvalidHeaderName {
        HeaderNameError error;
        bool operator==(const InvalidHeaderName&) const = default;
    };
    struct InvalidHeaderValue {
        HeaderValueError error;
        bool operator==(const InvalidHeaderValue&) const = default;
    };
    struct InvalidUri {
        UriError error;
        bool operator==(const InvalidUri&) const = default;
    };
    struct InvalidStatusCode {
        StatusCodeError error;
        bool operator==(const InvalidStatusCode&) const = default;
    };
    struct InvalidMethod {
        MethodError error;
        bool operator==(const InvalidMethod&) const = default;
    };
    struct EventLoopClosed {
        bool operator==(const EventLoopClosed&) const = default;
    };

    using Value = std::variant<CreateWebview, CreateWindow, InvalidWindowLabel, FailedToSendMessage,
                               FailedToReceiveMessage, Json, InvalidIcon, FailedToGetMonitor, GlobalShortcut,
                               Clipboard, InvalidHeaderName, InvalidHeaderValue, InvalidUri, InvalidStatusCode,
                               InvalidMethod, EventLoopClosed>;

    template <base::VariantAlternative<Value> T>
    RuntimeError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value_); }

    // The display text, e.g. "failed to receive message from webview".
    std::string message() const;
    // The variant's name, with its payload's debug form in parentheses.
    std::string debug() const;
    // The variant's name alone ("EventLoopClosed").
    std::string_view name() const;

    bool operator==(const RuntimeError&) const = default;

private:
    Value value_;
};

}  // namespace zavik::runtime

/*
 * Fixes the exact wording of RuntimeError in its two forms: message(), the readable text, and
 * debug(), the nested form that names the variant and its payload. The tests walk tables of
 * errors, so a change of wording shows up as a mismatch in the row concerned. Payloads that come
 * from other components are boxed errors which carry both forms themselves.
 */
#include <gtest/gtest.h>

#include "runtime/runtime_error.hpp"

using zavik::base::BoxedError;
using zavik::base::DecodeError;
using zavik::runtime::RuntimeError;
using namespace zavik::runtime;

namespace {

// The first argument is the readable text and the second the debug form. They differ in these
// constants, so a variant that used the wrong one would be caught.
const BoxedError kComponent("WebView2 is not installed", "NotInstalled");
const BoxedError kIcon("bad dimensions", "BadIcon { width: 3, height: 3, bytes: 9 }");
const BoxedError kShortcut("Couldn't recognize \"Ctrl+\" as a valid HotKey Code", "UnrecognizedHotKeyCode(\"Ctrl+\")");
const BoxedError kClipboard("ClipboardError: the clipboard is busy", "ClipboardError(\"the clipboard is busy\")");

}  // namespace

TEST(RuntimeError, EveryVariantHasItsTextAndDebugForm) {
    struct Case {
        RuntimeError error;
        const char* message;
        const char* debug;
    } cases[] = {
        {RuntimeError::CreateWebview{kComponent}, "failed to create webview: WebView2 is not installed",
         "CreateWebview(NotInstalled)"},
        {RuntimeError::CreateWindow{}, "failed to create window", "CreateWindow"},
        {RuntimeError::InvalidWindowLabel{},
         "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.", "InvalidWindowLabel"},
        {RuntimeError::FailedToSendMessage{}, "failed to send message to the webview", "FailedToSendMessage"},
        {RuntimeError::FailedToReceiveMessage{}, "failed to receive message from webview", "FailedToReceiveMessage"},
        {RuntimeError::Json{DecodeError{"missing field `width`"}}, "JSON error: missing field `width`",
         "Json(Error(\"missing field `width`\", line: 0, column: 0))"},
        {RuntimeError::Json{DecodeError{"expected value", 1, 2}}, "JSON error: expected value at line 1 column 2",
         "Json(Error(\"expected value\", line: 1, column: 2))"},
        {RuntimeError::InvalidIcon{kIcon}, "invalid icon: bad dimensions",
         "InvalidIcon(BadIcon { width: 3, height: 3, bytes: 9 })"},
        {RuntimeError::FailedToGetMonitor{}, "failed to get monitor", "FailedToGetMonitor"},
        {RuntimeError::GlobalShortcut{kShortcut}, "Couldn't recognize \"Ctrl+\" as a valid HotKey Code",
         "GlobalShortcut(UnrecognizedHotKeyCode(\"Ctrl+\"))"},
        {RuntimeError::Clipboard{kClipboard}, "ClipboardError: the clipboard is busy",
         "Clipboard(ClipboardError(\"the clipboard is busy\"))"},
        {RuntimeError::InvalidHeaderName{}, "Invalid header name: invalid HTTP header name",
         "InvalidHeaderName(HeaderNameError)"},
        {RuntimeError::InvalidHeaderValue{}, "Invalid header value: failed to parse header value",
         "InvalidHeaderValue(HeaderValueError)"},
        {RuntimeError::InvalidUri{UriError{UriErrorKind::SchemeMissing}}, "Invalid uri: scheme missing",
         "InvalidUri(UriError(SchemeMissing))"},
        {RuntimeError::InvalidStatusCode{}, "Invalid status code: invalid status code",
         "InvalidStatusCode(StatusCodeError)"},
        {RuntimeError::InvalidMethod{}, "Invalid method: invalid HTTP method", "InvalidMethod(MethodError)"},
        {RuntimeError::EventLoopClosed{}, "the event loop has been closed", "EventLoopClosed"},
    };
    for (const auto& c : cases) {
        // The debug form is printed on failure to tell which row went wrong.
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(RuntimeError, OnlyTheLabelTextEndsWithAFullStop) {
    // The payload text is "x" so that a full stop at the end can come only from the variant's own
    // wording.
    RuntimeError all[] = {
        RuntimeError::CreateWebview{BoxedError("x")}, RuntimeError::CreateWindow{},
        RuntimeError::InvalidWindowLabel{},           RuntimeError::FailedToSendMessage{},
        RuntimeError::FailedToReceiveMessage{},       RuntimeError::Json{DecodeError{"x"}},
        RuntimeError::InvalidIcon{BoxedError("x")},   RuntimeError::FailedToGetMonitor{},
        RuntimeError::GlobalShortcut{BoxedError("x")}, RuntimeError::Clipboard{BoxedError("x")},
        RuntimeError::InvalidHeaderName{},            RuntimeError::InvalidHeaderValue{},
        RuntimeError::InvalidUri{},                   RuntimeError::InvalidStatusCode{},
        RuntimeError::InvalidMethod{},                RuntimeError::EventLoopClosed{},
    };
    // Breaks the build when a variant is added without extending the list. It compares counts, so
    // the list must hold one of each.
    static_assert(std::size(all) == std::variant_size_v<RuntimeError::Value>);
    for (const auto& e : all) {
        // Compares two booleans, so it checks both directions: the label error must end with a
        // full stop, and the others must not.
        EXPECT_EQ(e.message().ends_with('.'), e.is<RuntimeError::InvalidWindowLabel>()) << e.debug();
    }
}

TEST(RuntimeError, UriErrorsNameTheFailedRule) {
    // The kind alone decides the text after the prefix, so TooLong reads "Invalid uri: uri too
    // long". A new kind needs its row added by hand.
    struct Case {
        UriErrorKind kind;
        const char* text;
    } cases[] = {
        {UriErrorKind::InvalidChar, "invalid uri character"},
        {UriErrorKind::InvalidScheme, "invalid scheme"},
        {UriErrorKind::InvalidAuthority, "invalid authority"},
        {UriErrorKind::InvalidPort, "invalid port"},
        {UriErrorKind::InvalidFormat, "invalid format"},
        {UriErrorKind::SchemeMissing, "scheme missing"},
        {UriErrorKind::AuthorityMissing, "authority missing"},
        {UriErrorKind::PathMissing, "path missing"},
        {UriErrorKind::TooLong, "uri too long"},
        {UriErrorKind::Empty, "empty string"},
        {UriErrorKind::SchemeTooLong, "scheme too long"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuntimeError(RuntimeError::InvalidUri{UriError{c.kind}}).message(),
                  std::string("Invalid uri: ") + c.text);
    }
}

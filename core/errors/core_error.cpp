/*
 * Gives a CoreError its message text, its debug form and its cause, and sorts JSON decode failures
 * into the fitting alternative. The first three each visit the stored variant without changing it.
 * The message visit lists the alternatives one by one, while debug() and cause() end in a generic
 * handler for those not named. name() reads a table by variant index and debug() puts the fields
 * in parentheses after that name, so table and variant must keep the same order.
 * core_error_from_json_error() works in the other direction: it builds a CoreError from a decode
 * error by looking at its text.
 */
#include "core/errors/core_error.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>

namespace zavik::core {

namespace {

// Joins the lambdas given to std::visit into a single overload set, so that the handler is chosen
// by the type of the active alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Looked up with the variant's index, so the order must be that of the alternatives in
// CoreError::Value. Insert, move or remove a name together with its alternative.
constexpr std::array<std::string_view, 31> kNames = {
    "Runtime",
    "CreateWindow",
    "WindowLabelAlreadyExists",
    "WebviewNotFound",
    "FailedToSendMessage",
    "AssetNotFound",
    "Json",
    "UnknownApi",
    "FailedToExecuteApi",
    "Io",
    "Base64Decode",
    "InvalidIcon",
    "HttpClientNotInitialized",
    "ApiNotAllowlisted",
    "InvalidArgs",
    "Setup",
    "ZavikUpdater",
    "PluginInitialization",
    "InvalidUrl",
    "JoinError",
    "PathNotAllowed",
    "NotificationNotAllowed",
    "UrlNotAllowed",
    "SidecarNotAllowed",
    "SidecarNotFound",
    "ProgramNotAllowed",
    "InvalidWindowUrl",
    "GlobPattern",
    "InvalidWindowHandle",
    "Csprng",
    "InvokeKey",
};
// Compares the counts only. A name in the wrong place passes this check and shows up as a wrong
// name() and debug() text.
static_assert(kNames.size() == std::variant_size_v<CoreError::Value>);

std::string dq(std::string_view text) { return base::debug_quote(text); }

// Shared by debug() and cause(), so both show a random source failure in the same form. The
// doubled braces are fmt's escape for literal ones.
std::string random_error_debug(const base::RandomError& error) {
    return fmt::format("RandomError {{ code: {}, message: {} }}", error.code, dq(error.message()));
}

// "None", or "Some(Error("text", line: L, column: C))".
std::string optional_json_error_debug(const std::optional<base::DecodeError>& error) {
    // message() uses this text too, so an UnknownApi without an error reads "unknown API: None".
    if (!error) return "None";
    return "Some(" + runtime::json_error_debug(*error) + ")";
}

}  // namespace

std::string_view CoreError::name() const { return kNames[value_.index()]; }

std::string CoreError::message() const {
    using C = CoreError;
    // Each alternative needs its own handler, so adding one without a text breaks the build. The
    // handlers must all return std::string, which is why literals and the view from url_error_text
    // are converted.
    return std::visit(
        Overloaded{
            [](const C::Runtime& v) { return "runtime error: " + v.error.message(); },
            [](const C::CreateWindow&) { return std::string("failed to create window"); },
            [](const C::WindowLabelAlreadyExists& v) {
                return fmt::format("a window with label `{}` already exists", v.label);
            },
            [](const C::WebviewNotFound&) {
                return std::string("webview not found: invalid label or it was closed");
            },
            [](const C::FailedToSendMessage&) { return std::string("failed to send message to the webview"); },
            [](const C::AssetNotFound& v) { return "asset not found: " + v.path; },
            [](const C::Json& v) { return "JSON error: " + runtime::json_error_text(v.error); },
            [](const C::UnknownApi& v) { return "unknown API: " + optional_json_error_debug(v.error); },
            [](const C::FailedToExecuteApi& v) { return "failed to execute API: " + v.error.message(); },
            [](const C::Io& v) { return v.error.message(); },
            [](const C::Base64Decode& v) { return "Failed to decode base64 string: " + v.error.message(); },
            [](const C::InvalidIcon& v) { return "invalid icon: " + v.error.message(); },
            [](const C::HttpClientNotInitialized&) { return std::string("http client dropped or not initialized"); },
            [](const C::ApiNotAllowlisted& v) { return fmt::format("'{}' not in the allowlist", v.entry); },
            [](const C::InvalidArgs& v) {
                // The argument comes first in the text, the command first in the value.
                return fmt::format("invalid args `{}` for command `{}`: {}", v.argument, v.command,
                                   runtime::json_error_text(v.error));
            },
            [](const C::Setup& v) { return "error encountered during setup hook: " + v.error.message(); },
            [](const C::ZavikUpdater& v) { return "Updater: " + v.error.message(); },
            [](const C::PluginInitialization& v) {
                return fmt::format("failed to initialize plugin `{}`: {}", v.plugin, v.message);
            },
            [](const C::InvalidUrl& v) { return "invalid url: " + std::string(base::url_error_text(v.error)); },
            [](const C::JoinError& v) { return v.error.message(); },
            [](const C::PathNotAllowed& v) { return "path not allowed on the configured scope: " + v.path.string(); },
            [](const C::NotificationNotAllowed&) {
                return std::string("sending notification was not allowed by the user");
            },
            [](const C::UrlNotAllowed& v) { return "url not allowed on the configured scope: " + v.url.str(); },
            [](const C::SidecarNotAllowed& v) {
                return "sidecar not configured under `zavik.conf.json > zavik > bundle > externalBin`: " +
                       v.path.string();
            },
            [](const C::SidecarNotFound& v) {
                return "sidecar configuration found, but unable to create a path to it: " + v.error.message();
            },
            [](const C::ProgramNotAllowed& v) {
                return "program not allowed on the configured shell scope: " + v.path.string();
            },
            [](const C::InvalidWindowUrl& v) { return "invalid window url: " + v.message; },
            [](const C::GlobPattern& v) { return "invalid glob pattern: " + v.error.message(); },
            [](const C::InvalidWindowHandle&) {
                return std::string("the native window handle is of an unexpected kind for the current platform");
            },
            [](const C::Csprng& v) {
                return "unable to generate random bytes from the operating system: " + v.error.message();
            },
            [](const C::InvokeKey&) { return std::string("bad __ZAVIK_INVOKE_KEY__ value received in ipc message"); },
        },
        value_);
}

// The name alone for an alternative without data, otherwise the name with its fields in
// parentheses, as in WindowLabelAlreadyExists("main") for the label main.
std::string CoreError::debug() const {
    using C = CoreError;
    using Fields = std::optional<std::string>;
    // The typed handlers are for payloads whose members are texts, paths or URLs, and for errors
    // that need a format of their own. They are preferred over the generic handler at the end,
    // which would accept any alternative.
    Fields fields = std::visit(
        Overloaded{
            [](const C::WindowLabelAlreadyExists& v) -> Fields { return dq(v.label); },
            [](const C::AssetNotFound& v) -> Fields { return dq(v.path); },
            [](const C::Json& v) -> Fields { return runtime::json_error_debug(v.error); },
            [](const C::UnknownApi& v) -> Fields { return optional_json_error_debug(v.error); },
            [](const C::ApiNotAllowlisted& v) -> Fields { return dq(v.entry); },
            [](const C::InvalidArgs& v) -> Fields {
                // Command before argument, the reverse of message(). For command "open" and
                // argument "path" this starts with "open", "path", while the message starts with
                // invalid args `path` for command `open`.
                return fmt::format("{}, {}, {}", dq(v.command), dq(v.argument), runtime::json_error_debug(v.error));
            },
            [](const C::PluginInitialization& v) -> Fields {
                return fmt::format("{}, {}", dq(v.plugin), dq(v.message));
            },
            [](const C::InvalidUrl& v) -> Fields { return std::string(url_error_name(v.error)); },
            [](const C::PathNotAllowed& v) -> Fields { return dq(v.path.string()); },
            [](const C::UrlNotAllowed& v) -> Fields { return dq(v.url.str()); },
            [](const C::SidecarNotAllowed& v) -> Fields { return dq(v.path.string()); },
            [](const C::ProgramNotAllowed& v) -> Fields { return dq(v.path.string()); },
            [](const C::InvalidWindowUrl& v) -> Fields { return dq(v.message); },
            [](const C::Csprng& v) -> Fields { return random_error_debug(v.error); },
            [](const auto& v) -> Fields {
                using T = std::remove_cvref_t<decltype(v)>;
                // Checked at compile time for each type. Because v has a deduced type, a missing
                // error member makes the condition false instead of being a compile error.
                if constexpr (requires { v.error.debug(); }) {
                    return v.error.debug();
                } else {
                    // Only an alternative without data may end here. One that gains a field
                    // without a matching handler fails the build, so the field can't go missing
                    // from the debug text unnoticed.
                    static_assert(std::is_empty_v<T>);
                    return std::nullopt;
                }
            },
        },
        value_);
    std::string out(name());
    // The parentheses depend on whether there is a result, not on its length, so an empty text
    // inside still prints them.
    if (fields) out += "(" + *fields + ")";
    return out;
}

// Hands out the next error in the chain, or nothing when the chain ends here. ChainedError follows
// this link when it wraps a whole error.
std::optional<base::BoxedError> CoreError::cause() const {
    using C = CoreError;
    using Cause = std::optional<base::BoxedError>;
    // Typed errors are boxed on the way out, while Base64Decode and GlobPattern return theirs
    // directly. Csprng builds the box from its two texts, message first and debug form second. The
    // generic handler ends the chain for the rest, including alternatives that hold an inner
    // error, such as Json, InvalidIcon and Setup; their messages already include that error's
    // text.
    return std::visit(
        Overloaded{
            [](const C::Runtime& v) -> Cause { return base::BoxedError::from(v.error); },
            [](const C::FailedToExecuteApi& v) -> Cause { return base::BoxedError::from(v.error); },
            [](const C::Io& v) -> Cause { return base::BoxedError::from(v.error); },
            [](const C::Base64Decode& v) -> Cause { return v.error; },
            [](const C::ZavikUpdater& v) -> Cause { return base::BoxedError::from(v.error); },
            [](const C::SidecarNotFound& v) -> Cause { return base::BoxedError::from(v.error); },
            [](const C::GlobPattern& v) -> Cause { return v.error; },
            [](const C::Csprng& v) -> Cause { return base::BoxedError(v.error.message(), random_error_debug(v.error)); },
            [](const auto&) -> Cause { return std::nullopt; },
        },
        value_);
}

// Splits decode failures by their text: one that contains "unknown variant" means the requested
// name matched no known operation, and anything else is reported as a JSON error. The choice
// depends on the wording, so a change to the decoder's template must be matched here.
CoreError core_error_from_json_error(base::DecodeError error) {
    // Case-sensitive on purpose: only the reader's own template matches.
    if (runtime::json_error_text(error).find("unknown variant") != std::string::npos) {
        // The text was read in the condition, so the error can be moved now. The optional is
        // filled on this path, and the message therefore shows Some(...) and not None.
        return CoreError::UnknownApi{std::move(error)};
    }
    // Reached also when the words differ only in case, as in "Unknown variant", since the search
    // is exact.
    return CoreError::Json{std::move(error)};
}

}  // namespace zavik::core

/*
 * Turns an ApiError into the views its callers read: the message text, a debug form such as
 * Url(EmptyHost), and the inner error that caused it. Each of these is one std::visit over the
 * stored variant and leaves the value unchanged. message() has a handler for each alternative,
 * while debug() and cause() name the special cases and leave the rest to a generic handler. name()
 * looks the alternative up in a table by variant index, and debug() starts from that name, so the
 * table must keep the variant's order.
 */
#include "core/errors/api_error.hpp"

#include <fmt/format.h>

#include <array>

#include "runtime/runtime_error.hpp"

namespace zavik::core {

namespace {

// Merges several lambdas into one callable for std::visit. The using line puts the call operators
// of all bases into one overload set; without it the call would be ambiguous. C++20 deduces the
// bases from the braces, so no deduction guide is needed.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Entry n must name alternative n of ApiError::Value: index 2 is PathPrefix and index 23 is Http.
// A new alternative needs its name at the same position here.
constexpr std::array<std::string_view, 24> kNames = {
    "Command", "Path",  "PathPrefix", "Dialog", "DialogCancelled", "Network", "HttpMethod", "HttpHeaderValue",
    "HttpHeader", "Utf8", "InvalidHttpForm", "Semver", "Json", "Io", "PathIo", "Ignore", "Zip", "Extract",
    "Notification", "Url", "FailedToDetectPlatform", "Shell", "UnknownProgramName", "Http",
};
// Catches a missing or surplus name only. Two swapped entries would still compile and give wrong
// names.
static_assert(kNames.size() == std::variant_size_v<ApiError::Value>);

std::string dq(std::string_view text) { return base::debug_quote(text); }

}  // namespace

std::string_view url_error_name(base::UrlError error) {
    switch (error) {
        case base::UrlError::EmptyHost: return "EmptyHost";
        case base::UrlError::IdnaError: return "IdnaError";
        case base::UrlError::InvalidPort: return "InvalidPort";
        case base::UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
        case base::UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
        case base::UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case base::UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case base::UrlError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
        case base::UrlError::Overflow: return "Overflow";
    }
    // Reached only by a value outside the cases above. Leaving out a default case lets the
    // compiler warn when a new enumerator has no name.
    return "UrlError";
}

std::string_view ApiError::name() const { return kNames[value_.index()]; }

std::string ApiError::message() const {
    using A = ApiError;
    // There is no generic handler, so an alternative without a text fails to compile. std::visit
    // needs the same return type from each handler, hence the std::string around bare literals.
    return std::visit(
        Overloaded{
            [](const A::Command& v) { return "Command Error: " + v.message; },
            [](const A::Path& v) { return "Path Error: " + v.message; },
            [](const A::PathPrefix& v) { return "Path Error: " + v.error.message(); },
            [](const A::Dialog& v) { return "Dialog Error: " + v.message; },
            [](const A::DialogCancelled&) { return std::string("user cancelled the dialog"); },
            [](const A::Network& v) { return "Network Error: " + v.error.message(); },
            [](const A::HttpMethod& v) { return v.error.message(); },
            [](const A::HttpHeaderValue& v) { return v.error.message(); },
            [](const A::HttpHeader& v) { return v.error.message(); },
            [](const A::Utf8& v) { return v.error.message(); },
            [](const A::InvalidHttpForm&) { return std::string("http form must be an object"); },
            [](const A::Semver& v) { return v.error.message(); },
            [](const A::Json& v) { return runtime::json_error_text(v.error); },
            [](const A::Io& v) { return v.error.message(); },
            [](const A::PathIo& v) { return fmt::format("{}, path {}", v.error.message(), v.path.string()); },
            [](const A::Ignore& v) { return "failed to walkdir: " + v.error.message(); },
            [](const A::Zip& v) { return v.error.message(); },
            [](const A::Extract& v) { return "Failed to extract: " + v.message; },
            [](const A::Notification& v) { return v.error.message(); },
            [](const A::Url& v) { return std::string(base::url_error_text(v.error)); },
            [](const A::FailedToDetectPlatform& v) { return "failed to detect platform: " + v.message; },
            [](const A::Shell& v) { return "shell error: " + v.message; },
            [](const A::UnknownProgramName& v) { return "unknown program name: " + v.name; },
            [](const A::Http& v) { return v.error.message(); },
        },
        value_);
}

std::string ApiError::debug() const {
    using A = ApiError;
    // An empty result means the alternative has no data. Handlers written for a type win over the
    // generic one in overload resolution, so they cover plain texts and special formats and the
    // generic one takes the rest.
    std::optional<std::string> fields = std::visit(
        Overloaded{
            [](const A::Command& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::Path& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::Dialog& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::Extract& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::FailedToDetectPlatform& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::Shell& v) -> std::optional<std::string> { return dq(v.message); },
            [](const A::UnknownProgramName& v) -> std::optional<std::string> { return dq(v.name); },
            [](const A::Json& v) -> std::optional<std::string> { return runtime::json_error_debug(v.error); },
            [](const A::PathIo& v) -> std::optional<std::string> {
                return v.error.debug() + ", " + dq(v.path.string());
            },
            [](const A::Url& v) -> std::optional<std::string> { return std::string(url_error_name(v.error)); },
            [](const auto& v) -> std::optional<std::string> {
                using T = std::remove_cvref_t<decltype(v)>;
                // Decided per type at compile time. PathPrefix takes this branch and ends up as
                // PathPrefix(StripPrefixError(())).
                if constexpr (requires { v.error.debug(); }) {
                    return v.error.debug();
                } else {
                    // Stops the build if a new alternative carries data but has neither an error
                    // with debug() nor a handler above, so data can't silently drop out of the
                    // debug form.
                    static_assert(std::is_empty_v<T>);
                    return std::nullopt;
                }
            },
        },
        value_);
    std::string out(name());
    if (fields) out += "(" + *fields + ")";
    return out;
}

std::optional<base::BoxedError> ApiError::cause() const {
    using A = ApiError;
    // PathPrefix holds a typed error that must be boxed first; Network and Ignore already hold a
    // boxed one.
    return std::visit(
        Overloaded{
            [](const A::PathPrefix& v) -> std::optional<base::BoxedError> { return base::BoxedError::from(v.error); },
            [](const A::Network& v) -> std::optional<base::BoxedError> { return v.error; },
            [](const A::Ignore& v) -> std::optional<base::BoxedError> { return v.error; },
            // These show their inner error's text, so only what that error
            // names as its own cause follows.
            [](const A::Zip& v) { return v.error.cause(); },
            [](const A::Http& v) { return v.error.cause(); },
            // JSON and I/O errors name no cause of their own.
            [](const auto&) -> std::optional<base::BoxedError> { return std::nullopt; },
        },
        value_);
}

}  // namespace zavik::core

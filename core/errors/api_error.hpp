#pragma once
// The failures of the built-in modules. Several variants show their inner
// error's text unchanged; the others wrap it in a fixed text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/boxed_error.hpp"
#include "base/decode_error.hpp"
#include "base/io_error.hpp"
#include "base/url.hpp"
#include "runtime/http_parse_error.hpp"

namespace zavik::core {

// A path that does not begin with the prefix it should be stripped of.
struct StripPrefixError {
    std::string message() const { return "prefix not found"; }
    std::string debug() const { return "StripPrefixError(())"; }
    bool operator==(const StripPrefixError&) const = default;
};

// The debug form of a URL parse failure: its variant's name ("EmptyHost").
std::string_view url_error_name(base::UrlError error);

// Payloads of subsystems that bring their own error types (HTTP client,
// UTF-8 conversion, versions, directory walk, archives, notifications, HTTP)
// are boxed: only their texts and causes matter here.
class ApiError {
public:
    struct Command {
        std::string message;
        bool operator==(const Command&) const = default;
    };
    struct Path {
        std::string message;
        bool operator==(const Path&) const = default;
    };
    struct PathPrefix {
        StripPrefixError error;
        bool operator==(const PathPrefix&) const = default;
    };
    struct Dialog {
        std::string message;
        bool operator==(const Dialog&) const = default;
    };
    struct DialogCancelled {
        bool operator==(const DialogCancelled&) const = default;
    };
    struct Network {
        base::BoxedError error;  // the HTTP client's failure
        bool operator==(const Network&) const = default;
    };
    struct HttpMethod {
        runtime::MethodError error;
        bool operator==(const HttpMethod&) const = default;
    };
    struct HttpHeaderValue {
        runtime::HeaderValueError error;
        bool operator==(const HttpHeaderValue&) const = default;
    };
    struct HttpHeader {
        runtime::HeaderNameError error;
        bool operator==(const HttpHeader&) const = default;
    };
    struct Utf8 {
        base::BoxedError error;
        bool operator==(const Utf8&) const = default;
    };
    struct InvalidHttpForm {
        bool operator==(const InvalidHttpForm&) const = default;
    };
    struct Semver {
        base::BoxedError error;
        bool operator==(const Semver&) const = default;
    };
    struct Json {
        base::DecodeError error;
        bool operator==(const Json&) const = default;
    };
    struct Io {
        base::IoError error;
        bool operator==(const Io&) const = default;
    };
    struct PathIo {
        base::IoError error;
        std::filesystem::path path;
        bool operator==(const PathIo&) const = default;
    };
    struct Ignore {
        base::BoxedError error;  // the directory walk's failure
        bool operator==(const Ignore&) const = default;
    };
    struct Zip {
        base::BoxedError error;  // the archive reader's failure; its cause is the I/O error it holds, if any
        bool operator==(const Zip&) const = default;
    };
    struct Extract {
        std::string message;
        bool operator==(const Extract&) const = default;
    };
    struct Notification {
        base::BoxedError error;
        bool operator==(const Notification&) const = default;
    };
    struct Url {
        base::UrlError error;
        bool operator==(const Url&) const = default;
    };
    struct FailedToDetectPlatform {
        std::string message;
        bool operator==(const FailedToDetectPlatform&) const = default;
    };
    struct Shell {
        std::string message;
        bool operator==(const Shell&) const = default;
    };
    struct UnknownProgramName {
        std::string name;
        bool operator==(const UnknownProgramName&) const = default;
    };
    struct Http {
        base::BoxedError error;
        bool operator==(const Http&) const = default;
    };

    using Value = std::variant<Command, Path, PathPrefix, Dialog, DialogCancelled, Network, HttpMethod,
                               HttpHeaderValue, HttpHeader, Utf8, InvalidHttpForm, Semver, Json, Io, PathIo,
                               Ignore, Zip, Extract, Notification, Url, FailedToDetectPlatform, Shell,
                               UnknownProgramName, Http>;

    template <base::VariantAlternative<Value> T>
    ApiError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value_); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value_); }

    std::string message() const;
    std::string debug() const;
    std::string_view name() const;
    std::optional<base::BoxedError> cause() const;

    bool operator==(const ApiError&) const = default;

private:
    Value value_;
};

}  // namespace zavik::core

#pragma once
// Why a part of an HTTP message did not parse. These values carry nothing
// beyond what their text needs; the URI error says which rule failed.
#include <string>
#include <string_view>

namespace zavik::runtime {

// "invalid HTTP header name"
struct HeaderNameError {
    std::string message() const;
    std::string debug() const;
    bool operator==(const HeaderNameError&) const = default;
};

// "failed to parse header value"
struct HeaderValueError {
    std::string message() const;
    std::string debug() const;
    bool operator==(const HeaderValueError&) const = default;
};

// "invalid status code"
struct StatusCodeError {
    std::string message() const;
    std::string debug() const;
    bool operator==(const StatusCodeError&) const = default;
};

// "invalid HTTP method"
struct MethodError {
    std::string message() const;
    std::string debug() const;
    bool operator==(const MethodError&) const = default;
};

enum class UriErrorKind {
    InvalidChar,       // "invalid uri character"
    InvalidScheme,     // "invalid scheme"
    InvalidAuthority,  // "invalid authority"
    InvalidPort,       // "invalid port"
    InvalidFormat,     // "invalid format"
    SchemeMissing,     // "scheme missing"
    AuthorityMissing,  // "authority missing"
    PathMissing,       // "path missing"
    TooLong,           // "uri too long"
    Empty,             // "empty string"
    SchemeTooLong,     // "scheme too long"
};

struct UriError {
    UriErrorKind kind = UriErrorKind::InvalidFormat;
    std::string message() const;
    // "UriError(InvalidChar)"
    std::string debug() const;
    bool operator==(const UriError&) const = default;
};

}  // namespace zavik::runtime

/*
 * Supplies the message and debug texts of the HTTP parse errors. Four of the types have fixed
 * texts, while UriError looks its own up in a table indexed by its kind.
 */
#include "runtime/http_parse_error.hpp"

#include <array>

namespace zavik::runtime {

namespace {

struct UriKindTexts {
    std::string_view name;
    std::string_view text;
};

// Entries must stand in the order of UriErrorKind, since the enum value is the index: InvalidPort
// is 3 and picks the fourth row.
constexpr std::array<UriKindTexts, 11> kUriKinds = {{
    {"InvalidChar", "invalid uri character"},
    {"InvalidScheme", "invalid scheme"},
    {"InvalidAuthority", "invalid authority"},
    {"InvalidPort", "invalid port"},
    {"InvalidFormat", "invalid format"},
    {"SchemeMissing", "scheme missing"},
    {"AuthorityMissing", "authority missing"},
    {"PathMissing", "path missing"},
    {"TooLong", "uri too long"},
    {"Empty", "empty string"},
    {"SchemeTooLong", "scheme too long"},
}};
// SchemeTooLong is 10, so 11 rows are required. This catches a missing row but not two swapped
// ones, and a kind added after SchemeTooLong needs this line changed too.
static_assert(kUriKinds.size() == static_cast<std::size_t>(UriErrorKind::SchemeTooLong) + 1);

}  // namespace

std::string HeaderNameError::message() const { return "invalid HTTP header name"; }
std::string HeaderNameError::debug() const { return "HeaderNameError"; }

std::string HeaderValueError::message() const { return "failed to parse header value"; }
std::string HeaderValueError::debug() const { return "HeaderValueError"; }

std::string StatusCodeError::message() const { return "invalid status code"; }
std::string StatusCodeError::debug() const { return "StatusCodeError"; }

std::string MethodError::message() const { return "invalid HTTP method"; }
std::string MethodError::debug() const { return "MethodError"; }

std::string UriError::message() const { return std::string(kUriKinds[static_cast<std::size_t>(kind)].text); }
std::string UriError::debug() const {
    return "UriError(" + std::string(kUriKinds[static_cast<std::size_t>(kind)].name) + ")";
}

}  // namespace zavik::runtime

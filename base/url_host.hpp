#pragma once
// The host parser of the URL Standard: domains (through IDNA), IPv4 and IPv6
// addresses, and the opaque hosts of non-special schemes.
#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace zavik::base {

// Parses `input` (still percent-encoded) and returns the host's serialisation:
// an ASCII domain, a dotted IPv4 address, "[...]" for IPv6, or the opaque host.
std::expected<std::string, UrlError> parse_url_host(std::string_view input, bool is_opaque);

}  // namespace zavik::base

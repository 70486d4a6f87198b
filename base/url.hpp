#pragma once
// A URL as the URL Standard (WHATWG) parses and serialises it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavik::base {

// Why a text is not a URL (the URL Standard's validation failures that end parsing).
enum class UrlError {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    Overflow,
};
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
std::string_view url_error_text(UrlError error);

class Url {
public:
    // Parses `input`, absolute or relative to `base`.
    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
    // Parses `input` relative to this URL.
    std::expected<Url, UrlError> join(std::string_view input) const { return parse(input, this); }

    // The serialisation ("href").
    const std::string& str() const { return href_; }

    std::string_view scheme() const;    // lower-case, without ":"
    std::string_view username() const;  // percent-encoded
    std::string_view password() const;  // percent-encoded
    // The serialised host: a domain (ASCII, after IDNA), an IPv4 address, or
    // an IPv6 address in brackets. nullopt for a URL without a host.
    std::optional<std::string_view> host() const;
    // The host without the brackets of an IPv6 address.
    std::optional<std::string_view> host_name() const;
    // The port when it is given and is not the scheme's default.
    std::optional<std::uint16_t> port() const;
    // port(), else the default port of a special scheme.
    std::optional<std::uint16_t> port_or_known_default() const;
    std::string_view path() const;                       // serialised path
    std::optional<std::string_view> query() const;       // without "?"
    std::optional<std::string_view> fragment() const;    // without "#"
    // True for a URL whose path is opaque (about:blank, mailto:x): it cannot
    // serve as a base for relative references.
    bool cannot_be_a_base() const { return opaque_path_; }
    bool is_special() const;

    // The ASCII serialisation of the origin: "https://h:8080"; "null" for an
    // opaque origin.
    std::string origin() const;

    // Whether `target` can be written relative to this URL: this URL can
    // serve as a base and both have the same scheme, host and port.
    bool can_make_relative(const Url& target) const;
    // The relative reference from this URL to `target`, when there is one.
    std::optional<std::string> make_relative(const Url& target) const;

    // The URL with its fragment removed or replaced.
    Url with_fragment(std::optional<std::string_view> fragment) const;

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    std::string href_;
    // Offsets into href_ of each component (see url.cpp).
    std::uint32_t scheme_end_ = 0;     // index of ':'
    std::uint32_t username_end_ = 0;
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;
    std::optional<std::uint16_t> port_;
    std::uint32_t path_start_ = 0;
    std::optional<std::uint32_t> query_start_;     // index of '?'
    std::optional<std::uint32_t> fragment_start_;  // index of '#'
    bool has_host_ = false;
    bool opaque_path_ = false;

    friend struct UrlBuilder;
};

// Percent-decoding of bytes: "%41" -> "A"; a "%" not followed by two hex
// digits stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);
// Percent-encodes every byte outside the unreserved set (ALPHA DIGIT - . _ ~).
std::string percent_encode_component(std::string_view text);

// application/x-www-form-urlencoded (the URL Standard's serializer and parser).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace zavik::base

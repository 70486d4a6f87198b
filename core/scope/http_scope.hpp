#pragma once
// The URLs that the http module may reach: two glob patterns per
// allow-listed URL, built once at start and only read afterwards.
//
// A pattern matches the whole URL text ("*" and "?" also cross "/"), and its
// authority part must match the URL's authority on its own, with no wildcard
// crossing "@": so "https://*.example.com/*" admits no
// "https://evil.test/?.example.com/" and no "https://example.com@evil.test/".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/glob.hpp"
#include "base/url.hpp"

namespace zavik::core {

class HttpAccessScope {
public:
    struct Entry {
        base::GlobPattern whole;
        // The pattern's "scheme://authority" part, "@" read as a separator;
        // absent for patterns without an authority.
        std::optional<base::GlobPattern> authority;
    };

    HttpAccessScope() = default;
    explicit HttpAccessScope(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// For each URL, in order: its text, then its text without one trailing "/".
// A text that is not a valid glob pattern is fatal:
// "scoped URL is not a valid glob pattern: `{}`".
HttpAccessScope http_scope_from_allowlist(const std::vector<base::Url>& urls);

// Whether any pattern matches the URL; an empty scope allows nothing.
bool http_scope_is_allowed(const HttpAccessScope& scope, const base::Url& url);

}  // namespace zavik::core

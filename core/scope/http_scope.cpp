/*
 * Compiles allow-listed URLs into glob entries and tests a requested URL against them. The
 * requested URL is cut by the same helper as the patterns, so both authorities are compared in one
 * form. Entries are alternatives: the first whose whole-text pattern and authority pattern, if it
 * has one, both match admits the URL.
 */
#include "core/scope/http_scope.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zavik::core {
namespace {

// "scheme://authority" of a URL or pattern text, with "@" turned into "/"
// so that no wildcard may cross it; none for texts without "://".
std::optional<std::string> authority_part(std::string_view text) {
    auto start = text.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    auto end = text.find('/', start + 3);
    std::string out(text.substr(0, end));
    for (std::size_t i = start + 3; i < out.size(); ++i) {
        if (out[i] == '@') out[i] = '/';
    }
    return out;
}

HttpAccessScope::Entry compile_entry(const std::string& text) {
    auto whole = base::GlobPattern::compile(text);
    if (!whole) base::fatal(fmt::format("scoped URL is not a valid glob pattern: `{}`", text));
    HttpAccessScope::Entry entry{std::move(*whole), std::nullopt};
    if (auto authority = authority_part(text)) {
        auto compiled = base::GlobPattern::compile(*authority);
        if (!compiled) base::fatal(fmt::format("scoped URL is not a valid glob pattern: `{}`", text));
        entry.authority = std::move(*compiled);
    }
    return entry;
}

}  // namespace

HttpAccessScope http_scope_from_allowlist(const std::vector<base::Url>& urls) {
    std::vector<HttpAccessScope::Entry> entries;
    for (const auto& url : urls) {
        const std::string& text = url.str();
        entries.push_back(compile_entry(text));
        std::string trimmed = text;
        if (trimmed.ends_with('/')) trimmed.pop_back();
        entries.push_back(compile_entry(trimmed));
    }
    return HttpAccessScope(std::move(entries));
}

bool http_scope_is_allowed(const HttpAccessScope& scope, const base::Url& url) {
    const base::GlobMatchOptions whole_options{};
    base::GlobMatchOptions authority_options{};
    // Wildcards must stop at "/" here, which is what turns the "@" replaced in authority_part into
    // a barrier.
    authority_options.require_literal_separator = true;
    const std::string& text = url.str();
    const auto url_authority = authority_part(text);
    for (const auto& entry : scope.entries()) {
        if (!entry.whole.matches(text, whole_options)) continue;
        if (entry.authority && (!url_authority || !entry.authority->matches(*url_authority, authority_options))) {
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace zavik::core

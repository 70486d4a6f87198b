/*
 * Finds the rule that lets a remote page in a given window use the bridge, or builds the text that
 * refuses it. A rule applies only when it names the window label and also matches the page URL by
 * domain and optional scheme. The lookup notes separately whether the window or the domain was
 * named, because the refusal text depends on which half was missing.
 */
#include "core/scope/ipc_scope.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace zavik::core {

// Held through a shared_ptr because a mutex cannot be copied, while copies of IpcScope must share
// it and the list.
struct IpcScope::Rules {
    std::mutex mutex;
    std::vector<RemoteAccessRule> list;
};

namespace {

// The URL's host when it is a domain: none for an IP address or no host.
std::optional<std::string_view> domain_of(const base::Url& url) {
    auto host = url.host();
    if (!host || host->empty()) return std::nullopt;
    if (host->front() == '[') return std::nullopt;  // IPv6
    // A parsed special host whose last label is numeric is an IPv4 address,
    // and the serialiser writes it as dotted digits.
    if (url.is_special() && std::all_of(host->begin(), host->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::nullopt;
    }
    return host;
}

bool domain_matches(const RemoteAccessRule& rule, const base::Url& url) {
    if (rule.scheme && url.scheme() != *rule.scheme) return false;
    auto domain = domain_of(url);
    // The comparison is exact: a rule for "example.com" does not cover "sub.example.com". A URL
    // without a domain, such as one with an IP address, matches no rule.
    return domain && *domain == rule.domain;
}

}  // namespace

IpcScope::IpcScope(std::vector<RemoteAccessRule> rules) : rules_(std::make_shared<Rules>()) {
    rules_->list = std::move(rules);
}

std::expected<RemoteAccessRule, std::string> IpcScope::find_remote_access_rule(std::string_view window_label,
                                                                               const base::Url& page_url) const {
    bool window_named = false;
    bool domain_named = false;
    std::optional<RemoteAccessRule> chosen;
    {
        std::lock_guard lock(rules_->mutex);
        for (const auto& rule : rules_->list) {
            bool window = ipc_scope_has_name(window_label, rule.windows);
            bool domain = domain_matches(rule, page_url);
            // The flags may come from different rules. If one rule pairs "main" with a.test and
            // another pairs "other" with b.test, then "main" at b.test sets both flags but chooses
            // nothing, and the URL is reported because window_named is tested first.
            window_named = window_named || window;
            domain_named = domain_named || domain;
            // The rule is copied while the lock is held, so the result does not depend on the list
            // afterwards.
            if (window && domain && !chosen) chosen = rule;
        }
    }
    if (chosen) return std::move(*chosen);
    if (window_named) return std::unexpected(fmt::format("Scope not defined for URL `{}`.", page_url.str()));
    if (domain_named) return std::unexpected(fmt::format("Scope not defined for window `{}`.", window_label));
    return std::unexpected(
        fmt::format("Scope not defined for window `{}` and URL `{}`.", window_label, page_url.str()));
}

IpcScope ipc_scope_from_settings(const config::AppSettings& settings) {
    return IpcScope(settings.securityPolicy.remoteIpcRules);
}

bool ipc_scope_has_name(std::string_view name, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [name](const std::string& entry) { return entry == name; });
}

}  // namespace zavik::core

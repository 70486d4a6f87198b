/*
 * Looks up which remote access rule applies to a window label and a page URL, and which error text
 * comes back when none does. Rules are built by one helper, and another flattens the outcome into
 * a single string, so a table row can state a hit or a failure in the same way. Further tests
 * cover building the scope from the settings and the plain name search.
 */
#include "core/scope/ipc_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zavik::base::Url;
using namespace zavik::core;

// The parameters run in another order than the initialisers: scheme and api come before plugins,
// so a row without plugins can leave them off. An omitted scheme is an empty optional, not an
// empty string.
RemoteAccessRule rule(std::string domain, std::vector<std::string> windows, std::optional<std::string> scheme = {},
                      bool api = false, std::vector<std::string> plugins = {}) {
    return RemoteAccessRule{std::move(domain), std::move(windows), std::move(plugins), std::move(scheme), api};
}

// A failure returns the error text unchanged, and a hit starts with "rule ". Only the first plugin
// is shown, which is enough to tell two rules for the same domain apart.
std::string lookup(const IpcScope& scope, const std::string& label, const std::string& url) {
    auto found = find_remote_access_rule(scope, label, Url::parse(url).value());
    if (!found) return found.error();
    return "rule " + found->domain + (found->apiAccess ? " api" : "") +
           (found->plugins.empty() ? "" : " plugin " + found->plugins.front());
}

TEST(IpcScope, Lookup) {
    struct Row {
        std::vector<RemoteAccessRule> rules;
        const char* label;
        const char* url;
        const char* expected;
    };
    // The error names what found no match: window and URL when there are no rules, the window
    // alone when a rule has only the domain, the URL alone when a rule has only the window. The
    // port takes no part, so 8080 still matches. The parser lowers the page's host, so a rule
    // spelled "Other.example" does not match it.
    const Row rows[] = {
        // The shipped settings: no rules.
        {{}, "main", "https://other.example/a?b#c",
         "Scope not defined for window `main` and URL `https://other.example/a?b#c`."},
        {{rule("other.example", {"second"})}, "main", "https://other.example/",
         "Scope not defined for window `main`."},
        {{rule("else.example", {"main"})}, "main", "https://other.example/x",
         "Scope not defined for URL `https://other.example/x`."},
        // Window and domain named by two different rules: still no rule.
        {{rule("else.example", {"main"}), rule("other.example", {"second"})}, "main", "https://other.example/",
         "Scope not defined for URL `https://other.example/`."},
        {{rule("other.example", {"second", "main"})}, "main", "https://other.example/", "rule other.example"},
        // The first rule that matches both decides.
        {{rule("other.example", {"main"}, {}, false, {"a"}), rule("other.example", {"main"}, {}, true, {"b"})},
         "main", "https://other.example/", "rule other.example plugin a"},
        {{rule("else.example", {"main"}, {}, true), rule("other.example", {"main"}, {}, true, {"b"})}, "main",
         "https://other.example/", "rule other.example api plugin b"},
        // Schemes: a rule's scheme must equal the page's; none admits any.
        {{rule("other.example", {"main"}, "https")}, "main", "http://other.example/",
         "Scope not defined for URL `http://other.example/`."},
        {{rule("other.example", {"main"}, "https")}, "main", "https://other.example/", "rule other.example"},
        {{rule("other.example", {"main"})}, "main", "http://other.example:8080/", "rule other.example"},
        // Exact, case-sensitive comparisons; IP hosts are no domains.
        {{rule("Other.example", {"main"})}, "main", "https://OTHER.example/",
         "Scope not defined for URL `https://other.example/`."},
        {{rule("other.example", {"Main"})}, "main", "https://other.example/",
         "Scope not defined for window `main`."},
        {{rule("127.0.0.1", {"main"})}, "main", "http://127.0.0.1/", "Scope not defined for URL `http://127.0.0.1/`."},
        {{rule("[::1]", {"main"})}, "main", "http://[::1]/", "Scope not defined for URL `http://[::1]/`."},
        {{rule("", {"main"})}, "main", "file:///tmp/x", "Scope not defined for URL `file:///tmp/x`."},
    };
    for (const auto& row : rows) {
        IpcScope scope(row.rules);
        EXPECT_EQ(lookup(scope, row.label, row.url), row.expected) << row.url;
    }
}

TEST(IpcScope, FromSettingsKeepsTheRulesInOrder) {
    zavik::config::AppSettings settings;
    // The two rules differ only in api, so the missing " api" in the result shows that the first
    // one still comes first.
    settings.securityPolicy.remoteIpcRules = {rule("a.example", {"main"}, {}, false), rule("a.example", {"main"}, {}, true)};
    IpcScope scope = ipc_scope_from_settings(settings);
    // Emptied before the lookup, so the rule can only be found if the scope holds its own copy.
    settings.securityPolicy.remoteIpcRules.clear();
    EXPECT_EQ(lookup(scope, "main", "https://a.example/"), "rule a.example");
}

// Names must be equal in full: letter case and a trailing space both count. An empty name is no
// special case and is found only when the list holds an empty entry.
TEST(IpcScope, HasName) {
    EXPECT_TRUE(ipc_scope_has_name("fs", {"a", "fs"}));
    EXPECT_FALSE(ipc_scope_has_name("fs", {"FS", "fs "}));
    EXPECT_FALSE(ipc_scope_has_name("", {}));
    EXPECT_TRUE(ipc_scope_has_name("", {""}));
}

}  // namespace

/*
 * Turns lists of allowed URLs into glob patterns and checks which page URLs those patterns let
 * through. The helpers parse plain strings, build a scope and ask it for a verdict, so each test
 * holds only texts and results. The tests go from the patterns themselves to whole-URL matching,
 * then to wildcards near the host, long input and a pattern that ends the process.
 */
#include "core/scope/http_scope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/fatal.hpp"

namespace zavik::core {
namespace {

// Each text must parse as a URL, since the result is dereferenced directly; allowed() has the same
// precondition.
HttpAccessScope scope_of(std::initializer_list<const char*> urls) {
    std::vector<base::Url> parsed;
    for (const char* url : urls) parsed.push_back(*base::Url::parse(url));
    return http_scope_from_allowlist(parsed);
}

bool allowed(const HttpAccessScope& scope, const char* url) {
    return http_scope_is_allowed(scope, *base::Url::parse(url));
}

TEST(HttpScope, TwoPatternsPerUrl) {
    auto scope = scope_of({"https://API.example.com", "https://example.com/a/*"});
    std::vector<std::string> patterns;
    for (const auto& entry : scope.entries()) patterns.push_back(entry.whole.as_str());
    // Parsing lowers the host and gives a bare host its "/". The second pattern of each pair lacks
    // that final "/", so a URL that does not end in one yields the same text twice.
    EXPECT_EQ(patterns, (std::vector<std::string>{"https://api.example.com/", "https://api.example.com",
                                                  "https://example.com/a/*", "https://example.com/a/*"}));
}

TEST(HttpScope, MatchesTheWholeUrlText) {
    struct Case {
        const char* url;
        bool allowed;
    };
    auto exact = scope_of({"https://example.com/v1/"});
    // "/v1" passes through the pattern without the final slash, while "?q" is part of the compared
    // text and so fails.
    for (const Case& c : {Case{"https://example.com/v1/", true}, Case{"https://example.com/v1", true},
                          Case{"https://example.com/v1/x", false}, Case{"https://example.com/v1/?q", false},
                          Case{"http://example.com/v1/", false}, Case{"https://EXAMPLE.com/v1/", true}}) {
        EXPECT_EQ(allowed(exact, c.url), c.allowed) << c.url;
    }
    auto prefix = scope_of({"https://example.com/api/*"});
    // The `*` may match nothing, as for "/api/", but the slash before it is literal, which rules
    // out "/apix".
    for (const Case& c : {Case{"https://example.com/api/", true}, Case{"https://example.com/api/a/b/c", true},
                          Case{"https://example.com/api/x?y=1#f", true}, Case{"https://example.com/apix", false},
                          Case{"https://example.com:8443/api/x", false}}) {
        EXPECT_EQ(allowed(prefix, c.url), c.allowed) << c.url;
    }
    EXPECT_FALSE(allowed(scope_of({}), "https://example.com/"));
}

// A wildcard may cross "/" in the path, but it never lets the URL's
// authority end early, nor reach across a user-info "@".
TEST(HttpScope, WildcardsStayInsideTheAuthority) {
    auto scope = scope_of({"https://*.example.com/*"});
    // The host is evil.test in all of these. In the first, a `*` free to leave the authority would
    // take "evil.test/?" and find ".example.com/" in the query.
    for (const char* url : {"https://evil.test/?.example.com/", "https://evil.test#.example.com/",
                            "https://example.com@evil.test/", "https://evil.test/.example.com/",
                            "https://a.example.com@evil.test/", "https://evil.test/x.example.com/y"}) {
        EXPECT_FALSE(allowed(scope, url)) << url;
    }
    EXPECT_TRUE(allowed(scope, "https://api.example.com/v1/items?x=1"));
    EXPECT_TRUE(allowed(scope, "https://a.b.example.com/"));

    // With the added "/" dropped, the second pattern ends in `*`, which covers ":444/x".
    auto open_end = scope_of({"https://example.com*"});
    EXPECT_TRUE(allowed(open_end, "https://example.com/"));
    EXPECT_TRUE(allowed(open_end, "https://example.com:444/x"));
}

// The authority match once took seconds on a long user info that repeats
// the pattern's literal; its result is what counts here.
TEST(HttpScope, ALongUserInfoIsJudgedLikeAShortOne) {
    auto scope = scope_of({"https://*.s3.*.amazonaws.com/*"});
    // Grows in steps of 5 bytes to 65540, the first multiple of 5 that reaches 65536.
    std::string info;
    while (info.size() < 64 * 1024) info += "a.s3.";
    std::string url = "https://" + info + "@evil.test/x.amazonaws.com/";
    EXPECT_FALSE(allowed(scope, url.c_str()));
    EXPECT_FALSE(allowed(scope, "https://a.s3.a.s3.a@evil.test/x.amazonaws.com/"));
    url = "https://bucket.s3.eu-west-1.amazonaws.com/" + std::string(64 * 1024, 'k');
    EXPECT_TRUE(allowed(scope, url.c_str()));
}

TEST(HttpScopeDeathTest, AnInvalidPatternStopsTheStart) {
    // The scope is built in a child process, so its exit leaves the test program running. The
    // message is matched as a regular expression, hence the escaped stars.
    EXPECT_EXIT(scope_of({"https://example.com/a**b/"}), testing::ExitedWithCode(base::kFatalExitStatus),
                "scoped URL is not a valid glob pattern: `https://example.com/a\\*\\*b/`");
}

}  // namespace
}  // namespace zavik::core

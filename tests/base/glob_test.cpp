#include <gtest/gtest.h>

#include "base/glob.hpp"

using zavik::base::GlobMatchOptions;
using zavik::base::GlobPattern;

namespace {

// The scope's options on a host where "\" is part of a name.
constexpr GlobMatchOptions kScope{.case_sensitive = true, .require_literal_separator = true};

bool match(std::string_view pattern, std::string_view text, GlobMatchOptions options = kScope) {
    auto p = GlobPattern::compile(pattern, options.backslash_is_separator);
    EXPECT_TRUE(p) << pattern;
    return p && p->matches(text, options);
}

}  // namespace

TEST(Glob, MatchesByTheSyntax) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    } cases[] = {
        {"/d/a.txt", "/d/a.txt", true},
        {"/d/a.txt", "/d/a.txtx", false},
        {"/d/?.txt", "/d/a.txt", true},
        {"/d/?.txt", "/d/ab.txt", false},
        {"/d/*", "/d/a.txt", true},
        {"/d/*", "/d", false},
        {"/d/*", "/d/", true},
        {"/d/*", "/d/s/b.txt", false},  // "*" stays within one part
        {"/d/**", "/d/s/t/b.txt", true},
        {"/d/**", "/d", false},
        {"/d/**/b.txt", "/d/b.txt", true},  // "**" matches no part too
        {"/d/**/b.txt", "/d/s/t/b.txt", true},
        {"**", "/anything/at/all", true},
        {"/d/[abc].txt", "/d/b.txt", true},
        {"/d/[abc].txt", "/d/d.txt", false},
        {"/d/[a-c].txt", "/d/c.txt", true},
        {"/d/[!a-c].txt", "/d/c.txt", false},
        {"/d/[!a-c].txt", "/d/x.txt", true},
        {"/d/[]]", "/d/]", true},
        {"/d/[!]]", "/d/x", true},
        {"/d/*.txt", "/d/\xff.txt", false},  // not UTF-8: never matches
        {"/d/\xc3\xa9", "/d/\xc3\xa9", true},
        {"/d/?", "/d/\xc3\xa9", true},  // "?" is one character, not one byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
    }
}

TEST(Glob, FlagsDecideSeparatorsCaseAndLeadingDots) {
    GlobMatchOptions loose{};
    EXPECT_TRUE(match("/d/*", "/d/s/b", loose));
    EXPECT_FALSE(match("/d/*", "/d/s/b", kScope));
    EXPECT_FALSE(match("/d/?", "/d//", kScope));
    EXPECT_FALSE(match("/d/[/]", "/d//", kScope));

    GlobMatchOptions nocase = kScope;
    nocase.case_sensitive = false;
    EXPECT_TRUE(match("/Data/A.TXT", "/data/a.txt", nocase));
    EXPECT_FALSE(match("/Data/A.TXT", "/data/a.txt", kScope));
    EXPECT_TRUE(match("/d/[A-C]", "/d/b", nocase));
    EXPECT_FALSE(match("/d/\xc3\x89", "/d/\xc3\xa9", nocase));  // only ASCII folds

    GlobMatchOptions dots = kScope;
    dots.require_literal_leading_dot = true;
    EXPECT_FALSE(match("/d/*", "/d/.hidden", dots));
    EXPECT_FALSE(match("/d/**", "/d/s/.git/x", dots));
    EXPECT_FALSE(match("/d/?x", "/d/.x", dots));
    EXPECT_TRUE(match("/d/.*", "/d/.hidden", dots));
    EXPECT_TRUE(match("/d/*", "/d/.hidden", kScope));
}

TEST(Glob, BackslashIsAnOrdinaryCharacterUnlessItSeparates) {
    EXPECT_FALSE(match("/d\\a", "/d/a"));
    EXPECT_TRUE(match("/d\\a", "/d\\a"));
    EXPECT_TRUE(match("/d/*", "/d/a\\b"));  // one part on this host

    GlobMatchOptions win = kScope;
    win.backslash_is_separator = true;
    EXPECT_TRUE(match("C:\\Data\\*", "C:/Data/a.txt", win));
    EXPECT_FALSE(match("C:\\Data\\*", "C:\\Data\\s\\b", win));
    EXPECT_TRUE(match("C:\\Data\\**", "C:\\Data\\s\\b", win));
}

TEST(Glob, EscapedTextMatchesOnlyItself) {
    std::string text = "/f/[x]*?.txt";
    std::string escaped = GlobPattern::escape(text);
    EXPECT_EQ(escaped, "/f/[[]x[]][*][?].txt");
    EXPECT_TRUE(match(escaped, text));
    EXPECT_FALSE(match(escaped, "/f/x.txt"));
    EXPECT_FALSE(match(GlobPattern::escape("/f/[x].txt"), "/f/x.txt"));
    EXPECT_EQ(GlobPattern::escape("a!b-c\\d"), "a!b-c\\d");
}

TEST(Glob, InvalidPatternsGiveTheirTexts) {
    struct Case {
        const char* pattern;
        const char* text;
    } cases[] = {
        {"a***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
        {"/d/a**", "Pattern syntax error near position 3: recursive wildcards must form a single path component"},
        {"/d/**a", "Pattern syntax error near position 5: recursive wildcards must form a single path component"},
        {"/d/[abc", "Pattern syntax error near position 3: invalid range pattern"},
        {"/d/[]", "Pattern syntax error near position 3: invalid range pattern"},
        {"/d/[!]", "Pattern syntax error near position 3: invalid range pattern"},
        {"\xc3\xa9[", "Pattern syntax error near position 1: invalid range pattern"},  // characters, not bytes
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_FALSE(p) << c.pattern;
        EXPECT_EQ(p.error().message(), c.text);
    }
    EXPECT_TRUE(GlobPattern::compile("**/x/**"));
    EXPECT_TRUE(GlobPattern::compile("a/**"));
}

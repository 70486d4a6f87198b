#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/glob.hpp"
#include "glob_reference.hpp"

using zavik::base::GlobMatchOptions;
using zavik::base::GlobPattern;

namespace {

// The scope's options on a host where "\" is part of a name.
constexpr GlobMatchOptions kScope{.case_sensitive = true, .require_literal_separator = true};
// The fs scope's own: ASCII case ignored.
constexpr GlobMatchOptions kNoCase{.case_sensitive = false, .require_literal_separator = true};
constexpr GlobMatchOptions kDots{
    .case_sensitive = true, .require_literal_separator = true, .require_literal_leading_dot = true};
// The HTTP scope's whole-URL match: "*" and "?" cross separators.
constexpr GlobMatchOptions kLoose{};
constexpr GlobMatchOptions kLooseDots{.require_literal_leading_dot = true};
constexpr GlobMatchOptions kWin{
    .case_sensitive = true, .require_literal_separator = true, .backslash_is_separator = true};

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

TEST(Glob, WildcardsAtTheEdgesOfTextsAndParts) {
    struct Case {
        const char* pattern;
        const char* text;
        GlobMatchOptions options;
        bool expected;
    } cases[] = {
        // Empty pattern, empty text.
        {"", "", kScope, true},
        {"", "a", kScope, false},
        {"a", "", kScope, false},
        {"?", "", kScope, false},
        {"*", "", kScope, true},
        {"**", "", kScope, true},
        {"[a]", "", kScope, false},
        // "**" at the start, in the middle, at the end, twice in a row.
        {"**/b", "b", kScope, true},
        {"**/b", "/b", kScope, true},
        {"**/b", "x/y/b", kScope, true},
        {"**/b", "xb", kScope, false},
        {"/a/**/b", "/a/b", kScope, true},
        {"/a/**/b", "/a/x/y/b", kScope, true},
        {"/a/**/b", "/a/xb", kScope, false},
        {"/a/**/b", "/a/x/yb", kScope, false},
        {"/a/**/**/b", "/a/b", kScope, true},
        {"/a/**/*/b", "/a/b", kScope, false},
        {"/a/**/*/b", "/a/x/y/b", kScope, true},
        {"/a/**", "/a/", kScope, true},
        {"/a/**", "/a/x/y", kScope, true},
        {"/a/**", "/a", kScope, false},
        {"/a/**", "/ab", kScope, false},
        {"/a/**/", "/a/x/y", kScope, true},  // the "/" after "**" is part of it
        {"/a/**/*", "/a/", kScope, true},
        {"/a/**/*.c", "/a/x/y.c", kScope, true},
        {"/a/**/*.c", "/a/x/y.c/z", kScope, false},
        // Trailing separators.
        {"/a/*/", "/a/b/", kScope, true},
        {"/a/*/", "/a/b", kScope, false},
        {"/a/b", "/a/b/", kScope, false},
        {"/a/b/", "/a/b", kScope, false},
        {"/a/*", "/a//", kScope, false},
        // Without the literal separator, "*", "?" and classes cross parts.
        {"/a/*", "/a/b/c", kLoose, true},
        {"/a/*b", "/a/x/yb", kLoose, true},
        {"/a/?", "/a//", kLoose, true},
        {"/a[/]b", "/a/b", kLoose, true},
        {"*/*", "x", kLoose, false},
        {"*c", "a/b/c", kLoose, true},
        // Leading dots: "?", "*", "**" and classes pass over none, wherever
        // the part begins.
        {"*", ".x", kDots, false},
        {".*", ".x", kDots, true},
        {"/a/*.c", "/a/.c", kDots, true},  // "*" takes nothing, the "." is literal
        {"/a/?c", "/a/.c", kDots, false},
        {"/a/[.]c", "/a/.c", kDots, false},
        {"/a/[!x]c", "/a/.c", kDots, false},
        {"/a/*", "/a/b.c", kDots, true},
        {"/a/**/x", "/a/.git/x", kDots, false},
        {"/a/**/x", "/a/b.c/d.e/x", kDots, true},
        {"/a/**/.git/x", "/a/b/.git/x", kDots, true},
        {"/a/**", "/a/b/.c", kDots, false},
        {"/a/*", "/a/b/.c", kLooseDots, false},
        {"/a/*", "/a/b/c.d", kLooseDots, true},
        // The last "**" is reached, lost to a leading dot, and reached again
        // after it through the literal ".".
        {"*.a/**", "b.a/.a/c", kLooseDots, true},
        {"*.a/**", "b.a/.a/.c", kLooseDots, false},
        // Literal heads and tails, compared as bytes, under each option.
        {"/Data/**/*.TXT", "/data/x/y.txt", kNoCase, true},
        {"/Data/**/*.TXT", "/data/x/y.txt", kScope, false},
        {"/d\\**\\*.c", "/d/x\\y.c", kWin, true},
        {"/d\\**\\*.C", "/d\\x/y.c", kWin, false},
        {"**/*.txt", "/a/.txt", kDots, true},
        {"**/*.txt", "/a/..txt", kDots, false},
        {"**/*.txt", "/.a/x.txt", kDots, false},
        {"**/*.txt", "a.txt/", kScope, false},
        {"/d/**/b", "/d/x/.b", kDots, false},
        {"/d/**/\xc3\xa9", "/d/x/\xc3\xa9", kScope, true},
        {"/d/*\xc3\xa9", "/d/\xc3\xa9", kScope, true},
        {"/d/*", "/d/a\\b", kWin, false},
        // Classes: ranges, negation, "]" and "-" as members.
        {"[a-c]", "b", kScope, true},
        {"[a-c]", "d", kScope, false},
        {"[!a-c]", "d", kScope, true},
        {"[!a-c]", "b", kScope, false},
        {"[xa-c]", "x", kScope, true},
        {"[a-]", "-", kScope, true},
        {"[]-]", "-", kScope, true},
        {"[!]]", "]", kScope, false},
        {"[!/]", "/", kLoose, false},
        // Case folds for ASCII only, and in a range only between letters.
        {"ABC", "abc", kNoCase, true},
        {"*.TXT", "a.txt", kNoCase, true},
        {"[A-C]", "b", kNoCase, true},
        {"[a-c]", "B", kNoCase, true},
        {"[!a-c]", "B", kNoCase, false},
        {"[0-Z]", "A", kNoCase, true},
        {"[0-Z]", "a", kNoCase, false},
        {"\xc3\x89", "\xc3\xa9", kNoCase, false},
        // Characters of several bytes count once.
        {"??", "\xc3\xa9", kScope, false},
        {"*\xc3\xa9", "a\xc3\xa9", kScope, true},
        {"[\xc3\xa0-\xc3\xaf]", "\xc3\xa9", kScope, true},
        {"a?c", "a\xe2\x82\xac" "c", kScope, true},
        {"*", "\xf0\x9f\x98\x80", kScope, true},
        // Texts that are not UTF-8, wherever the fault.
        {"*", "\xff", kLoose, false},
        {"**", "a/\xc3", kLoose, false},
        {"*", "\xed\xa0\x80", kLoose, false},  // an encoded surrogate
        {"", "\xc0\x80", kLoose, false},
        // Either separator, where "\" separates.
        {"a\\b", "a/b", kWin, true},
        {"a/*", "a\\b\\c", kWin, false},
        {"a\\**", "a/b\\c", kWin, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(c.pattern, c.text, c.options), c.expected) << c.pattern << " ~ " << c.text;
    }
}

// Each "false" here took the backtracking matcher from seconds to minutes: it
// tried every way the "*"s could split a part, and every way the "**"s could
// split the path.
TEST(Glob, LongPartsAndPathsAreMatchedInOnePass) {
    const std::string part(255, 'a');
    EXPECT_FALSE(match("/g/*a*a*a*a*b", "/g/" + part + "/", kNoCase));
    EXPECT_FALSE(match("/g/*a*a*a*a*b", "/g/" + part + "/x", kNoCase));
    EXPECT_TRUE(match("/g/*a*a*a*a*b", "/g/" + part + "B", kNoCase));

    const std::string dashes(255, '-');
    const std::string path = "/g/" + dashes + "/" + dashes + "/" + dashes + "/" + dashes;
    EXPECT_FALSE(match("/g/**/*-*-*-*.log", path, kNoCase));
    EXPECT_TRUE(match("/g/**/*-*-*-*.log", path + ".log", kNoCase));
    EXPECT_TRUE(match("/g/**/*-*-*-*.log", path + "/a-b-c-d.LOG", kNoCase));
    EXPECT_FALSE(match("/g/**/*-*-*-*.log", path + "/.a-b-c-d.log", kDots));

    // A URL authority (the HTTP scope's form of it) whose user info repeats
    // the pattern's literal.
    std::string info;
    while (info.size() < 64 * 1024) info += "a.s3.";
    EXPECT_FALSE(match("https://*.s3.*.amazonaws.com", "https://" + info + "/evil.test", kScope));
    EXPECT_TRUE(match("https://*.s3.*.amazonaws.com", "https://" + info + "b.amazonaws.com", kScope));

    // Three "**" over 4096 parts that end in a hidden one.
    std::string deep;
    for (int i = 0; i < 4096; ++i) deep += "/d";
    EXPECT_FALSE(match("/**/d/**/d/**/*.c", deep + "/.h", kDots));
    EXPECT_TRUE(match("/**/d/**/d/**/*.c", deep + "/x.c", kDots));
}

namespace {

// A random pattern of up to four parts ("**" or a few atoms each), and a
// text that is either random or loosely follows the pattern, so that about
// a quarter of the pairs match.
struct RandomCase {
    std::string pattern;
    std::string text;
};

RandomCase random_case(std::mt19937& rng) {
    static const std::vector<std::string> atoms = {"a", "b", "A", ".", "*", "*", "?", "[a-b]", "[!a]", "[.]", "[/]",
                                                   "[A-]", "\\", "-", "]", "[", "\xc3\xa9"};
    static const std::vector<std::string> chars = {"a", "b", "A", "B", ".", "/", "\\", "-", "]", "*", "\xc3\xa9"};
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    RandomCase out;
    const unsigned parts = 1 + rng() % 4;
    for (unsigned i = 0; i < parts; ++i) {
        if (i > 0) out.pattern += rng() % 4 == 0 ? "\\" : "/";
        if (rng() % 4 == 0) {
            out.pattern += "**";
            continue;
        }
        for (unsigned n = rng() % 4; n > 0; --n) out.pattern += pick(atoms);
    }
    if (rng() % 2 == 0) {
        for (unsigned n = rng() % 12; n > 0; --n) out.text += pick(chars);
    } else {
        const std::string& p = out.pattern;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i] == '*') {
                for (unsigned n = rng() % 4; n > 0; --n) out.text += pick(chars);
            } else if (p[i] == '?') {
                out.text += pick(chars);
            } else if (auto close = p.find(']', i + 2); p[i] == '[' && close != std::string::npos) {
                out.text += pick(chars);
                i = close;
            } else {
                out.text += rng() % 8 == 0 ? pick(chars) : std::string(1, p[i]);
            }
        }
    }
    if (rng() % 50 == 0) out.text += "\xff";
    return out;
}


// A pattern of the shapes that are compared as bytes around a few
// wildcards: a literal head and tail (letters, dots, separators, a
// character of two bytes) around "**", "**/*", "*", or a middle that ends
// with "**"; the text follows it with letters in the other case, the other
// separator, and a few characters in the middle.
RandomCase shaped_case(std::mt19937& rng) {
    static const std::vector<std::string> literals = {"a", "b", "A", ".", "-", "/", "\\", "\xc3\xa9"};
    static const std::vector<std::string> middles = {"**", "**/*", "*", "*/**", "?*/**", "**/[a.]*", "[!/]*/**", "*a*"};
    static const std::vector<std::string> chars = {"a", "b", "A", "B", ".", "/", "\\", "-", "\xc3\xa9"};
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto literal = [&] {
        std::string out;
        for (unsigned n = rng() % 4; n > 0; --n) out += pick(literals);
        return out;
    };
    std::string head = literal();
    const std::string middle = pick(middles);
    std::string tail = literal();
    // Mostly as "**" must stand: a whole part.
    if (middle.starts_with("**") && !head.empty() && rng() % 8 != 0) head += rng() % 4 == 0 ? "\\" : "/";
    if (middle.ends_with("**") && !tail.empty() && rng() % 8 != 0) tail = (rng() % 4 == 0 ? "\\" : "/") + tail;
    auto vary = [&](const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (rng() % 10) {
                case 0: out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c); break;
                case 1: out += c == '/' ? '\\' : c == '\\' ? '/' : c; break;
                case 2: out += pick(chars); break;
                default: out += c;
            }
        }
        return out;
    };
    RandomCase out;
    out.pattern = head + middle + tail;
    out.text = vary(head);
    for (unsigned n = rng() % 6; n > 0; --n) out.text += pick(chars);
    out.text += vary(tail);
    if (rng() % 50 == 0) out.text += "\xff";
    return out;
}

constexpr GlobMatchOptions options_of(unsigned bits) {
    return {.case_sensitive = (bits & 1) != 0,
            .require_literal_separator = (bits & 2) != 0,
            .require_literal_leading_dot = (bits & 4) != 0,
            .backslash_is_separator = (bits & 8) != 0};
}

// Compares a case with the backtracking matcher under every option; the
// pattern compiled as its callers do: "\\" separating as in the match, or
// never.
struct Comparison {
    int compared = 0;
    int matched = 0;

    void check(const RandomCase& c) {
        for (unsigned bits = 0; bits < 16; ++bits) {
            const GlobMatchOptions options = options_of(bits);
            for (bool compile_separating : {false, true}) {
                if (compile_separating && !options.backslash_is_separator) continue;
                auto expected = glob_reference::matches(c.pattern, c.text, options, compile_separating);
                auto pattern = GlobPattern::compile(c.pattern, compile_separating);
                ASSERT_EQ(expected.has_value(), pattern.has_value()) << c.pattern;
                if (!pattern) continue;
                const bool got = pattern->matches(c.text, options);
                ASSERT_EQ(got, *expected) << "pattern " << c.pattern << ", text " << c.text << ", options " << bits
                                          << ", compiled with \\ separating: " << compile_separating;
                ++compared;
                matched += got ? 1 : 0;
            }
        }
    }
};

}  // namespace

// The backtracking matcher's results, on small inputs, under every option.
TEST(Glob, AgreesWithTheBacktrackingMatcher) {
    std::mt19937 rng(20261216);
    Comparison all;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NO_FATAL_FAILURE(all.check(random_case(rng)));
    }
    // The generator is meant to give both answers often.
    EXPECT_GT(all.compared, 200000);
    EXPECT_GT(all.matched, all.compared / 10);
    EXPECT_LT(all.matched, all.compared / 2);
}

TEST(Glob, LiteralHeadsAndTailsAgreeWithTheBacktrackingMatcher) {
    std::mt19937 rng(20270107);
    Comparison all;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NO_FATAL_FAILURE(all.check(shaped_case(rng)));
    }
    EXPECT_GT(all.compared, 200000);
    EXPECT_GT(all.matched, all.compared / 10);
    EXPECT_LT(all.matched, all.compared / 2);
}

// A text fed piece by piece, cut between characters anywhere: after each
// piece the cursor answers as the whole match of the text so far, and once
// it is dead no longer text matches.
TEST(Glob, ACursorAnswersAsTheWholeMatchAfterEveryPiece) {
    std::mt19937 rng(20270108);
    int compared = 0;
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        const RandomCase c = i % 2 == 0 ? random_case(rng) : shaped_case(rng);
        for (unsigned bits = 0; bits < 16; ++bits) {
            const GlobMatchOptions options = options_of(bits);
            auto pattern = GlobPattern::compile(c.pattern, options.backslash_is_separator);
            if (!pattern) continue;
            auto cursor = pattern->cursor(options);
            ASSERT_EQ(cursor.matches(), pattern->matches("", options)) << c.pattern;
            std::size_t at = 0;
            bool was_dead = false;
            while (at < c.text.size()) {
                std::size_t cut = at + 1 + rng() % 4;
                while (cut < c.text.size() && (static_cast<unsigned char>(c.text[cut]) & 0xC0) == 0x80) ++cut;
                cut = std::min(cut, c.text.size());
                cursor.feed(std::string_view(c.text).substr(at, cut - at));
                at = cut;
                const bool expected = pattern->matches(std::string_view(c.text).substr(0, at), options);
                ASSERT_EQ(cursor.matches(), expected) << "pattern " << c.pattern << ", text " << c.text.substr(0, at)
                                                      << ", options " << bits;
                ASSERT_FALSE(was_dead && expected) << "pattern " << c.pattern << ", text " << c.text.substr(0, at);
                was_dead = cursor.dead();
                ++compared;
                matched += expected ? 1 : 0;
            }
            EXPECT_EQ(cursor.fed(), c.text.size());
        }
    }
    EXPECT_GT(compared, 500000);
    EXPECT_GT(matched, compared / 20);
}

/*
 * Checks how version strings are parsed, written back and ordered. The accepting and ordering
 * tests go through one helper that parses a literal and reports a failure, while the refusal test
 * calls the parser directly to look at its error. Ordering is checked in two ways: the comparison
 * operators take build metadata into account, compare_precedence does not.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/semver.hpp"

using zavik::base::Version;

namespace {

// A failed parse is recorded but does not stop the test: the caller gets a default Version, so
// later expectations may fail as well. The error is read only when there is one.
Version v(const char* text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message);
    return parsed.value_or(Version{});
}

}  // namespace

TEST(Semver, ParsesAndWritesBackEveryPart) {
    Version shipped = v("36.70.7");
    EXPECT_EQ(shipped.major, 36u);
    EXPECT_EQ(shipped.minor, 70u);
    EXPECT_EQ(shipped.patch, 7u);
    EXPECT_TRUE(shipped.pre.empty());
    EXPECT_TRUE(shipped.build.empty());

    Version full = v("1.0.0-alpha.1+build.001-x");
    EXPECT_EQ(full.pre, (std::vector<std::string>{"alpha", "1"}));
    // Identifiers split at dots only, so the hyphen stays inside "001-x", and leading zeros are
    // kept.
    EXPECT_EQ(full.build, (std::vector<std::string>{"build", "001-x"}));

    // 18446744073709551615 is 2^64-1 and must parse; the refusal test uses the number one higher.
    for (const char* text : {"0.0.0", "36.70.7", "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+20130313144700",
                             "18446744073709551615.0.0", "1.0.0-rc.1+a.b"}) {
        EXPECT_EQ(v(text).to_string(), text);
    }
}

TEST(Semver, RefusesWhatTheGrammarRefuses) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "V1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                             "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a+b",
                             "1.-2.3", "a.b.c", "18446744073709551616.0.0", "1..3"}) {
        auto parsed = Version::parse(text);
        EXPECT_FALSE(parsed.has_value()) << '"' << text << '"';
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message.empty()) << text;
        }
    }
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
    // Each is lower than the next (the order given by Semantic Versioning,
    // extended by build metadata).
    const char* ascending[] = {
        "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",       "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
        "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0",     "36.70.7-beta.1", "36.70.7",
        "36.71.0",
    };
    // Only neighbours are compared, each pair in both directions, so a new entry must go at its
    // exact place in the order.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(v("1.0.0+abc"), v("1.0.0+abc"));
}

TEST(Semver, PrecedenceIgnoresBuildMetadata) {
    using zavik::base::compare_precedence;
    EXPECT_EQ(compare_precedence(v("1.0.0+1"), v("1.0.0+2")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0")), std::strong_ordering::less);
    // Numeric identifiers compare as numbers, 2 below 10, where text order would put "10" first.
    EXPECT_EQ(compare_precedence(v("1.0.0-2"), v("1.0.0-10")), std::strong_ordering::less);
    EXPECT_EQ(compare_precedence(v("1.0.0-10"), v("1.0.0-a")), std::strong_ordering::less);
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+2"));
}

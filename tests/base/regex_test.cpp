#include <gtest/gtest.h>

#include <string>

#include "base/regex.hpp"

using zavik::base::Regex;

namespace {

bool matches(const Regex& re, std::string_view subject) {
    auto result = re.is_match(subject);
    EXPECT_TRUE(result.has_value()) << subject;
    return result.value_or(false);
}

}  // namespace

TEST(Regex, WordClassIsUnicodeAware) {
    auto re = Regex::compile(R"(^\w+$)");
    ASSERT_TRUE(re.has_value());
    for (const char* word : {"abc_123", "caf\u00e9", "\u0436\u0443\u043a", "\u65e5\u672c\u8a9e", "\u0661\u0662"}) {
        EXPECT_TRUE(matches(*re, word)) << word;
    }
    for (const char* other : {"", "a b", "a-b", "\u2603", "a.b"}) {
        EXPECT_FALSE(matches(*re, other)) << other;
    }
}

TEST(Regex, FullMatchNeedsTheWholeSubject) {
    auto re = Regex::compile(R"(\d+|-v)");
    ASSERT_TRUE(re.has_value());
    EXPECT_TRUE(re->is_match("x12y").value());
    EXPECT_FALSE(re->is_full_match("x12y").value());
    EXPECT_TRUE(re->is_full_match("12").value());
    // Every alternative must cover the whole subject, not just the first.
    EXPECT_TRUE(re->is_full_match("-v").value());
    EXPECT_FALSE(re->is_full_match("-v; rm").value());
}

TEST(Regex, BadPatternIsAnErrorWithItsPosition) {
    auto re = Regex::compile("(abc");
    ASSERT_FALSE(re.has_value());
    EXPECT_FALSE(re.error().message.empty());
    EXPECT_EQ(re.error().offset, 4u);
}

TEST(Regex, InvalidUtf8SubjectDoesNotMatchOrFail) {
    auto re = Regex::compile(R"(^\w+$)");
    ASSERT_TRUE(re.has_value());
    EXPECT_FALSE(matches(*re, "ab\xff" "cd"));
    auto any = Regex::compile("cd");
    EXPECT_TRUE(matches(*any, "ab\xff" "cd"));
}

TEST(Regex, MatchLimitStopsCatastrophicBacktracking) {
    auto re = Regex::compile(R"(^(a+)+$)");
    ASSERT_TRUE(re.has_value());
    re->set_match_limit(10'000);
    std::string subject(40, 'a');
    subject.push_back('!');
    auto result = re->is_match(subject);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
}

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

// The match limit bounds one whole search, not each start position: a
// pattern that scans far from every start of a long subject answers as the
// limit answers instead of working with the square of the subject.
TEST(Regex, OneSearchIsBoundedAcrossItsStartPositions) {
    using zavik::base::WordClass;
    auto catastrophic = Regex::compile(R"(^(a+)+$)");
    ASSERT_TRUE(catastrophic.has_value());
    std::string hopeless(40, 'a');
    hopeless.push_back('!');
    auto limit_answer = catastrophic->is_match(hopeless);
    ASSERT_FALSE(limit_answer.has_value());

    const std::string run = std::string(40000, 'a');
    for (auto words : {WordClass::Engine, WordClass::Unicode}) {
        auto email = Regex::compile(R"(\w+@\w+\.com)", words);
        ASSERT_TRUE(email.has_value());
        auto result = email->is_match(run + "@.com");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), limit_answer.error());
        // Found from the first start, and as a whole argument.
        EXPECT_EQ(email->is_match(run + "@b.com"), true);
        EXPECT_EQ(email->is_full_match(run + "@b.com"), true);
        EXPECT_EQ(email->is_full_match(run + "@.com"), false);
    }

    // Long subjects that take a few steps from each start keep their answers.
    std::string words;
    for (int i = 0; i < 20000; ++i) words += "word ";
    struct Row {
        const char* pattern;
        std::string subject;
        bool found;
    };
    const Row rows[] = {
        {R"(\w+@\w+\.com)", words + "a@b.com", true},
        {R"(\w+@\w+\.com)", words, false},
        {R"(\w+@\w+\.com)", "a@b.co", false},
        {"b", std::string(200000, 'a') + "b", true},
        {"a\\d", std::string(100000, 'a') + "1", true},
        {"cd", std::string(100000, '\xff') + "cd", true},
        {"(a|b)*c", [] { std::string s; for (int i = 0; i < 100000; ++i) s += "ab"; return s + "c"; }(), true},
        {R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", "https://" + std::string(1000000, 'x'), true},
        {R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", "mailto:ab", true},
        {R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", "mailto:a", false},
        {R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", "x https://ab", false},
        {"", "", true},
        {"x*", "", true},
        {"$", "abc", true},
        {"(?<=a)b", "ab", true},
        {"(?<!a)b", "ab", false},
        {"\\Gb", "ab", false},
        {"\\Ga", "ab", true},
        {"(*COMMIT)abc", "xyzabc", true},       // the engine starts at the first "a"
        {"(*NO_START_OPT)(*COMMIT)abc", "xyzabc", false},
        {"a(?C1)b", "xab", true},
        {"(?m)^b", "a\nb", true},
    };
    for (const Row& row : rows) {
        auto re = Regex::compile(row.pattern);
        ASSERT_TRUE(re.has_value()) << row.pattern;
        auto found = re->is_match(row.subject);
        ASSERT_TRUE(found.has_value()) << row.pattern << ": " << found.error().message;
        EXPECT_EQ(*found, row.found) << row.pattern;
    }
}

// The bounded search answers what the engine alone answers, on random
// patterns of repeats, groups, anchors, look-arounds and verbs.
TEST(Regex, BoundedSearchFindsWhatTheEngineFinds) {
    std::mt19937 random(20261216);
    const char* pieces[] = {"a", "b", "\\w", "\\W", ".", "+", "*", "?", "{2}", "(", ")", "(?:", "(?=", "(?!",
                            "(?<=a)", "(?<!b)", "|", "^", "$", "\\G", "\\b", "[ab]", "[^a]", "(*COMMIT)",
                            "(*SKIP)", "(*PRUNE)", "(*THEN)", "(?C1)", "\\1", "++", "*?", "(?>"};
    const char* letters[] = {"a", "b", "c", " ", "-", "\u00e9", "\n"};
    pcre2_match_data* data = pcre2_match_data_create(64, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, Regex::kDefaultMatchLimit);
    int compared = 0;
    for (int n = 0; n < 5000; ++n) {
        std::string pattern;
        for (int k = 1 + static_cast<int>(random() % 10); k > 0; --k) pattern += pieces[random() % std::size(pieces)];
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* plain = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        auto re = Regex::compile(pattern);
        ASSERT_EQ(plain != nullptr, re.has_value()) << pattern;
        if (!plain) {
            EXPECT_EQ(re.error().offset, offset) << pattern;
            continue;
        }
        for (int t = 0; t < 8; ++t) {
            std::string subject;
            for (int k = static_cast<int>(random() % 12); k > 0; --k) subject += letters[random() % std::size(letters)];
            for (std::uint32_t options : {0u, static_cast<std::uint32_t>(PCRE2_ANCHORED | PCRE2_ENDANCHORED)}) {
                const int rc = pcre2_match(plain, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                           options, data, context);
                auto ours = options == 0 ? re->is_match(subject) : re->is_full_match(subject);
                if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
                    EXPECT_FALSE(ours.has_value()) << pattern << " on " << subject;
                } else {
                    ASSERT_TRUE(ours.has_value()) << pattern << " on " << subject;
                    EXPECT_EQ(*ours, rc >= 0) << pattern << " on " << subject << " options " << options;
                    ++compared;
                }
            }
        }
        pcre2_code_free(plain);
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    EXPECT_GT(compared, 10000);
}

// The Unicode word class: letters (and other alphabetic characters), marks,
// decimal digits, connector punctuation and the join controls; no other
// numbers. Every form that names the class follows it; other escapes,
// quotes and comments keep their meaning.
TEST(Regex, UnicodeWordClassEverywhereItIsNamed) {
    using zavik::base::WordClass;
    const std::string mark = "x\u0301";      // x and a combining acute
    const std::string two = "\u00b2";        // superscript two: a number, no digit
    const std::string half = "\u00bd";       // vulgar half
    const std::string tie = "\u203f";        // undertie: connector punctuation
    struct Row {
        const char* pattern;
        std::string subject;
        bool full_match;
    };
    const Row rows[] = {
        {R"(\w+)", "abc_123", true},
        {R"(\w+)", "caf\u00e9\u0436\u65e5\u0661", true},
        {R"(\w+)", mark, true},
        {R"(\w+)", "\u0301", true},
        {R"(\w+)", tie, true},
        {R"(\w+)", "\u2167", true},  // roman numeral eight: alphabetic
        {R"(\w+)", two, false},
        {R"(\w+)", half, false},
        {R"(\w+)", "a-b", false},
        {R"(\W)", two, true},
        {R"(\W)", "\u0301", false},
        {R"(\W)", "-", true},
        {R"(a\b.)", "a" + two, true},
        {R"(a\b.)", "a\u0301", false},
        {R"(a\B.)", "a\u0301", true},
        {R"(a\B.)", "a" + two, false},
        {R"([\w-]+)", "a-" + mark, true},
        {R"([\w-]+)", "a-" + two, false},
        {R"([^\w]+)", two + half + "-", true},
        {R"([^\w])", "\u0301", false},
        {R"([\W])", two, true},
        {R"([\W])", "a", false},
        {R"([^\W])", "\u0301", true},
        {R"([^\W])", two, false},
        {R"([a\W]+)", "a-" + two, true},
        {R"([a\W])", "b", false},
        {R"([^a\W])", "b", true},
        {R"([^a\W])", "a", false},
        {R"([^a\W])", two, false},
        {R"([\W^a])", "a", true},
        {R"([\W^a])", "b", false},
        {R"([]\w]+)", "]a", true},
        {R"([^]\w])", "]", false},
        {R"([[:word:]]+)", mark, true},
        {R"([[:word:]])", two, false},
        {R"([[:^word:]])", two, true},
        {R"([[:alpha:][:^word:]]+)", "a" + two, true},
        {R"([[:<:]]a)", "a", true},
        {R"(.[[:<:]]a)", "ba", false},
        {R"(a[[:>:]].)", "a" + two, true},
        // Not the class: an escaped backslash, a quote, a comment.
        {R"(\\w)", "\\w", true},
        {R"(\\w)", "a", false},
        {R"(\Q\w\E)", "\\w", true},
        {R"([\\w]+)", "\\w", true},
        {R"([\\w])", "a", false},
        {R"(a(?#[\w)b)", "ab", true},
        {"(?x)a # [ \\w\n\\w+", "a" + mark, true},
        {"(?x)a # [ \\w\n\\w+", "a" + two, false},
        {"(?x:a#\\W\n)\\w+", "a" + mark, true},
        {"(?x:a)# \\w+", "a# " + mark, true},
        {R"([\E]\W]+)", "]-", true},  // "]" after a leading \E is still a literal one
        {R"([\E]\W]+)", "]a", false},
        {R"(\d+)", "\u0661\u0662", true},
        {R"(\d)", two, false},
    };
    for (const Row& row : rows) {
        auto re = Regex::compile(row.pattern, WordClass::Unicode);
        ASSERT_TRUE(re.has_value()) << row.pattern << ": " << re.error().message;
        EXPECT_EQ(re->pattern(), row.pattern);
        auto matched = re->is_full_match(row.subject);
        ASSERT_TRUE(matched.has_value()) << row.pattern;
        EXPECT_EQ(*matched, row.full_match) << row.pattern << " on " << row.subject;
    }

    // The engine's own reading stays for patterns compiled without it.
    auto engine = Regex::compile(R"(^\w+$)");
    EXPECT_TRUE(matches(*engine, two));
    EXPECT_FALSE(matches(*engine, mark));

    // What the engine refuses stays refused: a quantified boundary, a range
    // that ends in a class, a POSIX name outside a class.
    for (const char* refused : {R"(a\b*)", R"(\B{2})", R"([a-\W])", R"([\W-a])", R"([:word:])"}) {
        EXPECT_FALSE(Regex::compile(refused)) << refused;
        EXPECT_FALSE(Regex::compile(refused, WordClass::Unicode)) << refused;
    }

    // An error points into the pattern as written.
    auto bad = Regex::compile(R"(\w\w(ab)", WordClass::Unicode);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().offset, 7u);
    auto bad_class = Regex::compile(R"(\w[a-)", WordClass::Unicode);
    ASSERT_FALSE(bad_class.has_value());
    EXPECT_EQ(bad_class.error().offset, 5u);
}

// Random patterns built from the characters that matter to the rewrite:
// the Unicode reading compiles exactly the patterns the engine compiles, and
// on subjects where the two word classes agree it finds the same matches.
TEST(Regex, UnicodeWordClassKeepsTheEnginesSyntax) {
    using zavik::base::WordClass;
    std::mt19937 random(20240611);
    const std::string alphabet = "\\[]()^:#x?wWbBQEc-a*\n{}'\".=<>!|C12, ";
    const char* pieces[] = {"[:word:]", "[:^word:]", "[[:<:]]", "[[:>:]]", "(?x)", "(?#", "(*MARK:", "(?C'",
                            "\\Q", "\\E", "(?-x:", "[^", "[:alpha:]", "\\w", "\\W", "\\b"};
    const char* letters[] = {"a", "_", "1", " ", "-", ":", "[", "]", "^", "\u00e9", "\n", "w", "E", "\\"};
    for (int n = 0; n < 20000; ++n) {
        std::string pattern;
        for (int k = static_cast<int>(random() % 14); k > 0; --k) {
            if (random() % 4 == 0) {
                pattern += pieces[random() % std::size(pieces)];
            } else {
                pattern += alphabet[random() % alphabet.size()];
            }
        }
        auto engine = Regex::compile(pattern);
        auto unicode = Regex::compile(pattern, WordClass::Unicode);
        ASSERT_EQ(engine.has_value(), unicode.has_value()) << pattern;
        if (!engine) {
            EXPECT_LE(unicode.error().offset, pattern.size()) << pattern;
            continue;
        }
        for (int t = 0; t < 4; ++t) {
            std::string subject;
            for (int k = static_cast<int>(random() % 6); k > 0; --k) subject += letters[random() % std::size(letters)];
            ASSERT_EQ(engine->is_match(subject), unicode->is_match(subject)) << pattern << " on " << subject;
            ASSERT_EQ(engine->is_full_match(subject), unicode->is_full_match(subject)) << pattern << " on " << subject;
        }
    }
}

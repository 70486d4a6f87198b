/*
 * Checks the conversion of a content policy between its text and its map of directives, and the
 * helpers that search, extend and list the sources of one directive. Sources come in two forms, a
 * list of strings or one inline string, and many cases run on both because they behave
 * differently. Parsing and printing are tested apart and then together, where a printed map must
 * parse back to an equal one.
 */
#include "config/content_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavik::config {
namespace {

using Sources = std::vector<std::string>;

// Short forms for the two kinds of sources and the two directions of conversion, so that the
// tables below stay readable.
PolicySources list(Sources s) {
    return PolicySources{PolicySources::List{std::move(s)}};
}

PolicySources inline_text(std::string s) {
    return PolicySources{PolicySources::Inline{std::move(s)}};
}

// Wraps the text as a text policy, so policy_from_text has to split it.
PolicyDirectives parse(std::string text) {
    return policy_from_text(ContentPolicy{ContentPolicy::Text{std::move(text)}});
}

// Wraps the map as a directives policy, so policy_to_text has to build the string.
std::string print(PolicyDirectives map) {
    return policy_to_text(ContentPolicy{ContentPolicy::Directives{std::move(map)}});
}

struct ParseCase {
    std::string text;
    PolicyDirectives expected;
};

TEST(ContentPolicy, ParsesEveryPieceAsWritten) {
    // A repeated name keeps only its last sources, and names differing in case are separate
    // entries. The piece after a final ";" is empty and still makes an entry with an empty name,
    // so ";;" gives one such entry from three pieces. Two spaces in a row give an empty source
    // between them.
    const std::vector<ParseCase> cases = {
        {"default-src 'self'; script-src 'self' 'unsafe-inline'",
         {{"default-src", list({"'self'"})}, {"script-src", list({"'self'", "'unsafe-inline'"})}}},
        {"script-src a; script-src b", {{"script-src", list({"b"})}}},
        {"default-src 'self';", {{"default-src", list({"'self'"})}, {"", list({})}}},
        {"img-src  data:", {{"img-src", list({"", "data:"})}}},
        {"upgrade-insecure-requests", {{"upgrade-insecure-requests", list({})}}},
        {"Script-Src 'self'; script-src 'none'",
         {{"Script-Src", list({"'self'"})}, {"script-src", list({"'none'"})}}},
        {"", {{"", list({})}}},
        {";;", {{"", list({})}}},
        {"a b ;c", {{"a", list({"b"})}, {"c", list({})}}},
        // Unicode white space is trimmed at the ends; inside, only U+0020 separates.
        {"\u00A0\u3000 default-src\tx 'self'\u2029\t", {{"default-src\tx", list({"'self'"})}}},
        // A broken sequence at either end is not white space and stays.
        {"\xC2 a \xC2", {{"\xC2", list({"a", "\xC2"})}}},
        {"a \xE3\x80", {{"a", list({"\xE3\x80"})}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
    }
}

TEST(ContentPolicy, DirectivesPolicyIsTakenUnchanged) {
    // Holds what parsing would have changed: an inline source with a double space and an empty
    // name with empty sources.
    PolicyDirectives map = {{"script-src", inline_text("'self'  x")}, {"", list({"", ""})}};
    EXPECT_EQ(policy_from_text(ContentPolicy{ContentPolicy::Directives{map}}), map);
}

TEST(ContentPolicy, PrintsEntriesInMapOrder) {
    // A policy that is already text comes back as written, with the empty piece still in it.
    EXPECT_EQ(policy_to_text(ContentPolicy{ContentPolicy::Text{"a b;;c"}}), "a b;;c");
    EXPECT_EQ(print({}), "");
    // Each entry prints as name, space, sources, so a directive without sources ends in a space.
    EXPECT_EQ(print({{"upgrade-insecure-requests", list({})}}), "upgrade-insecure-requests ");
    EXPECT_EQ(print({{"img-src", list({"", "data:"})}}), "img-src  data:");
    EXPECT_EQ(print({{"script-src", inline_text("'self'  x")}}), "script-src 'self'  x");
    EXPECT_EQ(print({{"script-src", inline_text("")}}), "script-src ");

    const std::string two = print(parse("default-src 'self'; script-src 'self' 'unsafe-inline'"));
    // The map promises no order, so both orders of the two entries are accepted.
    EXPECT_TRUE(two == "default-src 'self'; script-src 'self' 'unsafe-inline'" ||
                two == "script-src 'self' 'unsafe-inline'; default-src 'self'")
        << two;
    const std::string trailing = print(parse("default-src 'self';"));
    // The entry with the empty name prints as a single space. After the "; " separator that makes
    // two spaces at the end; printed first, it makes one before the ";".
    EXPECT_TRUE(trailing == "default-src 'self';  " || trailing == " ; default-src 'self'") << trailing;
}

TEST(ContentPolicy, PrintedMapParsesBackToItself) {
    for (const char* text : {"default-src 'self'; script-src 'self' 'unsafe-inline'", "img-src  data:  ",
                             "a;b c;d  e f", "upgrade-insecure-requests"}) {
        PolicyDirectives map = parse(text);
        // Maps are compared, not strings, since spacing and order may change: "a" prints as "a "
        // and the space is trimmed again when parsed.
        EXPECT_EQ(parse(print(map)), map) << text;
    }
}

TEST(PolicySources, ContainsIsExactForListsAndASubstringTestForInline) {
    struct Case {
        PolicySources sources;
        std::string source;
        bool expected;
    };
    // The inline rows match where the source has a space on at least one side, even when other
    // text touches its other side. A string that is just the source has none and gives false. A
    // list needs an equal element, so an empty list does not contain the empty string but a list
    // holding it does.
    const std::vector<Case> cases = {
        {inline_text("'self'"), "'self'", false},
        {inline_text("'self' 'unsafe-inline'"), "'self'", true},
        {inline_text("'unsafe-inline' 'self'"), "'self'", true},
        {inline_text("x'self' y"), "'self'", true},
        {inline_text("a 'self'x"), "'self'", true},
        {inline_text("'selfish' x"), "'self'", false},
        {list({"'self'"}), "'self'", true},
        {list({"'self' "}), "'self'", false},
        {list({"'sel"}), "'self'", false},
        {list({}), "", false},
        {list({""}), "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy_sources_contains(c.sources, c.source), c.expected) << c.source;
    }
}

TEST(PolicySources, PushAppendsInOrder) {
    // Inline text gets a space and then the source for each push. A list gets new elements, with
    // repeats and empty strings kept.
    PolicySources in = inline_text("'self'");
    policy_sources_push(in, {"'nonce-1'", "'nonce-2'"});
    EXPECT_EQ(in, inline_text("'self' 'nonce-1' 'nonce-2'"));

    PolicySources l = list({"'self'"});
    policy_sources_push(l, {"'self'", "'nonce-2'"});
    EXPECT_EQ(l, list({"'self'", "'self'", "'nonce-2'"}));

    PolicySources empty = inline_text("");
    policy_sources_push_one(empty, "'nonce-1'");
    // The space is added even when the text was empty, so the result starts with one.
    EXPECT_EQ(empty, inline_text(" 'nonce-1'"));
    policy_sources_push_one(l, "");
    EXPECT_EQ(l, list({"'self'", "'self'", "'nonce-2'", ""}));
}

TEST(PolicySources, InlineSplitsAtEverySpace) {
    // Each space ends a piece, so the double space and the one at the end both give empty strings.
    // A tab does not split, and a list comes back as it is, even with a space inside an element.
    EXPECT_EQ(policy_sources_to_list(inline_text("'self'  x ")), (Sources{"'self'", "", "x", ""}));
    EXPECT_EQ(policy_sources_to_list(inline_text("")), (Sources{""}));
    EXPECT_EQ(policy_sources_to_list(inline_text("a\tb")), (Sources{"a\tb"}));
    EXPECT_EQ(policy_sources_to_list(list({"a b", ""})), (Sources{"a b", ""}));
}

// An exemption names what may not be edited. The default blocks nothing, a true flag blocks every
// name tried here, and a list blocks only the names in it, compared with case: "Style-Src" stays
// editable when "style-src" is listed.
TEST(PolicyEditExemption, DecidesPerDirectiveName) {
    const PolicyEditExemption none{};
    const PolicyEditExemption all{PolicyEditExemption::Flag{true}};
    const PolicyEditExemption style{PolicyEditExemption::List{{"style-src"}}};
    EXPECT_TRUE(policy_may_edit_directive(none, "script-src"));
    EXPECT_FALSE(policy_may_edit_directive(all, "script-src"));
    EXPECT_TRUE(policy_may_edit_directive(style, "script-src"));
    EXPECT_FALSE(policy_may_edit_directive(style, "style-src"));
    EXPECT_TRUE(policy_may_edit_directive(style, "Style-Src"));
    EXPECT_TRUE(policy_may_edit_directive(PolicyEditExemption{PolicyEditExemption::List{}}, "style-src"));
}

}  // namespace
}  // namespace zavik::config

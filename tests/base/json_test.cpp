// The script JSON writer must give exactly the JSON library's compact text,
// with U+2028 and U+2029 escaped, and the library's own answer to invalid
// UTF-8: its replacement in the lenient form, its error in the strict one.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.hpp"

namespace {

using zavik::base::Json;

std::string escaped_terminators(std::string text) {
    for (auto [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
        for (std::size_t i = text.find(raw); i != std::string::npos; i = text.find(raw, i)) {
            text.replace(i, 3, escaped);
        }
    }
    return text;
}

// What the library makes of the value, or its error text.
std::string library(const Json& value, Json::error_handler_t handler) {
    try {
        return escaped_terminators(value.dump(-1, ' ', false, handler));
    } catch (const Json::exception& e) {
        return std::string("error: ") + e.what();
    }
}

std::string strict_writer(const Json& value) {
    try {
        return zavik::base::to_script_json_strict(value);
    } catch (const Json::exception& e) {
        return std::string("error: ") + e.what();
    }
}

void expect_library_form(const Json& value, const std::string& label) {
    EXPECT_EQ(zavik::base::to_script_json(value), library(value, Json::error_handler_t::replace)) << label;
    EXPECT_EQ(strict_writer(value), library(value, Json::error_handler_t::strict)) << label;
}

TEST(ScriptJson, MatchesTheLibraryForEveryKindOfValue) {
    const Json cases[] = {
        nullptr, true, false, 0, -1, 42u, std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615u},
        1.0, -0.5, 1e21, 3.141592653589793, 1e-7, std::nan(""), Json::array(), Json::object(),
        "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul \0 end", 9), "\x01\x1f\x7f",
        "héllo wörld ✓ 😀", "line\u2028para\u2029end", "\u2028", "a\xE2\x80", "bad \xff byte", "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 too high", "cut \xF0\x9F\x98",
        Json{{"key \"q\"", {1, 2.5, "x\u2029"}}, {"\n", nullptr}, {"é", Json::object()}},
        Json::array({Json::array({Json::array()}), "\xfe", 7}),
        Json::binary({1, 2, 3}),
    };
    for (const auto& value : cases) {
        expect_library_form(value, library(value, Json::error_handler_t::ignore));
    }
}

TEST(ScriptJson, MatchesTheLibraryOnRandomBytes) {
    std::mt19937 random(20261215);
    // Bytes drawn mostly from the ones that matter: ASCII specials, UTF-8
    // leads and continuations, the line terminators' bytes.
    const unsigned char pool[] = {'a', '"', '\\', '\n', 0x01, 0x7f, 0x80, 0x8f, 0xa8, 0xa9, 0xbf, 0xc2, 0xdf,
                                  0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x80, 0x80};
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 12, '\0');
        for (auto& c : text) c = static_cast<char>(pool[random() % sizeof pool]);
        expect_library_form(Json{{text, text}}, "round " + std::to_string(round));
    }
}

// A value nests as deep as a tree on the disk may (a listing of it, say):
// the writer must not take a stack frame per level.
TEST(ScriptJson, WritesValuesOfAnyDepth) {
    constexpr int kDepth = 100000;
    Json root;
    Json* at = &root;
    for (int i = 0; i < kDepth; ++i) {
        *at = Json::object();
        Json& list = (*at)["k"];
        list = Json::array({nullptr, 1});
        at = &list[0];
    }
    std::string expected;
    for (int i = 0; i < kDepth; ++i) expected += "{\"k\":[";
    expected += "null";
    for (int i = 0; i < kDepth; ++i) expected += ",1]}";
    EXPECT_TRUE(zavik::base::to_script_json(root) == expected);
    EXPECT_TRUE(zavik::base::to_script_json_strict(root) == expected);
}

}  // namespace

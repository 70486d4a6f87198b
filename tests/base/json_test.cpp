// The script JSON writer must give exactly the JSON library's compact text,
// with U+2028 and U+2029 escaped, and the library's own answer to invalid
// UTF-8: its replacement in the lenient form, its error in the strict one.
// A compact byte array is written as the array of numbers it stands for.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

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

// The same bytes held one JSON value each, as the library writes them.
Json plain_array(const std::vector<std::uint8_t>& bytes) {
    Json out = Json::array();
    for (const std::uint8_t b : bytes) out.push_back(b);
    return out;
}

// Every byte value alone and all together, the empty array, numbers of one,
// two and three digits side by side; alone and inside other values, where
// the writer sizes its buffer ahead.
TEST(ScriptJson, CompactByteArraysAreWrittenAsTheirNumbers) {
    std::vector<std::uint8_t> every(256);
    std::iota(every.begin(), every.end(), 0);
    std::vector<std::vector<std::uint8_t>> lists = {{}, every, {9, 10, 99, 100, 255, 0}};
    for (int b = 0; b < 256; ++b) lists.push_back({static_cast<std::uint8_t>(b)});
    for (const auto& bytes : lists) {
        const Json plain = plain_array(bytes);
        const std::string label = plain.dump().substr(0, 40);
        for (const Json& compact : {zavik::base::byte_array(bytes), Json::binary(bytes), Json::binary(bytes, 7)}) {
            EXPECT_EQ(zavik::base::to_script_json(compact), plain.dump()) << label;
            EXPECT_EQ(strict_writer(compact), plain.dump()) << label;
            const Json outer = {{"a", compact}, {"b", Json::array({compact, "\u2028", compact})}};
            const Json outer_plain = {{"a", plain}, {"b", Json::array({plain, "\u2028", plain})}};
            EXPECT_EQ(zavik::base::to_script_json(outer), library(outer_plain, Json::error_handler_t::strict)) << label;
            std::string appended = "f(";
            zavik::base::append_script_json_strict(appended, outer, 1);
            EXPECT_EQ(appended, "f(" + library(outer_plain, Json::error_handler_t::strict)) << label;
        }
    }
}

TEST(JsonBytes, SequencesOfEitherForm) {
    using zavik::base::sequence_element;
    using zavik::base::sequence_size;
    const Json compact = zavik::base::byte_array({0, 7, 255});
    const Json plain = Json::array({0u, 7u, 255u});
    EXPECT_TRUE(compact.is_binary());
    EXPECT_TRUE(zavik::base::byte_array({}).is_array()) << "no bytes: the plain []";
    for (const Json* sequence : {&compact, &plain}) {
        EXPECT_TRUE(zavik::base::is_sequence(*sequence));
        ASSERT_EQ(sequence_size(*sequence), 3u);
        Json scratch;
        for (std::size_t i = 0; i < 3; ++i) {
            const Json& element = sequence_element(*sequence, i, scratch);
            EXPECT_TRUE(element.is_number_unsigned());
            EXPECT_EQ(element, plain[i]);
        }
    }
    for (const Json& other : {Json(nullptr), Json("abc"), Json::object({{"a", 1}}), Json(3)}) {
        EXPECT_FALSE(zavik::base::is_sequence(other));
        EXPECT_EQ(sequence_size(other), 0u);
    }
    const Json expanded = zavik::base::expanded_byte_array(compact);
    EXPECT_TRUE(expanded.is_array());
    EXPECT_EQ(expanded, plain);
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

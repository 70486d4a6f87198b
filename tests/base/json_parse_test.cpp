// Page JSON is read by our own reader for well-formed text and by the JSON
// library otherwise. Both must agree: the same texts accepted, the same tree
// (value kinds and compact byte arrays included) for each, and the library's
// own error for the rest.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/decode_parse.hpp"
#include "base/json.hpp"

namespace {

using zavik::base::Json;

// The value with the kind of every node, so 1, 1u and 1.0 differ.
std::string typed(const Json& v) {
    std::string out = std::string(v.type_name()) + (v.is_number_unsigned() ? "u" : v.is_number_integer() ? "i" : "");
    if (v.is_object()) {
        out += '{';
        for (const auto& [key, member] : v.items()) out += Json(key).dump() + ":" + typed(member) + ",";
        return out + '}';
    }
    if (v.is_array()) {
        out += '[';
        for (const auto& element : v) out += typed(element) + ",";
        return out + ']';
    }
    return out + " " + v.dump();
}

// What the library alone makes of the text.
std::string library(const std::string& text) {
    try {
        return typed(Json::parse(text));
    } catch (const Json::exception& e) {
        return std::string("error ") + e.what();
    }
}

std::string ours(const std::string& text) {
    auto parsed = zavik::base::parse_json(text);
    if (parsed) return typed(*parsed);
    return "error " + parsed.error().message;
}

void expect_agreement(const std::string& text) {
    const std::string expected = library(text);
    const std::string got = ours(text);
    if (expected.starts_with("error ")) {
        // The library's message, with the position the decoder adds.
        EXPECT_TRUE(got.starts_with(expected)) << text << "\n  ours: " << got << "\n  library: " << expected;
    } else {
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(JsonRead, AgreesWithTheLibraryOnATable) {
    const char* cases[] = {
        "0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "-0.0", "1e2", "1E+2", "1e-2", "1e400", "-1e400", "1e-400", "01", "-01", "1.",
        ".5", "+1", "-", "1e", "1e+", "0x10", "  true ", "false", "null", "nul", "truex", "[]", "{}", "[1,]", "[,1]",
        "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1,\"a\":2,\"b\":{\"a\":[1,{\"a\":3,\"a\":4}]}}", "\"\"",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u20ac\\ud83d\\ude00\"", "\"\\u0000\"", "\"\\ud83d\"",
        "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\x41\"", "\"tab\there\"", "\"\x7f\"", "\"h\xc3\xa9\"",
        "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"unterminated", "\xef\xbb\xbf{}",
        "", "   ", "[1] [2]", "[1]  \n", "[\"a\",\n\t{\"b\" : [ true , null ] } ]", "{\"\":\"\"}", "[[[[[]]]]]",
    };
    for (const char* text : cases) expect_agreement(text);
}

// Random trees written with random spacing, then the same texts with a few
// bytes changed, dropped or doubled.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::string value(int depth) {
        switch (pick(depth > 3 ? 5 : 7)) {
            case 0: return pick(2) ? "true" : pick(2) ? "false" : "null";
            case 1: return number();
            case 2:
            case 3: return string();
            case 4: return std::to_string(static_cast<long long>(random_()) - 2147483648LL);
            case 5: {
                std::string out = "[" + space();
                for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," + space() : "") + value(depth + 1) + space();
                return out + "]";
            }
            default: {
                std::string out = "{" + space();
                for (int i = 0, n = pick(4); i < n; ++i) {
                    out += (i ? "," + space() : "") + string() + space() + ":" + space() + value(depth + 1) + space();
                }
                return out + "}";
            }
        }
    }

    std::string mutate(std::string text) {
        const char bytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '-', 'e', '.', 'u', ' ', '\x01', '\xc3',
                              '\xa9', '\xff'};
        for (int i = 0, n = 1 + pick(3); i < n && !text.empty(); ++i) {
            const std::size_t at = pick(static_cast<int>(text.size()));
            switch (pick(3)) {
                case 0: text[at] = bytes[pick(sizeof bytes)]; break;
                case 1: text.erase(at, 1); break;
                default: text.insert(at, 1, text[at]); break;
            }
        }
        return text;
    }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::string space() {
        const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
        return spaces[pick(7)];
    }

    std::string number() {
        const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "-0.5", "1e3", "2.5E-3", "6.02e+23",
                                 "18446744073709551615", "18446744073709551617", "-9223372036854775809", "1e308"};
        return numbers[pick(13)];
    }

    std::string string() {
        const char* pieces[] = {"a", "Z", " ", "é", "€", "😀", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9",
                                "\\ud83d\\ude00", "\\u0000", "\\t", "\u2028", "__proto__"};
        std::string out = "\"";
        for (int i = 0, n = pick(5); i < n; ++i) out += pieces[pick(16)];
        return out + "\"";
    }

    std::mt19937 random_;
};

TEST(JsonRead, AgreesWithTheLibraryOnGeneratedAndMutatedTexts) {
    Generator generate(20261215);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = generate.value(0);
        expect_agreement(text);
        expect_agreement(generate.mutate(text));
    }
}

TEST(JsonRead, RepeatedKnownKeysAndDepthOnTheFastPath) {
    const std::string_view keys[] = {"cmd", "callback"};
    auto repeated = zavik::base::parse_json_unique_keys(R"({"cmd":1,"x":{"cmd":2},"callback":3,"cmd":4})", keys);
    ASSERT_TRUE(repeated);
    EXPECT_EQ((*repeated)[zavik::base::repeat_mark("cmd")], 1);
    // A repeat before a syntax error is the library's syntax error.
    auto broken = zavik::base::parse_json_unique_keys(R"({"cmd":1,"cmd":2,})", keys);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message, "duplicate field `cmd`");
    // Too deep in well-formed text, and too deep before a later syntax error.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(zavik::base::parse_json(deep).error().message, "recursion limit exceeded");
    EXPECT_EQ(zavik::base::parse_json(std::string(129, '[') + "}").error().message, "recursion limit exceeded");
}

// The tree with every key as its bytes (a mark's included) and the kind of
// every value, so that two readers' trees compare exactly; a compact byte
// array shows as bytes[...].
std::string shape(const Json& v) {
    if (v.is_binary()) {
        std::string out = "bytes[";
        for (const std::uint8_t b : v.get_binary()) out += std::to_string(b) + ",";
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        for (auto it = v.begin(); it != v.end(); ++it) out += "<" + it.key() + ">:" + shape(it.value()) + ",";
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (const auto& element : v) out += shape(element) + ",";
        return out + "]";
    }
    return typed(v);
}

// In a call message both readers mark a key that a nested object repeats,
// once, at its second occurrence and with the value it had first; the top
// level marks only its known keys. The marks stay out of maps and of every
// script text.
TEST(JsonRead, RepeatedKeysInNestedObjectsAreMarkedByBothReaders) {
    using zavik::base::repeat_mark;
    const std::string text = R"({"a":1,"a":2,"m":{"p":1,"q":[{"r":1,"r":2,"r":3}],"p":2}})";
    for (auto read : {zavik::base::parse_json_unique_keys, zavik::base::library_parse_json_unique_keys}) {
        auto parsed = read(text, {});
        ASSERT_TRUE(parsed) << parsed.error().message;
        const Json& m = (*parsed)["m"];
        EXPECT_EQ(parsed->size(), 2u) << "no mark at the top level";
        EXPECT_EQ(shape(m), "{<p>:numberu 2,<q>:[{<r>:numberu 3,<" + repeat_mark("r") +
                                ">:numberu 1,},],<" + repeat_mark("p") + ">:numberu 1,}");
        EXPECT_EQ(zavik::base::to_script_json(*parsed), R"({"a":2,"m":{"p":2,"q":[{"r":3}]}})");
        EXPECT_EQ(zavik::base::without_repeat_marks(*parsed).dump(), R"({"a":2,"m":{"p":2,"q":[{"r":3}]}})");
        std::vector<std::string> keys;
        ASSERT_TRUE(zavik::base::decode_map(m, [&](const std::string& key, const Json&) -> zavik::base::Status {
            keys.push_back(key);
            return zavik::base::ok();
        }));
        EXPECT_EQ(keys, (std::vector<std::string>{"p", "q"}));
        // A known key of the message is marked at the top level too.
        static constexpr std::string_view known[] = {"cmd"};
        auto message = read(R"({"cmd":[1],"a":1,"cmd":"y","a":2,"cmd":"z"})", std::span<const std::string_view>(known));
        ASSERT_TRUE(message) << message.error().message;
        EXPECT_EQ(shape(*message), "{<cmd>:string \"z\",<a>:numberu 2,<" + repeat_mark("cmd") +
                                       ">:bytes[1,],}");
    }
    // A plain parse keeps no marks.
    EXPECT_EQ(zavik::base::parse_json(R"({"m":{"p":1,"p":2}})")->dump(), R"({"m":{"p":2}})");
}

// Objects of few and of many keys (the readers index a wide object's keys),
// repeats near and far, in random order: both readers build the same tree,
// marks included, and the plain parse the library's own.
TEST(JsonRead, BothReadersBuildTheSameTreesWithRepeats) {
    std::mt19937 random(20261216);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const unsigned kind = depth > 2 ? pick(3) : pick(5);
        if (kind == 0) return std::to_string(pick(100));
        if (kind == 1) return "\"s" + std::to_string(pick(10)) + "\"";
        if (kind == 2) return "null";
        if (kind == 3) {
            std::string out = "[";
            for (unsigned i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
            return out + "]";
        }
        const unsigned width = pick(2) ? 1 + pick(6) : 20 + pick(60);
        std::string out = "{";
        for (unsigned i = 0, n = pick(2 * width + 1); i < n; ++i) {
            out += (i ? ",\"k" : "\"k") + std::to_string(pick(width)) + "\":" + value(depth + 1);
        }
        return out + "}";
    };
    const std::string_view known[] = {"k0", "k1"};
    for (int round = 0; round < 300; ++round) {
        const std::string text = value(0);
        auto fast = zavik::base::parse_json_unique_keys(text, known);
        auto library = zavik::base::library_parse_json_unique_keys(text, known);
        ASSERT_TRUE(fast && library) << text;
        EXPECT_EQ(shape(*fast), shape(*library)) << text;
        EXPECT_EQ(typed(*zavik::base::parse_json(text)), typed(Json::parse(text))) << text;
        EXPECT_EQ(zavik::base::without_repeat_marks(*fast).dump(), Json::parse(text).dump()) << text;
    }
}

// A NUL outside a string is a stray byte to every reader, wherever it
// stands: the library's text for any other stray byte there, the NUL named
// (the library's lexer alone would take it for the end of the text). Inside
// a string the library's own refusal of a raw control byte stands.
TEST(JsonRead, ANulEndsNothing) {
    using namespace std::string_literals;
    const std::string call = R"({"cmd":"x","callback":1,"error":2})";
    auto read_all = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto read : {zavik::base::parse_json_unique_keys, zavik::base::library_parse_json_unique_keys}) {
            auto parsed = read(text, {});
            out.push_back(parsed ? "<parsed>" : parsed.error().message);
        }
        auto plain = zavik::base::parse_json(text);
        out.push_back(plain ? "<parsed>" : plain.error().message);
        return out;
    };
    EXPECT_EQ(read_all(call + "\0junk"s),
              std::vector<std::string>(3, "[json.exception.parse_error.101] parse error at line 1, column 35: syntax "
                                          "error while parsing value - invalid literal; last read: '2}<U+0000>'; "
                                          "expected end of input"));
    const std::string outside[] = {call + "\0"s, call + " \0 "s, "\0"s + call, "[1,\0]"s, "[1\0]"s, "{\"a\"\0:1}"s,
                                   "{\"a\":1\0}"s, "[tru\0]"s, "[-\0]"s, "[1.\0]"s, "\"a\"\0"s};
    for (const std::string& text : outside) {
        // The same text with a stray letter where the NUL stands.
        std::string stray = text;
        stray[stray.find('\0')] = 'j';
        std::string expected = library(stray);
        ASSERT_TRUE(expected.starts_with("error ")) << stray;
        expected.erase(0, 6);
        const auto at = expected.rfind("j'");
        ASSERT_NE(at, std::string::npos) << expected;
        expected.replace(at, 1, "<U+0000>");
        EXPECT_EQ(read_all(text), std::vector<std::string>(3, expected)) << stray;
        auto located = zavik::base::parse_json(text);
        EXPECT_EQ(located.error().column, text.find('\0') + 1) << stray;
    }
    // Inside a string: the library's own text, on every reader.
    const std::string inside = "[\"a\0b\"]"s;
    std::string refused = library(inside);
    ASSERT_TRUE(refused.starts_with("error ")) << refused;
    EXPECT_EQ(read_all(inside), std::vector<std::string>(3, refused.substr(6)));
    // Escaped, a NUL is a character of the string like any other.
    EXPECT_EQ(zavik::base::parse_json(R"(["a\u0000b"])")->at(0).get<std::string>(), "a\0b"s);
}

// In a call message an array whose elements are all integers 0..255 is held
// as a compact byte array, by both readers alike; any other element (at the
// start, in the middle, at the end) leaves it an ordinary array, the empty
// array too. Written back, every tree gives the text's own array.
TEST(JsonRead, ByteArraysAreCompactInBothReaders) {
    std::string long_bytes = "[";
    for (int i = 0; i < 3000; ++i) long_bytes += (i ? "," : "") + std::to_string(i % 256);
    long_bytes += "]";
    auto with = [&](std::size_t at, const char* element) {
        std::string text = long_bytes;
        std::size_t pos = 1;
        for (std::size_t i = 0; i < at; ++i) pos = text.find(',', pos) + 1;
        const std::size_t end = text.find_first_of(",]", pos);
        return text.replace(pos, end - pos, element);
    };
    std::vector<std::string> compact = {"[0]", "[255]", "[0,1,9,10,99,100,199,200,255]", " [ 7 ,\n8\t,\r9 ] ", "[[1,2],[3]]",
                                        R"({"a":[5],"b":{"c":[0,0]}})", long_bytes};
    std::vector<std::string> plain = {"[]", "[ ]", "[256]", "[-1]", "[-0]", "[1.5]", "[1.0]", "[1e2]", "[1E0]", "[\"x\"]",
                                      "[null]", "[true]", "[1,[2]]", "[1,{}]", "[1,18446744073709551616]", "[1,1e-400]"};
    for (const char* bad : {"256", "-1", "1.5", "\"x\"", "null", "1000", "2.0e0"}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{1500}, std::size_t{2999}}) plain.push_back(with(at, bad));
    }
    // Not JSON: both give the library's text.
    const std::vector<std::string> broken = {"[01]", "[1,]", "[1 2]", "[1,,2]", "[1", "[1,2", "[00,1]", "[2a]", "[1.]",
                                             "[-]", "[1,2]]"};
    auto read_both = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto read : {zavik::base::parse_json_unique_keys, zavik::base::library_parse_json_unique_keys}) {
            auto parsed = read(text, {});
            out.push_back(parsed ? shape(*parsed) : "error " + parsed.error().message);
        }
        return out;
    };
    for (const auto& text : compact) {
        const auto trees = read_both(text);
        EXPECT_EQ(trees[0], trees[1]) << text;
        EXPECT_NE(trees[0].find("bytes["), std::string::npos) << text;
        EXPECT_EQ(zavik::base::to_script_json(*zavik::base::parse_json_unique_keys(text, {})), Json::parse(text).dump())
            << text;
    }
    for (const auto& text : plain) {
        const auto trees = read_both(text);
        EXPECT_EQ(trees[0], trees[1]) << text;
        // Only nested arrays of bytes may be compact.
        const std::string outer = trees[0].substr(0, 6);
        EXPECT_NE(outer, "bytes[") << text;
        EXPECT_EQ(zavik::base::to_script_json(*zavik::base::parse_json_unique_keys(text, {})), Json::parse(text).dump())
            << text;
    }
    EXPECT_EQ(read_both("[1,[2]]")[0], "[numberu 1,bytes[2,],]");
    for (const auto& text : broken) {
        const auto trees = read_both(text);
        EXPECT_EQ(trees[0], trees[1]) << text;
        EXPECT_EQ(trees[0].substr(0, 6), "error ") << text;
        EXPECT_TRUE(("error " + trees[0].substr(6)).starts_with(library(text))) << text;
    }
    // A plain parse keeps every array an ordinary one.
    EXPECT_TRUE(zavik::base::parse_json("[1,2]")->is_array());
}

// Wide objects and long arrays are read whole by both readers: a million
// keys, the last repeating an early one, and a million elements.
TEST(JsonRead, AMillionKeysOrElements) {
    constexpr std::size_t kCount = 1000000;
    std::string keys = "{\"m\":{";
    for (std::size_t i = 0; i < kCount; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    keys += ",\"k7\":\"last\"}}";
    std::string elements = "[";
    for (std::size_t i = 0; i < kCount; ++i) elements += i ? ",1" : "1";
    elements += "]";
    for (auto read : {zavik::base::parse_json_unique_keys, zavik::base::library_parse_json_unique_keys}) {
        auto parsed = read(keys, {});
        ASSERT_TRUE(parsed) << parsed.error().message;
        const Json& m = (*parsed)["m"];
        ASSERT_EQ(m.size(), kCount + 1);
        auto it = m.begin();
        EXPECT_EQ(it.key(), "k0");
        std::advance(it, 7);
        EXPECT_EQ(it.key(), "k7");
        EXPECT_EQ(it.value(), "last");
        std::advance(it, kCount - 8);
        EXPECT_EQ(it.key(), "k999999");
        EXPECT_EQ(it.value(), 999999);
        ++it;
        EXPECT_EQ(it.key(), zavik::base::repeat_mark("k7"));
        EXPECT_EQ(it.value(), 7);
        auto list = read(elements, {});
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->is_binary());
        EXPECT_EQ(zavik::base::sequence_size(*list), kCount);
        // One element that is no byte, at the very end, and the whole array
        // is an ordinary one.
        auto mixed = read(elements.substr(0, elements.size() - 1) + ",256]", {});
        ASSERT_TRUE(mixed);
        ASSERT_TRUE(mixed->is_array());
        EXPECT_EQ(mixed->size(), kCount + 1);
        EXPECT_EQ(mixed->back(), 256);
    }
    // A stray byte after the whole text is found, with its place.
    auto stray = zavik::base::parse_json(keys + "x");
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().column, keys.size() + 1);
}

}  // namespace

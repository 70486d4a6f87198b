#include "core/bridge/invoke_payload.hpp"

#include "base/decode.hpp"
#include "base/json.hpp"
#include "core/endpoints/module_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using zavik::base::Json;
using namespace zavik::core;

TEST(InvokePayload, DecodesTheKnownKeysAndKeepsTheRest) {
    auto payload = decode_invoke_payload(
        " \t\r\n{\"z\":1,\"cmd\":\"readTextFile\",\"callback\":18446744073709551615,\"a\":{\"x\":[1]},"
        "\"__zavikModule\":\"Fs\",\"error\":0,\"__ZAVIK_INVOKE_KEY__\":\"k\",\"z\":2,\"Cmd\":3} \n");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->cmd, "readTextFile");
    EXPECT_EQ(payload->module, "Fs");
    EXPECT_EQ(payload->invoke_key, "k");
    EXPECT_EQ(payload->callback, 18446744073709551615ull);
    EXPECT_EQ(payload->error, 0u);
    // Other keys in the order sent; a repeated one keeps its first place
    // with its last value. Keys match case-sensitively.
    EXPECT_EQ(payload->arguments.dump(), R"({"z":2,"a":{"x":[1]},"Cmd":3})");
}

TEST(InvokePayload, NullOptionalsAreAbsent) {
    auto payload =
        decode_invoke_payload(R"({"cmd":"x","callback":1,"error":2,"__zavikModule":null,"__ZAVIK_INVOKE_KEY__":null})");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->module, std::nullopt);
    EXPECT_EQ(payload->invoke_key, std::nullopt);
    EXPECT_TRUE(payload->arguments.is_object());
    EXPECT_TRUE(payload->arguments.empty());
}

TEST(InvokePayload, Failures) {
    struct Row {
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"[1,2]", "invalid type: sequence, expected struct InvokePayload"},
        {"\"cmd\"", "invalid type: string \"cmd\", expected struct InvokePayload"},
        {"null", "invalid type: null, expected struct InvokePayload"},
        {R"({"callback":1,"error":2})", "missing field `cmd`"},
        {R"({"cmd":"x","error":2})", "missing field `callback`"},
        {R"({"cmd":"x","callback":1})", "missing field `error`"},
        {R"({})", "missing field `cmd`"},
        {R"({"cmd":"x","callback":1,"error":2,"cmd":"y"})", "duplicate field `cmd`"},
        {R"({"cmd":"x","callback":1,"error":2,"error":3})", "duplicate field `error`"},
        {R"({"cmd":"x","callback":1,"error":2,"__ZAVIK_INVOKE_KEY__":null,"__ZAVIK_INVOKE_KEY__":"k"})",
         "duplicate field `__ZAVIK_INVOKE_KEY__`"},
        {R"({"cmd":5,"callback":1,"error":2})", "invalid type: integer `5`, expected a string"},
        {R"({"cmd":"x","callback":-1,"error":2})", "invalid value: integer `-1`, expected u64"},
        {R"({"cmd":"x","callback":1.5,"error":2})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"cmd":"x","callback":"5","error":2})", "invalid type: string \"5\", expected u64"},
        {R"({"cmd":"x","callback":1,"error":2,"__zavikModule":1})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& row : rows) {
        auto payload = decode_invoke_payload(row.text);
        ASSERT_FALSE(payload) << row.text;
        EXPECT_EQ(payload.error().message, row.message) << row.text;
    }
}

// Space, tab, line feed and carriage return may stand around the object;
// any other byte, a byte-order mark included, is a syntax error.
TEST(InvokePayload, OnlyJsonWhiteSpaceSurroundsTheObject) {
    const std::string call = R"({"cmd":"x","callback":1,"error":2})";
    EXPECT_TRUE(decode_invoke_payload(" \t\r\n" + call + " \t\r\n"));
    struct Row {
        std::string text;
        std::size_t column;
    };
    const Row rows[] = {
        {"\xEF\xBB\xBF" + call, 1},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + call, 1},
        {"\xEF\xBB\xBF", 1},
        {call + "\xEF\xBB\xBF", call.size() + 1},
        {" \xEF\xBB\xBF" + call, 2},
        {"\xC2\xA0" + call, 1},
        {"\v" + call, 1},
        {"\f" + call, 1},
    };
    for (const auto& row : rows) {
        auto payload = decode_invoke_payload(row.text);
        ASSERT_FALSE(payload) << row.text;
        EXPECT_EQ(payload.error().line, 1u) << row.text;
        EXPECT_EQ(payload.error().column, row.column) << row.text << ": " << payload.error().message;
        EXPECT_THAT(payload.error().message, ::testing::HasSubstr("parse error")) << row.text;
    }
}

TEST(InvokePayload, SyntaxErrorsCarryTheirPosition) {
    for (const char* text : {"not json", R"({"cmd":"x","callback":1,"error":2} x)", ""}) {
        auto payload = decode_invoke_payload(text);
        ASSERT_FALSE(payload) << text;
        EXPECT_GT(payload.error().line, 0u) << text;
    }
}

TEST(InvokePayload, NestedRepeatsOfKnownKeysAreArguments) {
    auto payload = decode_invoke_payload(R"({"cmd":"x","callback":1,"error":2,"a":{"cmd":1,"cmd":2}})");
    ASSERT_TRUE(payload) << payload.error().message;
    // The nested repeat keeps its last value and a mark for the decoders,
    // which plain JSON (and every script) never shows.
    EXPECT_EQ(zavik::base::without_repeat_marks(payload->arguments).dump(), R"({"a":{"cmd":2}})");
    EXPECT_EQ(zavik::base::to_script_json(payload->arguments), R"({"a":{"cmd":2}})");
    EXPECT_TRUE(payload->arguments["a"].contains(zavik::base::repeat_mark("cmd")));
}

// The whole route from the page's text: a key repeated inside the module's
// message is refused by the module decoder, at any depth.
TEST(InvokePayload, RepeatsInsideTheMessageReachTheModuleDecoder) {
    struct Row {
        const char* module;
        const char* message;
        const char* error;
    };
    const Row rows[] = {
        {"Path", R"({"cmd":"basename","path":"a/b.txt","path":"c/d.txt"})", "duplicate field `path`"},
        {"Fs", R"({"cmd":"readDir","path":"d","options":{"recursive":true,"recursive":false}})", "duplicate field `recursive`"},
        {"Window", R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Physical","data":{"width":1,"height":1,"height":2}}}}})", "duplicate field `height`"},
    };
    for (const auto& row : rows) {
        std::string text = std::string(R"({"cmd":"zavik","callback":1,"error":2,"__zavikModule":")") + row.module +
                           R"(","message":)" + row.message + "}";
        auto payload = decode_invoke_payload(text);
        ASSERT_TRUE(payload) << text << ": " << payload.error().message;
        auto decoded = endpoints::decode_page_module_call(row.module, payload->arguments);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message, row.error) << text;
    }
}

}  // namespace

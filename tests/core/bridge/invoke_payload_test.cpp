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
        "\"__zavikModule\":\"Fs\",\"error\":0,\"__ZAVIK_INVOKE_KEY__\":\"k\",\"z\":2,\"Cmd\":3,\"__ZAVIK_CALL__\":77} \n");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->cmd, "readTextFile");
    EXPECT_EQ(payload->module, "Fs");
    EXPECT_EQ(payload->invoke_key, "k");
    EXPECT_EQ(payload->callback, 18446744073709551615ull);
    EXPECT_EQ(payload->error, 0u);
    EXPECT_EQ(payload->call_number, 77u) << "the bridge's number is no argument";
    // Other keys in the order sent; a repeated one keeps its first place
    // with its last value. Keys match case-sensitively.
    EXPECT_EQ(zavik::base::to_script_json(payload->arguments), R"({"z":2,"a":{"x":[1]},"Cmd":3})");
    // An array of bytes reaches the module's decoder as the compact array
    // that the reader made.
    EXPECT_TRUE(payload->arguments["a"]["x"].is_binary());
}

TEST(InvokePayload, NullOptionalsAreAbsent) {
    auto payload =
        decode_invoke_payload(R"({"cmd":"x","callback":1,"error":2,"__zavikModule":null,"__ZAVIK_INVOKE_KEY__":null})");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->module, std::nullopt);
    EXPECT_EQ(payload->invoke_key, std::nullopt);
    EXPECT_EQ(payload->call_number, std::nullopt);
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
        {R"({"cmd":"x","callback":1,"error":2,"__ZAVIK_CALL__":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"cmd":"x","callback":1,"error":2,"__ZAVIK_CALL__":1,"__ZAVIK_CALL__":2})",
         "duplicate field `__ZAVIK_CALL__`"},
        // In the order sent: a repeat fails where it stands, its value
        // unread, and an entry ahead of it that fails decides.
        {R"({"cmd":5,"callback":1,"error":2,"cmd":"y"})", "invalid type: integer `5`, expected a string"},
        {R"({"cmd":"x","cmd":5,"callback":-1,"error":2})", "duplicate field `cmd`"},
        {R"({"callback":"1","cmd":"x","callback":1,"error":2})", "invalid type: string \"1\", expected u64"},
        {R"({"cmd":"x","callback":1,"callback":"1","error":2,"error":3})", "duplicate field `callback`"},
        {R"({"cmd":"x","error":2,"error":3})", "duplicate field `error`"},  // before the missing callback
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

// The text is read whole: a NUL after the call is a stray byte, as any
// other byte there is, never the end of the text.
TEST(InvokePayload, ANulAfterTheCallIsASyntaxError) {
    using namespace std::string_literals;
    const std::string call = R"({"cmd":"x","callback":1,"error":2})";
    for (const std::string& tail : {"\0"s, "\0junk"s, " \0 "s, "junk"s}) {
        auto payload = decode_invoke_payload(call + tail);
        ASSERT_FALSE(payload) << tail;
        EXPECT_THAT(payload.error().message, ::testing::HasSubstr("syntax error while parsing value - invalid literal"));
        EXPECT_THAT(payload.error().message, ::testing::EndsWith("'; expected end of input"));
        EXPECT_EQ(payload.error().column, call.size() + tail.find_first_not_of(' ') + 1);
    }
}

// A call of a million distinct keys: every one reaches the arguments, in
// the order sent.
TEST(InvokePayload, AMillionArguments) {
    constexpr std::size_t kCount = 1000000;
    std::string text = R"({"cmd":"x","callback":11,"error":13)";
    for (std::size_t i = 0; i < kCount; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += R"(,"k3":"again","cmd":"y"})";
    auto payload = decode_invoke_payload(text);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "duplicate field `cmd`");
    text.resize(text.size() - std::string_view(R"(,"cmd":"y"})").size());
    payload = decode_invoke_payload(text + "}");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->callback, 11u);
    const auto& arguments = payload->arguments.get_ref<const Json::object_t&>();
    ASSERT_EQ(arguments.size(), kCount);
    EXPECT_EQ(arguments.front().first, "k0");
    const auto& fourth = *(arguments.begin() + 3);
    EXPECT_EQ(fourth.first, "k3");
    EXPECT_EQ(fourth.second, "again");
    EXPECT_EQ(arguments.back().first, "k999999");
    EXPECT_EQ(arguments.back().second, 999999);
    const std::string script = zavik::base::to_script_json(zavik::base::without_repeat_marks(payload->arguments));
    EXPECT_TRUE(script.starts_with(R"({"k0":0,"k1":1,"k2":2,"k3":"again","k4":4,)")) << script.substr(0, 64);
    EXPECT_TRUE(script.ends_with(R"(,"k999999":999999})"));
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

constexpr const char* kWindowConfigKeys =
    "one of `label`, `url`, `user-agent`, `userAgent`, `file-drop-enabled`, `fileDropEnabled`, `center`, `x`, `y`, "
    "`width`, `height`, `min-width`, `minWidth`, `min-height`, `minHeight`, `max-width`, `maxWidth`, `max-height`, "
    "`maxHeight`, `resizable`, `maximizable`, `minimizable`, `closable`, `title`, `fullscreen`, `focus`, `transparent`, "
    "`maximized`, `visible`, `decorations`, `always-on-top`, `alwaysOnTop`, `content-protected`, `contentProtected`, "
    "`skip-taskbar`, `skipTaskbar`, `theme`, `title-bar-style`, `titleBarStyle`, `hidden-title`, `hiddenTitle`, "
    "`accept-first-mouse`, `acceptFirstMouse`, `tabbing-identifier`, `tabbingIdentifier`, `additional-browser-args`, "
    "`additionalBrowserArgs`";

// The whole route from the page's text: a key repeated inside the module's
// message is refused by the module decoder, at any depth, in the order of
// reading. Both routes: the module name added after the message (the page
// API's calls, read from a buffered copy), and put ahead of it by the page.
TEST(InvokePayload, RepeatsInsideTheMessageReachTheModuleDecoder) {
    struct Row {
        const char* module;
        const char* message;
        std::string error;
    };
    const Row rows[] = {
        {"Path", R"({"cmd":"basename","path":"a/b.txt","path":"c/d.txt"})", "duplicate field `path`"},
        {"Path", R"({"cmd":"basename","path":5,"path":"a"})", "invalid type: integer `5`, expected a string"},
        {"Fs", R"({"cmd":"readDir","path":"d","options":{"recursive":true,"recursive":false}})", "duplicate field `recursive`"},
        {"Window", R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Physical","data":{"width":1,"height":1,"height":2}}}}})", "duplicate field `height`"},
        {"Window", R"({"cmd":"createWebview","data":{"options":{"Width":1,"label":"a","label":"b"}}})",
         std::string("unknown field `Width`, expected ") + kWindowConfigKeys},
        {"Window", R"({"cmd":"createWebview","data":{"options":{"label":"a","label":"b","Width":1}}})", "duplicate field `label`"},
    };
    for (const auto& row : rows) {
        const std::string head = std::string(R"({"cmd":"zavik","callback":1,"error":2,"__zavikModule":")") + row.module + "\",";
        for (const std::string& text : {head + R"("message":)" + row.message + "}",
                                        head + R"("module":")" + row.module + R"(","message":)" + row.message + "}"}) {
            auto payload = decode_invoke_payload(text);
            ASSERT_TRUE(payload) << text << ": " << payload.error().message;
            auto decoded = endpoints::decode_page_module_call(row.module, payload->arguments);
            ASSERT_FALSE(decoded) << text;
            EXPECT_EQ(decoded.error().message, row.error) << text;
        }
    }
}

}  // namespace

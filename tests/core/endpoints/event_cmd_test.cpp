#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace event = zavik::core::endpoints::event;

TEST(EventCmd, Decodes) {
    auto l = std::get<event::Listen>(decode_as<event::Cmd>(ModuleKind::Event, R"({"cmd":"listen","event":"zavik://resize","windowLabel":null,"handler":7})"));
    EXPECT_EQ(l.event, "zavik://resize");
    EXPECT_FALSE(l.windowLabel);
    EXPECT_EQ(l.handler, 7u);
    // Array and object forms are the same call.
    EXPECT_EQ(decode_as<event::Cmd>(ModuleKind::Event, R"(["emit","e",null,{"a":1}])"),
              decode_as<event::Cmd>(ModuleKind::Event, R"({"cmd":"emit","event":"e","windowLabel":null,"payload":{"a":1}})"));
    auto e = std::get<event::Emit>(decode_as<event::Cmd>(ModuleKind::Event, R"({"cmd":"emit","event":"","payload":null})"));
    EXPECT_FALSE(e.payload);
    EXPECT_TRUE(event::name_follows_rule("caf\xC3\xA9-1/2:_\xD9\xA3"));  // é, Arabic-Indic 3
}

TEST(EventCmd, Failures) {
    const char* bad_event = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    const char* bad_label = "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    check_rows(ModuleKind::Event, {
        {R"({"cmd":"listen","event":"a b","handler":1})", bad_event},
        {R"({"cmd":"emit","event":"a.b"})", bad_event},
        {R"({"cmd":"emit","event":"a","windowLabel":"x y"})", bad_label},
        {R"({"cmd":"listen","event":"a"})", "missing field `handler`"},
        {R"({"cmd":"unlisten","event":"a"})", "missing field `eventId`"},
        {R"({"cmd":"unlisten","event":"a","eventId":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"(["emit","a",null])", "invalid length 2, expected struct variant Cmd::Emit with 3 elements"},
        {R"({"cmd":"trigger"})", "unknown variant `trigger`, expected one of `listen`, `unlisten`, `emit`"},
    });
}

// Repeated record keys fail; a payload is free JSON, where the last value of
// a repeated key stands and no trace of the repetition is left.
TEST(EventCmd, RepeatedKeys) {
    check_rows(ModuleKind::Event, {
        {R"({"cmd":"emit","event":"a","event":"b"})", "duplicate field `event`"},
        {R"({"cmd":"listen","event":"a","handler":1,"handler":2})", "duplicate field `handler`"},
        // Read in the order sent: a repeat fails where it stands, its value
        // unread, and an invalid entry ahead of it fails first.
        {R"({"cmd":"listen","event":"a","event":1,"handler":1})", "duplicate field `event`"},
        {R"({"cmd":"listen","event":"a","handler":1,"handler":-1})", "duplicate field `handler`"},
        {R"({"cmd":"emit","event":"bad name","windowLabel":"w","windowLabel":"bad label"})",
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
        {R"({"cmd":"unlisten","event":"a","eventId":"x","eventId":1})", "invalid type: string \"x\", expected u32"},
    });
    auto e = std::get<event::Emit>(decode_as<event::Cmd>(ModuleKind::Event, R"({"cmd":"emit","event":"e","payload":{"a":1,"b":{"c":1,"c":2},"a":3}})"));
    ASSERT_TRUE(e.payload);
    EXPECT_EQ(e.payload->dump(), R"({"a":3,"b":{"c":2}})");
}

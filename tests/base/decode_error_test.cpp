#include <gtest/gtest.h>

#include "base/decode_error.hpp"

using namespace zavik::base;

TEST(DecodeError, DescribesFoundValues) {
    struct Case {
        const char* json;
        const char* described;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-3", "integer `-3`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"-3.5", "floating point `-3.5`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"0.1", "floating point `0.1`"},
        {"-0.0", "floating point `-0.0`"},
        {"123.456", "floating point `123.456`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"\"1024\"", "string \"1024\""},
        {"\"a\\\"b\\\\c\"", "string \"a\\\"b\\\\c\""},
        {"\"t\\tr\\rn\\nz\\u0000\"", "string \"t\\tr\\rn\\nz\\0\""},
        {"\"\\u001b\\u007f\\u200b\"", "string \"\\u{1b}\\u{7f}\\u{200b}\""},
        {"\"h\u00e9llo \u2603\"", "string \"h\u00e9llo \u2603\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_value(Json::parse(c.json)), c.described) << c.json;
    }
}

TEST(DecodeError, Templates) {
    constexpr std::string_view two[] = {"Critical", "Informational"};
    constexpr std::string_view three[] = {"label", "url", "user-agent"};
    constexpr std::string_view one[] = {"cmd"};
    struct Case {
        DecodeError error;
        const char* text;
    } cases[] = {
        {invalid_type_of(Json(5), "internally tagged enum Cmd"), "invalid type: integer `5`, expected internally tagged enum Cmd"},
        {invalid_value_of(Json(-1), "u32"), "invalid value: integer `-1`, expected u32"},
        {invalid_length(1, with_elements("struct PhysicalSize", 2)), "invalid length 1, expected struct PhysicalSize with 2 elements"},
        {invalid_length(0, with_elements("struct variant Cmd::Exit", 1)), "invalid length 0, expected struct variant Cmd::Exit with 1 element"},
        {missing_field("cmd"), "missing field `cmd`"},
        {duplicate_field("minWidth"), "duplicate field `minWidth`"},
        {unknown_variant("critical", two), "unknown variant `critical`, expected `Critical` or `Informational`"},
        {unknown_variant("x", three), "unknown variant `x`, expected one of `label`, `url`, `user-agent`"},
        {unknown_variant("x", one), "unknown variant `x`, expected `cmd`"},
        {unknown_variant("x", {}), "unknown variant `x`, there are no variants"},
        {unknown_field("Width", three), "unknown field `Width`, expected one of `label`, `url`, `user-agent`"},
        {unknown_field("a", {}), "unknown field `a`, there are no fields"},
        {untagged_no_match("WindowUrl"), "data did not match any variant of untagged enum WindowUrl"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message, c.text);
}

TEST(DecodeError, LossyUtf8ReplacesBadBytes) {
    EXPECT_EQ(lossy_utf8("ab\xff" "c"), "ab\xEF\xBF\xBD" "c");
    EXPECT_EQ(lossy_utf8("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");
}

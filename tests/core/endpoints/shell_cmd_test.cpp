/*
 * Checks how a page's JSON becomes the shell module's typed commands, and the exact error text
 * when it does not. Untagged values go straight to their decoders, while whole commands pass
 * through decode_as, which picks the variant by its "cmd" key or by the first array element. The
 * failure tables pair one input with the message expected of it. Nothing is run here: only
 * decoding is tested.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace shell = zavik::core::endpoints::shell;

TEST(ShellCmd, UntaggedArgsAndBuffers) {
    // The index tells which alternative matched: 0 for null, 1 for a single string, 2 for a list.
    // A single string stays whole, so "a b" is not split at its space.
    EXPECT_EQ(shell::decode_execute_args(Json(nullptr))->value.index(), 0u);
    EXPECT_EQ(std::get<1>(shell::decode_execute_args(Json("a b"))->value), "a b");
    EXPECT_EQ(std::get<2>(shell::decode_execute_args(Json::parse(R"(["a","b"])"))->value), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(shell::decode_execute_args(Json(5)).error().message, "data did not match any variant of untagged enum ExecuteArgs");
    // One bad element fails the whole list, and the message names only the enum, not the element.
    EXPECT_EQ(shell::decode_execute_args(Json::parse(R"(["a",1])")).error().message, "data did not match any variant of untagged enum ExecuteArgs");
    EXPECT_EQ(std::get<0>(shell::decode_buffer(Json("text"))->value), "text");
    EXPECT_EQ(std::get<1>(shell::decode_buffer(Json::parse("[104,105]"))->value), (std::vector<std::uint8_t>{104, 105}));
    EXPECT_EQ(shell::decode_buffer(Json::parse(R"({"a":1})")).error().message, "data did not match any variant of untagged enum Buffer");
    // 256 is one past the largest byte, so it must be refused rather than wrapped to 0.
    EXPECT_EQ(shell::decode_buffer(Json::parse("[256]")).error().message, "data did not match any variant of untagged enum Buffer");
}

TEST(ShellCmd, Decodes) {
    auto e = std::get<shell::Execute>(decode_as<shell::Cmd>(ModuleKind::Shell,
        R"({"cmd":"execute","program":"p","args":null,"onEventFn":18446744073709551615,"options":{"sidecar":true,"cwd":"/w","env":{"A":"1"},"encoding":"utf-16le"}})"));
    // This is 2^64 - 1, the largest u64; passing through a double or a signed integer would change
    // it.
    EXPECT_EQ(e.onEventFn, 18446744073709551615ull);
    EXPECT_TRUE(e.options.sidecar);
    EXPECT_EQ(e.options.cwd, std::filesystem::path("/w"));
    EXPECT_EQ(e.options.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
    // In the array form the fields follow the tag in order, and trailing options may be left out,
    // which gives the defaults.
    auto r = std::get<shell::ExecuteAndReturn>(decode_as<shell::Cmd>(ModuleKind::Shell, R"(["executeAndReturn","p","x"])"));
    EXPECT_EQ(r.options, shell::CommandOptions{});
    auto o = std::get<shell::Open>(decode_as<shell::Cmd>(ModuleKind::Shell, R"({"cmd":"open","path":"https://x"})"));
    // An object may omit "with", but the array form may not: ["open","x"] is refused below.
    EXPECT_FALSE(o.with);
}

TEST(ShellCmd, Failures) {
    // Reported lengths leave out the tag, so ["killChild"] has length 0. Null is accepted for args
    // but not for options, which must be absent or a struct.
    check_rows(ModuleKind::Shell, {
        {R"({"cmd":"execute","program":"p","onEventFn":1})", "missing field `args`"},
        {R"({"cmd":"execute","program":"p","args":[]})", "missing field `onEventFn`"},
        {R"({"cmd":"execute","program":"p","args":[],"onEventFn":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"cmd":"executeAndReturn","program":"p","args":null,"options":null})", "invalid type: null, expected struct CommandOptions"},
        {R"({"cmd":"executeAndReturn","program":"p","args":null,"options":[true]})", "invalid length 1, expected struct CommandOptions with 4 elements"},
        {R"({"cmd":"executeAndReturn","program":"p","args":null,"options":{"env":{"A":1}}})", "invalid type: integer `1`, expected a string"},
        {R"(["executeAndReturn","p"])", "invalid length 1, expected struct variant Cmd::ExecuteAndReturn with 3 elements"},
        {R"(["execute","p",null])", "invalid length 2, expected struct variant Cmd::Execute with 4 elements"},
        {R"(["stdinWrite",1])", "invalid length 1, expected struct variant Cmd::StdinWrite with 2 elements"},
        {R"(["killChild"])", "invalid length 0, expected struct variant Cmd::KillChild with 1 element"},
        {R"(["open","x"])", "invalid length 1, expected struct variant Cmd::Open with 2 elements"},
        {R"(["executeAndReturn","p",null,{},1])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"cmd":"killChild","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"stdinWrite","pid":1,"buffer":5})", "data did not match any variant of untagged enum Buffer"},
    });
}

TEST(ShellCmd, RepeatedKeys) {
    // A repeated field is reported before its second value is decoded, so "pid":-1 gives the
    // duplicate error, not a range error. An earlier bad value still wins, as with args 5. Names
    // inside env are data, not fields, and may repeat.
    check_rows(ModuleKind::Shell, {
        {R"({"cmd":"execute","program":"p","args":[],"onEventFn":1,"options":{"cwd":"/a","cwd":"/b"}})", "duplicate field `cwd`"},
        {R"({"cmd":"open","path":"https://a","path":"https://b"})", "duplicate field `path`"},
        {R"({"cmd":"open","path":"https://a","path":1})", "duplicate field `path`"},
        {R"({"cmd":"killChild","pid":1,"pid":-1})", "duplicate field `pid`"},
        {R"({"cmd":"execute","program":"p","args":5,"onEventFn":1,"onEventFn":"x"})", "data did not match any variant of untagged enum ExecuteArgs"},
        {R"({"cmd":"executeAndReturn","program":"p","args":null,"options":{"env":{"A":"1","A":"2"}}})", kOk},
    });
}

/*
 * Checks how JSON arguments become path commands, and the exact texts given when they do not.
 * Inputs that decode are compared as whole commands, and the failure tables go through check_rows.
 * A row with two texts gives the held-back route first and the direct route second, since only the
 * held-back one takes an integer as a command.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace path = zavik::core::endpoints::path;

TEST(PathCmd, Decodes) {
    EXPECT_EQ(decode_as<path::Cmd>(ModuleKind::Path, R"({"cmd":"resolvePath","path":"","directory":13})"), path::Cmd(path::ResolvePath{"", 13}));
    EXPECT_EQ(decode_as<path::Cmd>(ModuleKind::Path, R"({"cmd":"resolvePath","path":"x/y","directory":null})"), path::Cmd(path::ResolvePath{"x/y", 0}));
    // In array form the first element names the command and the rest fill its fields in order.
    EXPECT_EQ(decode_as<path::Cmd>(ModuleKind::Path, R"(["join",["a","b"]])"), path::Cmd(path::Join{{"a", "b"}}));
    EXPECT_EQ(decode_as<path::Cmd>(ModuleKind::Path, R"({"cmd":6,"path":"b.txt","ext":".txt"})"), path::Cmd(path::Basename{"b.txt", ".txt"}));
    // Path text is not checked for ".." here.
    EXPECT_EQ(decode_as<path::Cmd>(ModuleKind::Path, R"({"cmd":"normalize","path":"../a"})"), path::Cmd(path::Normalize{"../a"}));
}

TEST(PathCmd, Failures) {
    // Array lengths leave out the command name: ["resolvePath","x"] counts as length 1. With eight
    // commands the highest index is 7, so 8 is the first one refused.
    check_rows(ModuleKind::Path, {
        {R"({"cmd":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8", "invalid type: integer `8`, expected variant identifier"},
        {R"(["resolvePath","x"])", "invalid length 1, expected struct variant Cmd::ResolvePath with 2 elements"},
        {R"(["basename","x"])", "invalid length 1, expected struct variant Cmd::Basename with 2 elements"},
        {R"(["isAbsolute"])", "invalid length 0, expected struct variant Cmd::IsAbsolute with 1 element"},
        {R"({"cmd":"join","paths":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"cmd":"resolve"})", "missing field `paths`"},
        {R"({"cmd":"dirname","path":null})", "invalid type: null, expected a string"},
        {R"({"cmd":"resolvePath","path":"","directory":"AppData"})", "invalid type: string \"AppData\", expected u16"},
    });
}

// A key given twice in the message fails on both routes, naming the key.
TEST(PathCmd, RepeatedKeys) {
    // The first failure in reading order wins. A second `path` is refused before its value 1 is
    // looked at, while a wrongly typed first `path` is reported ahead of the repeated `directory`.
    // Unknown keys such as `note` may repeat.
    check_rows(ModuleKind::Path, {
        {R"({"cmd":"basename","path":"a/b.txt","path":"c/d.txt"})", "duplicate field `path`"},
        {R"({"cmd":"resolvePath","path":"","directory":1,"directory":2})", "duplicate field `directory`"},
        {R"({"cmd":"join","paths":[],"cmd":"join"})", "duplicate field `cmd`"},
        {R"({"cmd":"basename","path":"a","path":1})", "duplicate field `path`"},
        {R"({"cmd":"resolvePath","path":1,"directory":1,"directory":99})", "invalid type: integer `1`, expected a string"},
        {R"({"cmd":"dirname","path":"a","note":1,"note":2})", kOk},
    });
}

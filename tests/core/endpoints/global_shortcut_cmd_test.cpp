/*
 * Decodes GlobalShortcut messages into command variants and pins the exact error text of those
 * that fail. A message is either an object tagged by `cmd` or an array that starts with the tag;
 * successes are compared as whole commands, failures as rows of message and text.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace gs = zavik::core::endpoints::global_shortcut;

TEST(GlobalShortcutCmd, Decodes) {
    // A key the variant has no use for, here `shortcut`, is ignored in an object, while an extra
    // array element is an error.
    EXPECT_EQ(decode_as<gs::Cmd>(ModuleKind::GlobalShortcut, R"({"cmd":"unregisterAll","shortcut":"x"})"), gs::Cmd(gs::UnregisterAll{}));
    EXPECT_EQ(decode_as<gs::Cmd>(ModuleKind::GlobalShortcut, R"(["registerAll",["ctrl+a","ctrl+shift+k"],3])"),
              gs::Cmd(gs::RegisterAll{{"ctrl+a", "ctrl+shift+k"}, 3}));
    EXPECT_EQ(decode_as<gs::Cmd>(ModuleKind::GlobalShortcut, R"({"handler":2,"cmd":"register","shortcut":"Alt+X"})"), gs::Cmd(gs::Register{"Alt+X", 2}));
}

TEST(GlobalShortcutCmd, Failures) {
    check_rows(ModuleKind::GlobalShortcut, {
        {R"(["register","a"])", "invalid length 1, expected struct variant Cmd::Register with 2 elements"},
        {R"({"cmd":"registerAll","handler":1})", "missing field `shortcuts`"},
        {R"({"cmd":"isRegistered"})", "missing field `shortcut`"},
        {R"(["unregisterAll",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"cmd":"Register"})", "unknown variant `Register`, expected one of `register`, `registerAll`, `unregister`, `unregisterAll`, `isRegistered`"},
    });
}

TEST(GlobalShortcutCmd, RepeatedKeys) {
    // The repeat is reported before its value is judged, so 1 or null as the second `shortcut`
    // gives the same text.
    check_rows(ModuleKind::GlobalShortcut, {
        {R"({"cmd":"register","shortcut":"a","shortcut":"b","handler":1})", "duplicate field `shortcut`"},
        {R"({"cmd":"registerAll","shortcuts":["a"],"handler":1,"handler":1})", "duplicate field `handler`"},
        {R"({"cmd":"register","shortcut":"a","shortcut":1,"handler":1})", "duplicate field `shortcut`"},
        {R"({"cmd":"isRegistered","shortcut":"a","shortcut":null})", "duplicate field `shortcut`"},
    });
}

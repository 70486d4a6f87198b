// The small modules: app, os, process, clipboard and notification.
#include "tests/core/cmd_test_util.hpp"

#include "core/endpoints/clipboard_cmd.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

using namespace cmdtest;
namespace ep = zavik::core::endpoints;

// Each row feeds one JSON call to its module's decoder and compares the typed command. The rows
// vary the shape more than the module: an object with keys in either order, a bare array that
// starts with the command's name, or a number in place of the name.
TEST(SystemCmd, Decodes) {
    EXPECT_EQ(decode_as<ep::app::Cmd>(ModuleKind::App, R"({"cmd":"getZavikVersion","x":[1]})"), ep::app::Cmd::GetZavikVersion);
    // A number picks a command by its zero-based place in the declared order, getAppVersion,
    // getAppName, getZavikVersion, show, hide, so 4 is Hide. Reordering the commands would change
    // what such a call does.
    EXPECT_EQ(decode_as<ep::app::Cmd>(ModuleKind::App, R"({"cmd":4})"), ep::app::Cmd::Hide);
    // In array form the first element is the name and the rest is the content. A command without
    // fields needs nothing after it.
    EXPECT_EQ(decode_as<ep::os::Cmd>(ModuleKind::Os, R"(["locale"])"), ep::os::Cmd::Locale);
    EXPECT_EQ(decode_as<ep::process::Cmd>(ModuleKind::Process, R"({"cmd":"exit","exitCode":-1})"), ep::process::Cmd(ep::process::Exit{-1}));
    // The content stands ahead of the name here, so the decoder has to keep it until it knows
    // which command it belongs to.
    EXPECT_EQ(decode_as<ep::clipboard::Cmd>(ModuleKind::Clipboard, R"({"data":"hi","cmd":"writeText"})"), ep::clipboard::Cmd(ep::clipboard::WriteText{"hi"}));
    EXPECT_EQ(decode_as<ep::clipboard::Cmd>(ModuleKind::Clipboard, R"({"cmd":"readText"})"), ep::clipboard::Cmd(ep::clipboard::ReadText{}));
    // The clipboard's array form has two places, name and content, and null fills the second for a
    // command that takes none. Leaving it out is an error, as the failure rows show.
    EXPECT_EQ(decode_as<ep::clipboard::Cmd>(ModuleKind::Clipboard, R"(["readText",null])"), ep::clipboard::Cmd(ep::clipboard::ReadText{}));
    auto n = std::get<ep::notification::Notification>(decode_as<ep::notification::Cmd>(ModuleKind::Notification,
        R"({"cmd":"notification","options":{"title":"T","body":null,"sound":"DEFAULT"}})"));
    EXPECT_EQ(n.options.title, "T");
    EXPECT_FALSE(n.options.body);
    EXPECT_TRUE(n.options.sound->system_default);
    // Options sent as an array are read by position, title first, body second and sound fourth, so
    // a skipped entry must be held open with null.
    n = std::get<ep::notification::Notification>(decode_as<ep::notification::Cmd>(ModuleKind::Notification,
        R"({"cmd":"notification","options":["T","b",null,"Mail"]})"));
    // A sound other than the default keeps its name as sent and leaves the flag false, while
    // "DEFAULT" above set the flag despite its capitals.
    EXPECT_EQ(n.options.sound, (ep::notification::NotificationSound{false, "Mail"}));
}

// A text past the clipboard's bound is judged by its size in the call and
// never copied out of it; one at the bound is.
TEST(SystemCmd, ClipboardTextPastTheBoundIsNotCopied) {
    const std::size_t bound = zavik::platform::toolkit::kMaxClipboardTextBytes;
    // The two sizes sit on either side of the limit, which is inclusive: a text of exactly the
    // bound is kept, and one more byte is refused.
    for (std::size_t size : {bound, bound + 1}) {
        Json call{{"cmd", "writeText"}, {"data", std::string(size, 'a')}};
        auto cmd = ep::clipboard::decode_clipboard_cmd(call);
        // An oversized text is no decode error. The command still arrives as WriteText, with empty
        // text and the refused size beside it, so the code that runs it can tell it from a real
        // write of an empty string.
        ASSERT_TRUE(cmd);
        const auto& write = std::get<ep::clipboard::WriteText>(*cmd);
        EXPECT_EQ(write.text.size(), size == bound ? bound : 0);
        EXPECT_EQ(write.refused_bytes, size == bound ? std::nullopt : std::optional<std::size_t>(size));
    }
}

// The texts are compared in full, so rewording a message or reordering the names it lists breaks
// these rows. Where a row has a third string, the same call gets a different answer depending on
// the route it is read by.
TEST(SystemCmd, Failures) {
    // With five commands the valid indexes run from 0 to 4, so 5 is the first one refused. In
    // ["show",1] the name is not counted, which leaves one element where none is expected.
    check_rows(ModuleKind::App, {
        {R"({"cmd":"getVersion"})", "unknown variant `getVersion`, expected one of `getAppVersion`, `getAppName`, `getZavikVersion`, `show`, `hide`"},
        {R"({"cmd":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5", "invalid type: integer `5`, expected variant identifier"},
        {R"(["show",1])", "invalid length 1, expected 0 elements in sequence"},
    });
    check_rows(ModuleKind::Os, {
        {R"({"cmd":"Platform"})", "unknown variant `Platform`, expected one of `platform`, `version`, `osType`, `arch`, `tempdir`, `locale`"},
    });
    // The exit code must fit a signed 32-bit integer: 2147483648 is one above the largest,
    // 2147483647. A list of just two names reads "a or b" and drops the "one of" used for longer
    // lists.
    check_rows(ModuleKind::Process, {
        {R"(["exit"])", "invalid length 0, expected struct variant Cmd::Exit with 1 element"},
        {R"({"cmd":"exit"})", "missing field `exitCode`"},
        {R"({"cmd":"exit","exitCode":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"cmd":"restart"})", "unknown variant `restart`, expected `relaunch` or `exit`"},
        {R"({"cmd":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2", "invalid type: integer `2`, expected variant identifier"},
    });
    // This module counts the whole array, name included, so ["writeText","x",1] has length 3,
    // whereas ["exit"] above counted as 0.
    check_rows(ModuleKind::Clipboard, {
        {R"({"cmd":"writeText"})", "missing field `data`"},
        {R"({"cmd":"writeText","data":5})", "invalid type: integer `5`, expected a string"},
        // "readText" takes no content: null or none, else the unit-variant text.
        {R"({"cmd":"readText","data":"x"})", "invalid type: string \"x\", expected unit variant Cmd::ReadText"},
        {R"({"cmd":"readText","data":1})", "invalid type: integer `1`, expected unit variant Cmd::ReadText"},
        {R"({"data":{},"cmd":"readText"})", "invalid type: map, expected unit variant Cmd::ReadText"},
        {R"({"cmd":"readText","data":{}})", "invalid type: map, expected unit variant Cmd::ReadText"},
        {R"(["readText",[]])", "invalid type: sequence, expected unit variant Cmd::ReadText"},
        {R"({"cmd":"readText","data":null})", kOk},
        {R"({"data":"x"})", "missing field `cmd`"},
        {R"({"cmd":0,"data":"x"})", "invalid type: integer `0`, expected string or map"},
        {R"([0,"x"])", kOk, "invalid type: integer `0`, expected variant identifier"},
        {R"(["writeText","x",1])", "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
        {R"(["readText"])", "invalid length 1, expected adjacently tagged enum Cmd"},
        {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Cmd"},
    });
    // Options given as an object may leave out everything but the title, yet as an array they need
    // all four entries, so ["T"] fails with length 1.
    check_rows(ModuleKind::Notification, {
        {R"({"cmd":"notification"})", "missing field `options`"},
        {R"({"cmd":"notification","options":{}})", "missing field `title`"},
        {R"({"cmd":"notification","options":{"title":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"cmd":"notification","options":["T"]})", "invalid length 1, expected struct NotificationOptions with 4 elements"},
        {R"(["notification"])", "invalid length 0, expected struct variant Cmd::Notification with 1 element"},
        {R"({"cmd":"requestPermission"})",
         "unknown variant `requestPermission`, expected one of `notification`, `requestNotificationPermission`, `isNotificationPermissionGranted`"},
    });
}

// A repeated key is an error at whichever level it occurs, and neither the first nor the last
// value wins.
TEST(SystemCmd, RepeatedKeys) {
    // In the second row "x" could not be an exit code, but the repeat is what gets reported, so
    // the key is checked before its second value is decoded.
    check_rows(ModuleKind::Process, {
        {R"({"cmd":"exit","exitCode":1,"exitCode":2})", "duplicate field `exitCode`"},
        {R"({"cmd":"exit","exitCode":1,"exitCode":"x"})", "duplicate field `exitCode`"},
    });
    check_rows(ModuleKind::Clipboard, {
        {R"({"cmd":"writeText","data":"a","data":"b"})", "duplicate field `data`"},
    });
    check_rows(ModuleKind::Notification, {
        {R"({"cmd":"notification","options":{"title":"a","title":"b"}})", "duplicate field `title`"},
        {R"({"cmd":"notification","options":{"title":"a","title":1}})", "duplicate field `title`"},
        {R"({"cmd":"notification","options":{"title":"a","sound":"x","sound":false}})", "duplicate field `sound`"},
        {R"({"cmd":"notification","options":{"title":"a"},"options":{"title":"b"}})", "duplicate field `options`"},
    });
}

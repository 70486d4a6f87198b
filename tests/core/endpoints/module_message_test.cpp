/*
 * Checks how a module call becomes a typed message, comparing failure texts word for word. Page
 * calls go to decode_page_module_call, which also writes the module name into the arguments; the
 * last rows hand a whole envelope to decode_module_call_object. Where the "module" key stands
 * decides whether the message is read directly or held back first, and the two routes differ in
 * what they accept and report.
 */
#include "tests/core/cmd_test_util.hpp"

using namespace cmdtest;
namespace ep = zavik::core::endpoints;

namespace {

std::string page_call(const char* module, const char* arguments) {
    // The decoder writes into the arguments, so they are parsed into a fresh local for each call
    // and nothing carries over between rows.
    Json args = Json::parse(arguments);
    return outcome(ep::decode_page_module_call(module, args));
}

}  // namespace

TEST(ModuleMessage, PageCallsPickTheModule) {
    Json args = Json::parse(R"({"message":{"cmd":"readTextFile","path":"a.txt"}})");
    auto m = ep::decode_page_module_call("Fs", args);
    ASSERT_TRUE(m);
    EXPECT_EQ(ep::module_kind(*m), ModuleKind::Fs);
    // With no "module" key present, the new one goes in after "message", which is the order that
    // holds the message back.
    EXPECT_EQ(args.dump(), R"({"message":{"cmd":"readTextFile","path":"a.txt"},"module":"Fs"})");
    // A "module" key from the page is overwritten in its place.
    args = Json::parse(R"({"module":"Os","message":{"cmd":"arch"}})");
    m = ep::decode_page_module_call("App", args);
    // The name passed by the caller wins over the page's own "Os", so `arch` is looked up among
    // the App commands and refused.
    EXPECT_EQ(outcome(m), "unknown variant `arch`, expected one of `getAppVersion`, `getAppName`, `getZavikVersion`, `show`, `hide`");
    EXPECT_EQ(args.dump(), R"({"module":"App","message":{"cmd":"arch"}})");
    for (std::size_t i = 0; i < ep::kModuleCount; ++i) {
        auto kind = static_cast<ModuleKind>(i);
        EXPECT_EQ(*ep::match_module_name(ep::module_name(kind)), kind);
    }
}

TEST(ModuleMessage, EnvelopeFailuresAndRoutes) {
    // The two setSize rows carry the same three-element payload and differ only in the "module"
    // key, yet each route words the length error its own way. In the held-back Fs row, index 9
    // fits because the ten command names count from 0.
    struct Case {
        const char* module;
        const char* arguments;
        const char* outcome;
    } cases[] = {
        {"Updater", R"({"message":{}})",
         "unknown variant `Updater`, expected one of `App`, `Process`, `Fs`, `Os`, `Path`, `Window`, `Shell`, `Event`, `Dialog`, "
         "`Notification`, `Http`, `GlobalShortcut`, `Clipboard`"},
        {"fs", R"({"message":{}})",
         "unknown variant `fs`, expected one of `App`, `Process`, `Fs`, `Os`, `Path`, `Window`, `Shell`, `Event`, `Dialog`, "
         "`Notification`, `Http`, `GlobalShortcut`, `Clipboard`"},
        {"Fs", R"({"other":1})", "missing field `message`"},
        {"Fs", R"({"message":{"cmd":"Fs"}})",
         "unknown variant `Fs`, expected one of `readFile`, `readTextFile`, `writeFile`, `readDir`, `copyFile`, `createDir`, "
         "`removeDir`, `removeFile`, `renameFile`, `exists`"},
        // Message first (the page's order): held back, so an index names the command.
        {"Fs", R"({"message":{"cmd":9,"path":"x"}})", kOk},
        // The page put "module" first: the message is read directly.
        {"Fs", R"({"module":"x","message":{"cmd":9,"path":"x"}})", "invalid type: integer `9`, expected variant identifier"},
        {"Window", R"({"module":"x","message":{"cmd":"createWebview","data":{"options":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34]}}})",
         "invalid type: integer `1`, expected a string"},
        {"Window", R"({"module":"x","message":{"cmd":"manage","data":{"cmd":{"type":"setSize","payload":["Physical",[1,2,3]]}}}})",
         "invalid length 3, expected fewer elements in array"},
        {"Window", R"({"message":{"cmd":"manage","data":{"cmd":{"type":"setSize","payload":["Physical",[1,2,3]]}}}})",
         "invalid length 3, expected 2 elements in sequence"},
        {"Clipboard", R"({"message":{"cmd":"readText"}})", kOk},
        {"Clipboard", R"({"message":{"data":"t","cmd":"writeText"},"extra":[1]})", kOk},
    };
    for (const auto& c : cases) EXPECT_EQ(page_call(c.module, c.arguments), c.outcome) << c.module << " " << c.arguments;

    // The envelope itself, in array form and with a non-string tag.
    EXPECT_EQ(outcome(ep::decode_module_call_object(Json::parse(R"(["Os",{"cmd":"arch"}])"))), kOk);
    // decode_page_module_call fills in the tag itself, so a non-string or absent tag is tried by
    // calling the envelope decoder directly.
    EXPECT_EQ(outcome(ep::decode_module_call_object(Json::parse(R"({"module":3,"message":{}})"))), "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(outcome(ep::decode_module_call_object(Json::parse(R"(["Os"])"))), "invalid length 1, expected adjacently tagged enum Module");
    EXPECT_EQ(outcome(ep::decode_module_call_object(Json::parse(R"({"message":{}})"))), "missing field `module`");
}

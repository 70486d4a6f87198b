// The global-shortcut module run on the headless hotkeys: a press calls the
// registering page's callback with the text as the page wrote it;
// registerAll's stop rule; exact-text unregistration; unregisterAll across
// windows; the runtime's texts without prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/dispatch.hpp"
#include "core/pages/reply.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace tk = platform::toolkit;

// One app with two windows, so a test can register keys from one page and press, query or
// unregister them from the other. The members are optional because they can be made only in SetUp,
// once the harness has a runtime to build on.
struct ShortcutModule : ::testing::Test {
    runtime::testing::Harness h;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> main_window, other_window;
    std::optional<core::WindowHandle> main, other;

    // Each step needs the one before: the manager is built from the builder's parts, the app
    // handle from the manager, and each window handle from its created window and the app.
    void SetUp() override {
        auto builder = core::new_application_builder();
        manager = core::new_core_manager(config::generated_context(), core::take_core_manager_parts(builder));
        app = core::make_application_handle(h.runtime, manager);
        main_window = h.create("main");
        other_window = h.create("other");
        main.emplace(*main_window, *app);
        other.emplace(*other_window, *app);
    }

    // Decodes and runs one message as if `caller`'s page had sent it, and flattens the outcome to
    // "ok " with the result's JSON or "err " with the text. A decoding failure returns before any
    // command runs, so a missing `handler` and a refused hotkey can be compared in the same way.
    std::string call(const std::string& message, const core::WindowHandle& caller) {
        auto decoded = core::endpoints::decode_module_message_buffered(core::endpoints::ModuleKind::GlobalShortcut,
                                                                       Json::parse(message));
        if (!decoded) return "err " + core::module_decode_error_text("GlobalShortcut", decoded.error().message);
        core::CommandContext context{core::clone_window_handle(caller), manager->settings(), manager->package_info()};
        auto result = core::run_module_command(std::move(*decoded), context);
        return result ? "ok " + result->value.dump() : "err " + result.error().render();
    }

    // Presses the keys as the system reports them; answers whether they were held.
    bool press(const char* keys) {
        bool held = false;
        // `keys` must be a text that parses, since the result is dereferenced directly.
        h.on_loop([&] { held = h.loop->headless_hotkeys().simulate_press(*tk::parse_accelerator(keys)); });
        // An empty second task, so that work the press queued on the loop before it has its turn
        // before the caller looks at the scripts.
        h.on_loop([] {});
        return held;
    }
    // Reads the window's scripts on the loop and joins them, one per line, for substring checks.
    // The list is not cleared, so it holds the scripts of earlier presses too.
    std::string scripts_of(const runtime::CreatedWindow& window) {
        std::string all;
        h.on_loop([&] {
            for (const auto& s : h.loop->webview(h.native(window.dispatcher.window_id()))->scripts_run()) all += s + "\n";
        });
        return all;
    }
    // Builds the expected script with the core's own function, so a test pins the callback id and
    // the text, not the script's format.
    static std::string callback(core::CallbackFn id, const char* text) {
        return *core::callback_script(id, Json(text));
    }
};

TEST_F(ShortcutModule, APressCallsTheRegisteringPageWithItsOwnText) {
    h.run_worker([&] {
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"ctrl+shift+k","handler":7})", *other), "ok null");
        // The question comes from the other window and in another letter case: registration is
        // looked up by the keys, not by the text or the page.
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Ctrl+Shift+K"})", *main), "ok true");
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Alt+K"})", *main), "ok false");
        EXPECT_TRUE(press("Ctrl+Shift+K"));
        // The page gets the lower-case text it registered, although the press was spelled
        // "Ctrl+Shift+K".
        EXPECT_THAT(scripts_of(*other_window), HasSubstr(callback(7, "ctrl+shift+k")));
        // Looks for the callback id alone, so a call to it with any other text would fail here as
        // well.
        EXPECT_THAT(scripts_of(*main_window), Not(HasSubstr("window[\"_7\"]")));
    });
}

TEST_F(ShortcutModule, RegisterAllStopsAtTheFirstFailureAndKeepsTheOnesBefore) {
    h.run_worker([&] {
        // Makes the middle one of the three shortcuts fail, with one before it that must stay and
        // one after it that must not be tried.
        h.on_loop([&] { h.loop->headless_hotkeys().taken.insert(tk::parse_accelerator("Alt+F2")->id()); });
        EXPECT_EQ(call(R"({"cmd":"registerAll","shortcuts":["Alt+F1","Alt+F2","Alt+F3"],"handler":3})", *main),
                  "err Unable to register accelerator with `RegisterHotKey`.");
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Alt+F1"})", *main), "ok true");
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Alt+F3"})", *main), "ok false");
        EXPECT_TRUE(press("Alt+F1"));
        EXPECT_THAT(scripts_of(*main_window), HasSubstr(callback(3, "Alt+F1")));

        // An empty list succeeds and adds nothing, which the count below relies on.
        EXPECT_EQ(call(R"({"cmd":"registerAll","shortcuts":[],"handler":4})", *main), "ok null");
        // Taken after the last call, so no command runs while this thread holds the mutex. The one
        // entry left is Alt+F1.
        std::lock_guard lock(h.context.shortcuts->registrations_mutex);
        EXPECT_EQ(h.context.shortcuts->registrations.size(), 1u);
    });
}

TEST_F(ShortcutModule, UnregisterFindsOnlyTheExactTextAndUnregisterAllEveryWindowsKeys) {
    h.run_worker([&] {
        EXPECT_EQ(call(R"(["register","Ctrl+Shift+K",1])", *main), "ok null");
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"Super+F9","handler":2})", *other), "ok null");

        // The same keys in lower case are another text, so nothing is removed, yet the answer is
        // still "ok null". The two checks below show that the hotkey lives on.
        EXPECT_EQ(call(R"({"cmd":"unregister","shortcut":"ctrl+shift+k"})", *main), "ok null");
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Ctrl+Shift+K"})", *main), "ok true");
        EXPECT_TRUE(press("Ctrl+Shift+K"));

        // Sent by the main window, it also drops Super+F9, which the other window registered.
        EXPECT_EQ(call(R"({"cmd":"unregisterAll"})", *main), "ok null");
        for (const char* keys : {"Ctrl+Shift+K", "Super+F9"}) {
            // The doubled braces are fmt's escapes and come out single; only the inner `{}` takes
            // the keys.
            EXPECT_EQ(call(fmt::format(R"({{"cmd":"isRegistered","shortcut":"{}"}})", keys), *other), "ok false") << keys;
            EXPECT_FALSE(press(keys)) << keys;
        }
        EXPECT_EQ(call(R"({"cmd":"unregister","shortcut":"Never+Registered"})", *main), "ok null");
    });
}

TEST_F(ShortcutModule, RuntimeFailuresAnswerTheirOwnText) {
    h.run_worker([&] {
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"Ctrl+Shift+K","handler":1})", *main), "ok null");
        // Another order, letter case and window still make the same hotkey, so the second
        // registration is refused.
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"shift+ctrl+k","handler":2})", *other),
                  "err hotkey already registered: Ctrl+Shift+K");
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"Ctrl+Hyper+K","handler":1})", *main),
                  "err Couldn't identify \"Hyper\" as a modifier or a key");
        EXPECT_EQ(call(R"({"cmd":"isRegistered","shortcut":"Shift+"})", *main),
                  "err Unexpected empty token while parsing accelerator");
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"F1"})", *main), "err missing field `handler`");
        // The module's own name as `cmd` answers the allowlist text instead of an unknown variant
        // error.
        EXPECT_EQ(call(R"({"cmd":"GlobalShortcut"})", *main),
                  "err The `GlobalShortcut` module is not enabled. You must enable one of its APIs in the allowlist.");
    });
    // The page is answered, never the process ended, once the loop is gone.
    std::thread([&] {
        // F2 is a valid shortcut in a complete message, so decoding and parsing are not what
        // fails. The thread is joined at once because it uses the fixture by reference.
        EXPECT_EQ(call(R"({"cmd":"register","shortcut":"F2","handler":1})", *main),
                  "err failed to send message to the webview");
    }).join();
}

}  // namespace

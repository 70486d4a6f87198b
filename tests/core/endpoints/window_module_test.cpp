// The window module run on headless windows: which window a call acts on,
// what each operation sends and answers, the toggles, close, icons, gone
// windows, and windows opened by a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/dispatch.hpp"
#include "core/endpoints/window.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/access_scopes.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using base::Json;
using ::testing::HasSubstr;
namespace tk = platform::toolkit;
namespace headless = platform::toolkit::headless;

// Fixture with two headless windows, "main" and "other", registered in one manager. A test sends
// JSON text through `call` or `manage`, which decode it, run it against a caller's handle and hand
// back one string to compare. Calls are made inside `h.run_worker`, while the native window is
// read or changed inside `h.on_loop`. Both sides are needed: the string shows what the page is
// told, the native window shows what took effect.
struct WindowModule : ::testing::Test {
    // Members are destroyed in reverse order, so the window handles go first, then the application
    // handle, the manager and the harness, and the environment guard is gone before the directory
    // its variable points into.
    fstest::TempDir tmp;
    fstest::EnvGuard env;
    runtime::testing::Harness h;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> main_window, other_window;
    std::optional<core::WindowHandle> main, other;

    // The variable is set before anything else is built, so a data path looked up through it in
    // the later steps falls inside the temporary directory. State is put into the manager before
    // the first command runs.
    void SetUp() override {
        env.set("XDG_DATA_HOME", tmp.str("data"));
        auto context = config::generated_context();
        auto builder = core::new_application_builder();
        manager = core::new_core_manager(context, core::take_core_manager_parts(builder));
        // The IPC scope comes from the generated settings, while both file scopes start as
        // default-constructed ones.
        manager->state()->manage(
            core::AccessScopes{core::ipc_scope_from_settings(context.settings), core::FsAccessScope(), core::FsAccessScope()});
        manager->state()->manage(config::LaunchEnv{});
        app = core::make_application_handle(h.runtime, manager);
        main_window = h.create("main");
        other_window = h.create("other");
        // The fixture keeps its own handles and gives the manager clones. A test can therefore go
        // on calling as "other" once that window is closed.
        main.emplace(*main_window, *app);
        other.emplace(*other_window, *app);
        // Labels are looked up in the manager, so a window made by the harness has to be inserted
        // here before another window can name it. These two entries also count in every later
        // check of `window_labels`.
        manager->insert_window(core::clone_window_handle(*main));
        manager->insert_window(core::clone_window_handle(*other));
    }

    // One page call of module "Window" as the dispatch runs it: "ok <json>"
    // or "err <text>"; a message that does not decode gives the page's text.
    std::string call(const std::string& message, const core::WindowHandle& caller) {
        // Decoding is a step of its own: a message refused here never reaches a command, and its
        // text is reworked for the "Window" module before it is answered.
        auto decoded = core::endpoints::decode_module_message_buffered(core::endpoints::ModuleKind::Window,
                                                                       Json::parse(message));
        if (!decoded) {
            return "err " + core::module_decode_error_text("Window", decoded.error().message);
        }
        // The context carries a clone of the caller, which is the window acted on when the message
        // names no label.
        core::CommandContext context{core::clone_window_handle(caller), manager->settings(), manager->package_info()};
        auto result = core::run_module_command(std::move(*decoded), context);
        return result ? "ok " + result->value.dump() : "err " + result.error().render();
    }
    // Both strings are spliced in as raw JSON, so a label must bring its own quotes: `"other"`
    // with the quotes is a label, while bare `null` means none was given.
    std::string manage(const std::string& label_json, const std::string& cmd, const core::WindowHandle& caller) {
        return call(R"({"cmd":"manage","data":{"label":)" + label_json + R"(,"cmd":)" + cmd + "}}", caller);
    }
    // Shorthand for the plain case: "main" calls and, with a null label, is also the target.
    std::string manage(const std::string& cmd) { return manage("null", cmd, *main); }

    // Loop thread only.
    headless::HeadlessWindow& native(const runtime::CreatedWindow& created) { return h.window_of(created); }
    // Goes from the runtime's id to the native window and then to its webview. The result can be
    // null, so callers test it before use.
    headless::HeadlessWebview* webview_of(runtime::WindowId id) { return h.loop->webview(h.native(id)); }
    // Copies the list while on the loop thread, so the caller can search it from the worker. A
    // window with no webview gives an empty list.
    std::vector<std::string> scripts(runtime::WindowId id) {
        std::vector<std::string> out;
        h.on_loop([&] {
            if (auto* webview = webview_of(id)) out = webview->scripts_run();
        });
        return out;
    }
    // Reads the title from the native window and not through the module, so a setter is checked
    // without leaning on the getter.
    std::string title_of(const runtime::CreatedWindow& created) {
        std::string title;
        h.on_loop([&] { title = native(created).title(); });
        return title;
    }
};

// A null label, an empty one and a missing key all select the caller. Anything else must match a
// label exactly.
TEST_F(WindowModule, ManageActsOnTheCallerOrOnTheLabelledWindow) {
    h.run_worker([&] {
        EXPECT_EQ(manage(R"({"type":"setTitle","payload":"absent"})"), "ok null");
        EXPECT_EQ(title_of(*main_window), "absent");
        EXPECT_EQ(manage(R"("")", R"({"type":"setTitle","payload":"empty"})", *main), "ok null");
        EXPECT_EQ(title_of(*main_window), "empty");
        // Goes through `call` directly because `manage` always writes a label key, and here the
        // key must be absent. "other" is the caller, to show that the target follows the caller
        // and is not fixed to "main".
        EXPECT_EQ(call(R"({"cmd":"manage","data":{"cmd":{"type":"setTitle","payload":"no label key"}}})", *other), "ok null");
        EXPECT_EQ(title_of(*other_window), "no label key");
        EXPECT_EQ(manage(R"("other")", R"({"type":"setTitle","payload":"from main"})", *main), "ok null");
        EXPECT_EQ(title_of(*other_window), "from main");
        EXPECT_EQ(title_of(*main_window), "empty");

        // Differs from "other" only in the case of its first letter, so the lookup is
        // case-sensitive. The title check after both failures shows that neither fell back to
        // another window.
        EXPECT_EQ(manage(R"("Other")", R"({"type":"setTitle","payload":"x"})", *main),
                  "err webview not found: invalid label or it was closed");
        EXPECT_EQ(manage(R"("nobody")", R"({"type":"title"})", *main),
                  "err webview not found: invalid label or it was closed");
        EXPECT_EQ(title_of(*other_window), "from main");
    });
}

// Answers are compared as exact text, so key order and number form count too: a scale factor must
// read `1.0`, not `1`.
TEST_F(WindowModule, GettersAnswerTheirJsonValues) {
    // The second monitor has no name, which must come out as JSON `null` and not as an empty
    // string or a dropped key. The first entry is the one `primaryMonitor` answers.
    h.loop->monitors() = {tk::Monitor{"Virtual-1", {1280, 1024}, {0, 0}, 1.0},
                          tk::Monitor{std::nullopt, {800, 600}, {1280, 0}, 2.0}};
    h.run_worker([&] {
        // State is set on the native window itself, so a wrong answer below points at the getter
        // and not at a setter. Values differ from the defaults where that helps, such as a
        // negative x and a non-ASCII title that must come back unescaped.
        h.on_loop([&] {
            auto& w = native(*main_window);
            w.set_title("Rx — 処方");
            w.set_inner_size(tk::PixelSize{640, 480});
            w.set_outer_position(tk::PixelPosition{-20, 30});
            w.set_resizable(false);
            w.set_fullscreen(true);
        });
        struct Row {
            const char* type;
            std::string answer;
        };
        const std::vector<Row> rows{
            {"scaleFactor", "ok 1.0"},
            {"innerSize", R"(ok {"width":640,"height":480})"},
            {"outerPosition", R"(ok {"x":-20,"y":30})"},
            {"isFullscreen", "ok true"},
            {"isMinimized", "ok false"},
            {"isResizable", "ok false"},
            {"isDecorated", "ok true"},
            {"isVisible", "ok true"},
            {"title", R"(ok "Rx — 処方")"},
            {"theme", R"(ok "light")"},
            {"primaryMonitor",
             R"(ok {"name":"Virtual-1","size":{"width":1280,"height":1024},"position":{"x":0,"y":0},"scaleFactor":1.0})"},
            {"availableMonitors",
             R"(ok [{"name":"Virtual-1","size":{"width":1280,"height":1024},"position":{"x":0,"y":0},"scaleFactor":1.0},)"
             R"({"name":null,"size":{"width":800,"height":600},"position":{"x":1280,"y":0},"scaleFactor":2.0}])"},
        };
        for (const auto& row : rows) {
            // Doubled braces are fmt's escape for literal ones: the row "title" becomes
            // `{"type":"title"}`, with no payload key at all.
            EXPECT_EQ(manage(fmt::format(R"({{"type":"{}"}})", row.type)), row.answer) << row.type;
        }
        // The answer is the target's, not the caller's.
        EXPECT_EQ(manage(R"("other")", R"({"type":"isResizable","payload":null})", *main), "ok true");
    });
}

TEST_F(WindowModule, SettersReachTheWindowAndAnswerNull) {
    h.run_worker([&] {
        // Attention is asked of windows without the focus only.
        h.on_loop([&] { native(*main_window).state().attributes.focused = false; });
        // The list mixes the accepted shapes on purpose: a payload with a value, a null payload,
        // no payload key, and the array form `["minimize",null]` in place of an object. Sizes come
        // both as Physical and as Logical with a fraction.
        const char* commands[] = {
            R"({"type":"setResizable","payload":false})",
            R"({"type":"setDecorations","payload":false})",
            R"({"type":"setAlwaysOnTop","payload":true})",
            R"({"type":"setSize","payload":{"type":"Physical","data":{"width":700,"height":500}}})",
            R"({"type":"setMaxSize","payload":{"type":"Logical","data":{"width":900.5,"height":800}}})",
            R"({"type":"setMinSize"})",
            R"({"type":"setPosition","payload":{"type":"Physical","data":{"x":-20,"y":15}}})",
            R"({"type":"setCursorIcon","payload":"Hand"})",
            R"({"type":"requestUserAttention","payload":null})",
            R"({"type":"startDragging"})",
            R"({"type":"print"})",
            R"(["minimize",null])",
        };
        for (const char* cmd : commands) {
            EXPECT_EQ(manage(cmd), "ok null") << cmd;
        }
        // "ok null" alone does not prove that a setter did anything, so the effects are read back
        // from the native window in one visit to the loop.
        h.on_loop([&] {
            auto& w = native(*main_window);
            const auto& a = w.state().attributes;
            EXPECT_FALSE(a.resizable);
            EXPECT_FALSE(a.decorations);
            EXPECT_TRUE(a.always_on_top);
            EXPECT_EQ(w.inner_size(), (tk::PixelSize{700, 500}));
            // `setMinSize` was sent without a payload, which means no minimum. `setMaxSize` had
            // one, so its limit must be present.
            EXPECT_FALSE(a.min_inner_size);
            EXPECT_TRUE(a.max_inner_size);
            EXPECT_EQ(w.outer_position(), (tk::PixelPosition{-20, 15}));
            EXPECT_EQ(w.state().cursor_icon, tk::CursorShape::Hand);
            // A null payload still makes a request, one without a level. The counter tells that
            // apart from a request that never arrived, since `attention` is empty in both cases.
            EXPECT_EQ(w.state().attention_requests, 1);
            EXPECT_EQ(w.state().attention, std::nullopt);
            EXPECT_EQ(w.state().drags, 1);
            EXPECT_TRUE(w.is_minimized());
        });
        // Printing leaves no mark on the window state; it is a script run in the webview, so the
        // script log is where it shows.
        EXPECT_THAT(scripts(main_window->dispatcher.window_id()), ::testing::Contains("window.print()"));
    });
}

// Each toggle reads the current state and sends the opposite, so two in a row return to the start:
// false, true, false.
TEST_F(WindowModule, TogglesReadFirstAndTheInternalOneNeedsAResizableWindow) {
    h.run_worker([&] {
        auto maximized = [&] {
            bool on = false;
            h.on_loop([&] { on = native(*main_window).is_maximized(); });
            return on;
        };
        EXPECT_EQ(manage(R"({"type":"toggleMaximize"})"), "ok null");
        EXPECT_TRUE(maximized());
        EXPECT_EQ(manage(R"({"type":"toggleMaximize"})"), "ok null");
        EXPECT_FALSE(maximized());
        EXPECT_EQ(manage(R"({"type":"__toggleMaximize"})"), "ok null");
        EXPECT_TRUE(maximized());
        EXPECT_EQ(manage(R"({"type":"__toggleMaximize"})"), "ok null");
        EXPECT_FALSE(maximized());

        // On a window that cannot be resized the internal toggle does nothing yet still answers
        // "ok null". Only the state read afterwards shows the difference.
        EXPECT_EQ(manage(R"({"type":"setResizable","payload":false})"), "ok null");
        EXPECT_EQ(manage(R"({"type":"__toggleMaximize"})"), "ok null");
        EXPECT_FALSE(maximized());
        // The page's own toggle does not ask.
        EXPECT_EQ(manage(R"({"type":"toggleMaximize"})"), "ok null");
        EXPECT_TRUE(maximized());
    });
}

TEST_F(WindowModule, IconsAreCheckedBeforeAnythingIsSent) {
    h.run_worker([&] {
        // Six bytes do not make whole pixels, as each pixel takes four.
        EXPECT_THAT(manage(R"({"type":"setIcon","payload":{"icon":{"rgba":[1,2,3,4,5,6],"width":1,"height":1}}})"),
                    ::testing::StartsWith("err runtime error: invalid icon: "));
        // Four bytes are one whole pixel, but 2 by 1 needs eight. The byte count must fit the
        // stated size, not just be a multiple of four.
        EXPECT_THAT(manage(R"({"type":"setIcon","payload":{"icon":{"rgba":[1,2,3,4],"width":2,"height":1}}})"),
                    ::testing::StartsWith("err runtime error: invalid icon: "));
        // Read after both refusals, so neither left an icon behind; the valid one that follows
        // then has to change this.
        h.on_loop([&] { EXPECT_FALSE(native(*main_window).state().attributes.icon); });
        EXPECT_EQ(manage(R"({"type":"setIcon","payload":{"icon":{"rgba":[255,0,0,255],"width":1,"height":1}}})"),
                  "ok null");
        h.on_loop([&] { EXPECT_TRUE(native(*main_window).state().attributes.icon); });
        // A path string is not an accepted icon form. The answer is about the shape of the data,
        // not the "invalid icon" text given for bad pixels.
        EXPECT_EQ(manage(R"({"type":"setIcon","payload":{"icon":"/usr/share/icons/x.png"}})"),
                  "err data did not match any variant of untagged enum IconDto");
    });
}

// Close goes without a close request, so nothing can hold it back; what is
// sent to the window afterwards answers as a gone window does.
TEST_F(WindowModule, CloseCannotBeHeldBackAndAGoneWindowAnswersAsGone) {
    // Declared before the listener that captures it by reference, and looked at only after the
    // worker is done.
    std::vector<std::string> requests;
    other_window->dispatcher.add_window_listener([&](const runtime::WindowStateEvent& event) {
        if (event.is<runtime::WindowStateEvent::CloseRequested>()) requests.push_back("close requested");
    });
    h.run_worker([&] {
        EXPECT_EQ(manage(R"("other")", R"({"type":"close"})", *main), "ok null");
        // An empty round trip to the loop, placed between the close and the check that the window
        // is gone.
        h.on_loop([] {});
        bool gone = false;
        // A native id of 0 is how the harness reports that the window no longer exists.
        h.on_loop([&] { gone = h.native(other_window->dispatcher.window_id()) == 0; });
        EXPECT_TRUE(gone);
        // The caller's own handle outlives its window.
        EXPECT_EQ(manage("null", R"({"type":"setTitle","payload":"late"})", *other), "ok null") << "setter";
        // The null label resolves to the caller's own handle. A getter has to wait for a reply,
        // which a gone window never gives, so it fails where the setter above, which only sends,
        // still answers ok. `toggleMaximize` fails as well because it reads before it sends.
        EXPECT_EQ(manage("null", R"({"type":"innerSize"})", *other),
                  "err runtime error: failed to receive message from webview");
        EXPECT_EQ(manage("null", R"({"type":"toggleMaximize"})", *other),
                  "err runtime error: failed to receive message from webview");
    });
    EXPECT_TRUE(requests.empty());
}

// With the loop itself ended, sending already fails, so setters, getters and close share one
// error. That differs from a closed window under a running loop, where the send works and only the
// reply is missing.
TEST_F(WindowModule, LoopGoneAnswersTheSendFailure) {
    // Quits as soon as the loop starts its callbacks, so `h.run()` returns and the calls below
    // meet a finished loop.
    h.runtime.start_callbacks.push_back([&](auto&) { h.loop->quit(0); });
    h.run();
    // The calls still come from a thread other than the one that ran the loop, as a page command's
    // would. It is joined at once, since the lambda captures by reference.
    std::thread([&] {
        EXPECT_EQ(manage(R"({"type":"center"})"), "err runtime error: failed to send message to the webview");
        EXPECT_EQ(manage(R"({"type":"isFocused"})"), "err runtime error: failed to send message to the webview");
        EXPECT_EQ(manage(R"({"type":"close"})"), "err runtime error: failed to send message to the webview");
    }).join();
}

// Follows a window from the page's call to its native webview, then checks what other windows are
// told of it and which labels are turned down.
TEST_F(WindowModule, CreateWebviewOpensAWindowForThePage) {
    h.run_worker([&] {
        EXPECT_EQ(call(R"({"cmd":"createWebview","data":{"options":{"label":"second","title":"Second",
                          "additionalBrowserArgs":"--remote-debugging-port=9222","width":420,"height":310}}})",
                       *main),
                  "ok null");
        // Found at once, and its messages follow its build.
        EXPECT_EQ(manage(R"("second")", R"({"type":"setTitle","payload":"renamed"})", *main), "ok null");
        EXPECT_EQ(manage(R"("second")", R"({"type":"title"})", *main), R"(ok "renamed")");
        EXPECT_EQ(manage(R"("second")", R"({"type":"innerSize"})", *main), R"(ok {"width":420,"height":310})");

        auto second = core::find_window_by_label(*manager, "second");
        // A failed ASSERT returns from the enclosing lambda only. Here that ends the worker's body
        // before `second` is dereferenced; the one inside `on_loop` leaves just that inner lambda.
        ASSERT_TRUE(second);
        h.on_loop([&] {
            auto* webview = webview_of(second->window_id());
            ASSERT_NE(webview, nullptr);
            // The page did pass `additionalBrowserArgs`, but the value is not carried over to the
            // webview's builder.
            EXPECT_EQ(webview->builder().additional_browser_args, std::nullopt);
            EXPECT_FALSE(webview->builder().initialization_scripts.empty());
        });
        // The creating window gets both a refreshed list of labels and the created event. The
        // scripts are joined into one string so that the checks do not depend on which script
        // holds which part.
        const auto main_scripts = scripts(main_window->dispatcher.window_id());
        std::string all;
        for (const auto& s : main_scripts) all += s + "\n";
        EXPECT_THAT(all, HasSubstr(R"(window.__ZAVIK_METADATA__.__windows = ["main","other","second"])"));
        EXPECT_THAT(all, HasSubstr("zavik://window-created"));
        EXPECT_THAT(all, HasSubstr(R"({"label":"second"})"));
        std::string own;
        for (const auto& s : scripts(second->window_id())) own += s + "\n";
        // The new window is not sent the event about its own creation.
        EXPECT_THAT(own, ::testing::Not(HasSubstr("zavik://window-created")));

        // A label already in use is refused, and so is one with a space, each with its own text.
        // The label set checked afterwards shows that a refused call leaves no entry behind.
        EXPECT_EQ(call(R"({"cmd":"createWebview","data":{"options":{"label":"other"}}})", *main),
                  "err a window with label `other` already exists");
        EXPECT_EQ(call(R"({"cmd":"createWebview","data":{"options":{"label":"bad label"}}})", *main),
                  "err runtime error: Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
        EXPECT_EQ(manager->window_labels(), (std::set<std::string>{"main", "other", "second"}));
    });
}

// Names the decoders do not know, and names in the wrong place, answer the
// allow-list texts; the module itself runs.
TEST_F(WindowModule, UnknownNamesAnswerTheAllowListTexts) {
    struct Row {
        const char* message;
        const char* answer;
    };
    // The rows fail at different depths: an operation used as the outer `cmd`, a known but
    // disabled operation, an unknown operation, and a known operation with a payload that does not
    // decode. The last two kinds share the general 'window' text.
    const Row rows[] = {
        {R"({"cmd":"setTitle","data":"x"})", "err 'window > setTitle' not in the allowlist"},
        {R"({"cmd":"toggleMaximize","data":null})", "err 'window > maximize and window > unmaximize' not in the allowlist"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"__toggleDevtools"}}})", "err 'devtools' not in the allowlist"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setTitles","payload":"x"}}})", "err 'window' not in the allowlist"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"setSize","payload":{"type":"Device","data":{"width":1,"height":1}}}}})",
         "err 'window' not in the allowlist"},
        {R"({"cmd":"manage","data":{"cmd":{"type":"requestUserAttention","payload":{"type":"critical"}}}})",
         "err 'window' not in the allowlist"},
        {R"({"cmd":"Window","data":null})",
         "err The `Window` module is not enabled. You must enable one of its APIs in the allowlist."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(call(row.message, *main), row.answer) << row.message;
    }
}

}  // namespace

namespace {

// What a page hands the window system is held at the toolkit: a title past
// 64 KiB is cut on a character boundary, sizes and positions past twice the
// display are held there, an icon side past 1024 is refused; each call is
// answered, and the window reads back what the toolkit keeps.
TEST_F(WindowModule, TitlesSizesAndIconsAreBoundedAtTheToolkit) {
    h.run_worker([&] {
        // 65,535 ASCII bytes and then a two-byte character astride the bound.
        const std::string title = std::string(65535, 'x') + std::string(3, 'a') + "\xC3\xA9" + std::string(10, 'y');
        // 65,535 + 1 = 65,536 bytes, exactly 64 KiB. Here the bound falls between two ASCII
        // characters, so the cut keeps everything up to it.
        const std::string cut = std::string(65535, 'x') + "a";
        EXPECT_EQ(manage(R"({"type":"setTitle","payload":")" + title + R"("})"), "ok null");
        EXPECT_EQ(title_of(*main_window), cut);
        // The two-byte character fills offsets 65,535 and 65,536, so only its first byte would
        // fit. The whole character is dropped and 65,535 bytes remain.
        const std::string astride = std::string(65535, 'x') + "\xC3\xA9";
        EXPECT_EQ(manage(R"({"type":"setTitle","payload":")" + astride + R"("})"), "ok null");
        EXPECT_EQ(title_of(*main_window), std::string(65535, 'x'));

        // Takes the largest signed and unsigned 32-bit values. Both are held at 3840 by 2160,
        // twice a display of 1920 by 1080.
        EXPECT_EQ(manage(R"({"type":"setSize","payload":{"type":"Physical","data":{"width":2147483647,"height":4294967295}}})"),
                  "ok null");
        EXPECT_EQ(manage(R"({"type":"innerSize"})"), R"(ok {"width":3840,"height":2160})");
        // 1e300 is past the range of any integer pixel type and -5 is below zero. The first is
        // held at the upper bound, the second at 0.
        EXPECT_EQ(manage(R"({"type":"setSize","payload":{"type":"Logical","data":{"width":1e300,"height":-5}}})"), "ok null");
        EXPECT_EQ(manage(R"({"type":"innerSize"})"), R"(ok {"width":3840,"height":0})");
        // Positions are bounded on both sides, so y stops at -2160 and not at 0 as a size does.
        EXPECT_EQ(manage(R"({"type":"setPosition","payload":{"type":"Physical","data":{"x":2147483647,"y":-2147483648}}})"),
                  "ok null");
        EXPECT_EQ(manage(R"({"type":"outerPosition"})"), R"(ok {"x":3840,"y":-2160})");
        // The minimum is itself held at 3840 by 2160 and then applied to the open window: the
        // height left at 0 by the previous step grows to 2160.
        EXPECT_EQ(manage(R"({"type":"setMinSize","payload":{"type":"Logical","data":{"width":1e9,"height":1e9}}})"),
                  "ok null");
        EXPECT_EQ(manage(R"({"type":"innerSize"})"), R"(ok {"width":3840,"height":2160})");
        EXPECT_EQ(manage(R"({"type":"setMinSize","payload":null})"), "ok null");

        // Writes `width * height * 4` ones, so the byte count always fits the size and a refusal
        // can only come from the sides. The product is taken in 64 bits to keep it from wrapping.
        // The opening bracket is in the string, the closing one in the format; 0 by 0 gives `[]`.
        const auto icon = [&](std::uint32_t width, std::uint32_t height) {
            std::string rgba = "[";
            for (std::uint64_t i = 0; i < std::uint64_t{width} * height * 4; ++i) rgba += i ? ",1" : "1";
            return manage(fmt::format(R"({{"type":"setIcon","payload":{{"icon":{{"rgba":{}],"width":{},"height":{}}}}}}})",
                                      rgba, width, height));
        };
        const std::string refused = "err runtime error: invalid icon: OS error when instantiating the icon: each side "
                                    "must be 1 to 1024 pixels, not ";
        EXPECT_EQ(icon(65536, 1), refused + "65536x1");
        EXPECT_EQ(icon(1, 1025), refused + "1x1025");
        EXPECT_EQ(icon(0, 0), refused + "0x0");
        // A side of exactly 1024 is still accepted, so the bound is inclusive.
        EXPECT_EQ(icon(1024, 2), "ok null");

        // A page's window at creation: its title and sizes the same way.
        EXPECT_EQ(call(fmt::format(R"({{"cmd":"createWebview","data":{{"options":{{"label":"big","title":"{}",
                          "minWidth":1e9,"minHeight":1e9,"x":1e12,"y":-1e12}}}}}})",
                                   std::string(70000, 't')),
                       *main),
                  "ok null");
        // Only the length is compared: 5 characters for `ok ""` plus 65,536 for the title, which
        // was cut from 70,000.
        EXPECT_EQ(manage(R"("big")", R"({"type":"title"})", *main).size(), std::string("ok \"\"").size() + 65536);
        EXPECT_EQ(manage(R"("big")", R"({"type":"outerPosition"})", *main), R"(ok {"x":3840,"y":-2160})");
    });
}

// The bound is taken under the window table's lock: createWebview calls
// made at once never pass it together.
TEST_F(WindowModule, ConcurrentCreateWebviewCallsNeverPassTheWindowBound) {
    const std::size_t most = manager->settings()->limits.maxWindows;
    // Also keeps `most - 2` below from wrapping around, as it is unsigned.
    ASSERT_GE(most, 2u);  // "main" and "other" are open already
    // Two places are taken, so `most - 2` calls can succeed and 8 must fail. With a bound of 10,
    // that is 16 calls, 8 windows opened and 8 refusals.
    const std::size_t calls = most + 6;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<std::string> answers(calls);
    h.run_worker([&] {
        // Holds every thread at the start until all have been created, so the calls overlap
        // instead of running one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < calls; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds since the threads are joined before this scope
            // ends.
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                answers[i] = call(fmt::format(R"({{"cmd":"createWebview","data":{{"options":{{"label":"w{}"}}}}}})", i),
                                  *main);
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
    });
    const auto refusal = fmt::format("err runtime error: failed to create webview: at most {} windows may be open at once", most);
    // Exact counts, not upper limits: too many successes would mean that two calls took the last
    // place together, too few that a call was refused while there was room.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok null"), static_cast<long>(most - 2));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), refusal), static_cast<long>(calls - (most - 2)));
    EXPECT_EQ(manager->window_labels().size(), most);
}

// What a new window's webview loads and sends is bounded before WebKit sees it.
TEST_F(WindowModule, CreateWebviewRefusesAnUrlOrUserAgentPastItsBound) {
    // The 20-byte prefix comes on top of the full 2,097,152 bytes, so the URL is 20 bytes past its
    // bound.
    const std::string too_long_url = "https://example.com/" + std::string(2 * 1024 * 1024, 'u');
    // One byte past the bound of 4096.
    const std::string too_long_agent(4097, 'a');
    h.run_worker([&] {
        EXPECT_EQ(call(fmt::format(R"({{"cmd":"createWebview","data":{{"options":{{"label":"u","url":"{}"}}}}}})",
                                   too_long_url),
                       *main),
                  fmt::format("err runtime error: failed to create webview: the URL has {} bytes, and a window takes "
                              "at most 2097152",
                              too_long_url.size()));
        EXPECT_EQ(call(fmt::format(R"({{"cmd":"createWebview","data":{{"options":{{"label":"a","userAgent":"{}"}}}}}})",
                                   too_long_agent),
                       *main),
                  "err runtime error: failed to create webview: the user agent has 4097 bytes, and a window takes at "
                  "most 4096");
        EXPECT_EQ(call(R"({"cmd":"createWebview","data":{"options":{"label":"fine","userAgent":"agent/1"}}})", *main),
                  "ok null");
        // "main", "other" and "fine". The refused calls for "u" and "a" left no label in the
        // table.
        EXPECT_EQ(manager->window_labels().size(), 3u);
    });
}

}  // namespace

// Window state events as page events: names, payloads, who hears them, and
// the side effects of close requests, destruction and drops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/windows/window_events.hpp"
#include "tests/core/fs_test_util.hpp"
#include "runtime/channels.hpp"

namespace {

using namespace zavik;
using core::PageWindow;
using runtime::WindowStateEvent;

constexpr std::string_view kEmitFn = "__emit_fn";

// One page: its listener table and every script it was sent.
struct Page {
    std::string label;
    // Shared with each PageWindow made from this page, so listeners added later are seen through
    // it too.
    runtime::SharedPageListenerTable listeners = std::make_shared<runtime::PageListenerTable>();
    // Shared for the same reason: the send function outlives the call that made it and still
    // writes where the test reads.
    std::shared_ptr<std::vector<std::string>> scripts = std::make_shared<std::vector<std::string>>();
    bool fail = false;

    PageWindow window() const {
        // The fail flag is copied here, so it takes effect for windows made after it was set. A
        // failing page records no script.
        return PageWindow{label, listeners, [scripts = scripts, fail = fail](std::string script)
                              -> std::expected<void, runtime::RuntimeError> {
                              if (fail) {
                                  return std::unexpected(runtime::RuntimeError::FailedToSendMessage());
                              }
                              scripts->push_back(std::move(script));
                              return {};
                          }};
    }
    // Without a label the listener hears the event from any window; with one it hears only events
    // raised by that window. The page holding the listener can differ from the label it names.
    void listen(std::string_view event, std::optional<std::string> on_label = std::nullopt) {
        core::add_page_listener(*listeners, std::move(on_label), std::string(event), next_id++);
    }
    runtime::PageListenerId next_id = 1;
};

struct Windows {
    // Not owned: the pages must outlive this set and any source made from it.
    std::vector<Page*> pages;
    core::WindowEventSource source_for(const Page& raising) const {
        return core::WindowEventSource{
            .label = raising.label,
            .listeners = raising.listeners,
            .emit_function_name = std::string(kEmitFn),
            .windows =
                [pages = pages] {
                    std::vector<PageWindow> out;
                    for (const auto* page : pages) {
                        out.push_back(page->window());
                    }
                    return out;
                },
            .scopes = {},
        };
    }
};

std::string emitted(std::string_view event, std::string_view source, std::string_view payload) {
    // Event and source are quoted here without escaping, so they must be plain names. The payload
    // is passed as finished JSON.
    return core::emit_script_text(kEmitFn, core::EmitArgs{fmt::format("\"{}\"", event),
                                                           fmt::format("\"{}\"", source), std::string(payload)});
}

TEST(WindowEvents, EachEventHasItsNameAndPayload) {
    using FileDrop = WindowStateEvent::FileDrop;
    struct Case {
        WindowStateEvent event;
        std::string_view name;
        std::string payload;
    };
    // Focus is one event with two page names, chosen by its flag: true gives focus and false gives
    // blur, both with a null payload. A cancelled drop also carries null, while a hover carries
    // the list of paths.
    const std::vector<Case> cases = {
        {{WindowStateEvent::Resize{{800, 600}}}, "zavik://resize", R"({"width":800,"height":600})"},
        {{WindowStateEvent::Move{{-5, 40}}}, "zavik://move", R"({"x":-5,"y":40})"},
        {{WindowStateEvent::Focus{true}}, "zavik://focus", "null"},
        {{WindowStateEvent::Focus{false}}, "zavik://blur", "null"},
        {{WindowStateEvent::ScaleChange{1.5, {1920, 1080}}},
         "zavik://scale-change",
         R"({"scaleFactor":1.5,"size":{"width":1920,"height":1080}})"},
        {{FileDrop{FileDrop::Kind::Hover, {"/a b/c.txt", "/d"}}}, "zavik://file-drop-hover", R"(["/a b/c.txt","/d"])"},
        {{FileDrop{FileDrop::Kind::Cancelled, {}}}, "zavik://file-drop-cancelled", "null"},
        {{WindowStateEvent::ThemeChanged{config::WindowTheme::Dark}}, "zavik://theme-changed", R"("dark")"},
    };
    for (const auto& c : cases) {
        // A new page for each case keeps the script count at one and the listener limited to the
        // name under test.
        Page main{"main"};
        main.listen(c.name);
        Windows windows{{&main}};
        ASSERT_TRUE(core::window_event_to_page_event(windows.source_for(main), c.event)) << c.name;
        ASSERT_EQ(main.scripts->size(), 1u) << c.name;
        EXPECT_EQ(main.scripts->front(), emitted(c.name, "main", c.payload));
    }
}

TEST(WindowEvents, ReachOnlyPagesListeningGloballyOrForTheSource) {
    // The raising page a has no listener, so it hears nothing of its own resize. The page for-self
    // listens for its own label, which is not the source, and deaf listens for another event.
    Page a{"a"}, global{"global"}, for_a{"for-a"}, for_self{"for-self"}, deaf{"deaf"};
    global.listen("zavik://resize");
    for_a.listen("zavik://resize", "a");
    for_self.listen("zavik://resize", "for-self");
    deaf.listen("zavik://move");
    Windows windows{{&a, &global, &for_a, &for_self, &deaf}};

    ASSERT_TRUE(core::window_event_to_page_event(windows.source_for(a), {WindowStateEvent::Resize{{10, 20}}}));

    EXPECT_TRUE(a.scripts->empty());
    // The source in the script is "a", the window that raised the event, and not the label of the
    // page receiving it.
    EXPECT_EQ(*global.scripts, std::vector{emitted("zavik://resize", "a", R"({"width":10,"height":20})")});
    EXPECT_EQ(for_a.scripts->size(), 1u);
    EXPECT_TRUE(for_self.scripts->empty());
    EXPECT_TRUE(deaf.scripts->empty());
}

TEST(WindowEvents, OnlyAListenerForTheOwnWindowHoldsTheCloseBack) {
    struct Case {
        std::optional<std::string> listener_label;
        bool held;
    };
    // A listener for "main" holds the close back. One for any window hears the event but does not
    // hold it, and one for "other" does neither.
    for (const auto& c : std::vector<Case>{{"main", true}, {std::nullopt, false}, {"other", false}}) {
        Page main{"main"};
        main.listen("zavik://close-requested", c.listener_label);
        Windows windows{{&main}};
        auto [tx, rx] = runtime::make_prevent_channel<bool>();
        ASSERT_TRUE(core::window_event_to_page_event(windows.source_for(main),
                                                     {WindowStateEvent::CloseRequested{tx}}));
        // A value in the channel is the request to keep the window open; an empty channel lets the
        // close go on.
        EXPECT_EQ(rx.try_recv().has_value(), c.held) << c.listener_label.value_or("(all)");
        // A page that listens for another window's close hears nothing of this one.
        EXPECT_EQ(main.scripts->size(), c.listener_label == "other" ? 0u : 1u);
    }
}

TEST(WindowEvents, DestroyedWindowLeavesEveryPagesWindowList) {
    Page closed{"closed"}, listening{"listening"}, quiet{"quiet"};
    listening.listen("zavik://destroyed");
    // The run-loop callback has already taken the closed window out of the table.
    Windows remaining{{&listening, &quiet}};

    // The closed page raises the event but is not in the set, so nothing is sent to it.
    ASSERT_TRUE(core::window_event_to_page_event(remaining.source_for(closed), {WindowStateEvent::Destroyed{}}));

    const auto removal = core::remove_window_metadata_script("closed");
    EXPECT_NE(removal.find("filter(w => w.label !== \"closed\")"), std::string::npos);
    // The order matters: a listening page gets the event first and then the script that takes the
    // window off its list.
    EXPECT_EQ(*listening.scripts, (std::vector{emitted("zavik://destroyed", "closed", "null"), removal}));
    // The removal goes out without any listener, since the list is kept in every page.
    EXPECT_EQ(*quiet.scripts, std::vector{removal});
}

TEST(WindowEvents, AFailedDeliveryIsARuntimeError) {
    Page closed{"closed"}, gone{"gone"};
    // This page listens for nothing, so the failure comes from the removal script, which is sent
    // regardless.
    gone.fail = true;
    Windows remaining{{&gone}};
    auto result = core::window_event_to_page_event(remaining.source_for(closed), {WindowStateEvent::Destroyed{}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<core::CoreError::Runtime>());
}

TEST(WindowEvents, DropGrantsFilesAndFoldersOnBothScopesBeforeTheEvent) {
    fstest::TempDir tmp;
    // Three depths are laid out so that a grant for the folder can be told apart from one reaching
    // into its subfolders.
    std::filesystem::create_directories(tmp.path() / "folder" / "sub");
    std::ofstream(tmp.path() / "file.txt") << "x";
    std::ofstream(tmp.path() / "folder" / "direct.txt") << "x";
    std::ofstream(tmp.path() / "folder" / "sub" / "deep.txt") << "x";
    const auto file = tmp.path() / "file.txt";
    const auto folder = tmp.path() / "folder";

    core::FsAccessScope fs_scope, asset_scope;
    Page main{"main"};
    main.listen("zavik://file-drop");
    Windows windows{{&main}};
    auto source = windows.source_for(main);
    bool granted_before_event = false;
    // Returns the test's own two scopes, so the grants can be checked on them after the call.
    source.scopes = [&] { return core::DropScopes{fs_scope, asset_scope}; };
    auto pages = source.windows;
    // The translation asks for the windows in order to send the event, so a grant seen at this
    // moment was made before delivery. The flag starts as false and also proves that this step
    // ran.
    source.windows = [&, pages] {
        granted_before_event = core::fs_scope_check(asset_scope, file);
        return pages();
    };

    using FileDrop = WindowStateEvent::FileDrop;
    ASSERT_TRUE(core::window_event_to_page_event(source, {FileDrop{FileDrop::Kind::Drop, {file, folder}}}));

    EXPECT_TRUE(granted_before_event);
    for (const auto* scope : {&fs_scope, &asset_scope}) {
        EXPECT_TRUE(core::fs_scope_check(*scope, file));
        EXPECT_TRUE(core::fs_scope_check(*scope, folder / "direct.txt"));
        // The folder grant covers its direct entries only: direct.txt passes and sub/deep.txt does
        // not.
        EXPECT_FALSE(core::fs_scope_check(*scope, folder / "sub" / "deep.txt"));
        EXPECT_FALSE(core::fs_scope_check(*scope, tmp.path() / "elsewhere.txt"));
    }
    ASSERT_EQ(main.scripts->size(), 1u);
    // Paths appear in the order they were dropped. They are inserted unescaped, which holds for
    // temporary paths without quotes or backslashes.
    EXPECT_EQ(main.scripts->front(),
              emitted("zavik://file-drop", "main", fmt::format(R"(["{}","{}"])", file.native(), folder.native())));
}

// Only a regular file is granted as a file; a pipe (like a device or a
// socket) takes the folder road, whose grant covers entries below it.
TEST(WindowEvents, DroppedPathsThatAreNotRegularFilesAreNotGrantedAsFiles) {
    fstest::TempDir tmp;
    const auto pipe = tmp.path() / "pipe";
    // The pipe must really exist, since its kind on disk decides the road it takes.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto file = tmp.path() / "file.txt";
    std::ofstream(file) << "x";
    core::FsAccessScope fs_scope, asset_scope;
    Page main{"main"};
    Windows windows{{&main}};
    auto source = windows.source_for(main);
    source.scopes = [&] { return core::DropScopes{fs_scope, asset_scope}; };
    using FileDrop = WindowStateEvent::FileDrop;
    ASSERT_TRUE(core::window_event_to_page_event(source, {FileDrop{FileDrop::Kind::Drop, {pipe, file}}}));
    for (const auto* scope : {&fs_scope, &asset_scope}) {
        // Nothing exists at this path; the check passes on the pattern granted for the pipe as a
        // folder.
        EXPECT_TRUE(core::fs_scope_check(*scope, pipe / "entry"));
        EXPECT_TRUE(core::fs_scope_check(*scope, file));
        // The regular file got a grant for itself alone, so a path below it is refused.
        EXPECT_FALSE(core::fs_scope_check(*scope, file / "entry"));
    }
}

TEST(WindowEvents, CancelledDropGrantsNothing) {
    core::FsAccessScope fs_scope, asset_scope;
    Page main{"main"};
    Windows windows{{&main}};
    auto source = windows.source_for(main);
    bool asked = false;
    source.scopes = [&] {
        asked = true;
        return core::DropScopes{fs_scope, asset_scope};
    };
    using FileDrop = WindowStateEvent::FileDrop;
    // A path is supplied although the drop was cancelled, so the kind of the event and not an
    // empty list is what prevents the grant.
    ASSERT_TRUE(core::window_event_to_page_event(source, {FileDrop{FileDrop::Kind::Cancelled, {"/tmp"}}}));
    // The scopes are not even looked up for a cancelled drop.
    EXPECT_FALSE(asked);
    EXPECT_TRUE(fs_scope.allowed_patterns().empty());
}

TEST(WindowEvents, MenuClickEmitsTheItemTextIdAndIgnoresUnknownIds) {
    Page main{"main"};
    main.listen("zavik://menu");
    Windows windows{{&main}};
    runtime::MenuIdTable ids;
    // Id 7 is known and 8 is not. The unknown id still counts as success but sends nothing, so one
    // script remains at the end.
    ids.ids[7] = "file-open";
    ASSERT_TRUE(core::menu_event_to_page_event(windows.source_for(main), ids, 7));
    ASSERT_TRUE(core::menu_event_to_page_event(windows.source_for(main), ids, 8));
    EXPECT_EQ(*main.scripts, std::vector{emitted("zavik://menu", "main", R"("file-open")")});
}

}  // namespace

// Window creation: the table entry, the metadata refresh in every page and
// the created event for the other windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/windows/window_create.hpp"
#include "core/windows/window_prepare.hpp"
#include "platform/toolkit/headless/headless_toolkit.hpp"
#include "tests/core/fs_test_util.hpp"

namespace {

using namespace zavik;
namespace headless = platform::toolkit::headless;
using ::testing::HasSubstr;

// Creates windows on the headless backend and reads back the scripts their pages ran. The fixture
// wires the parts in order: the loop goes into the runtime, the manager is made from the generated
// context, the access scopes are stored in its state, and the application handle joins runtime and
// manager. Windows then pass through one helper, and a page's scripts are found by matching native
// windows to window ids. The tests cover the announcement to other pages, a refused label, a
// replaced table entry and the release of the manager.
struct Creating : ::testing::Test {
    fstest::TempDir tmp;
    fstest::EnvGuard env;
    headless::HeadlessEventLoop* loop = nullptr;
    runtime::Runtime runtime;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;

    void SetUp() override {
        env.set("XDG_DATA_HOME", tmp.str("data-home"));
        auto owned = std::make_unique<headless::HeadlessEventLoop>();
        // The runtime owns the loop from the next line on; this pointer is valid only until the
        // runtime is replaced.
        loop = owned.get();
        runtime = runtime::create_runtime_shared_state(std::move(owned));
        auto builder = core::new_application_builder();
        manager = core::new_core_manager(config::generated_context(), core::take_core_manager_parts(builder));
        manager->state()->manage(core::AccessScopes{core::IpcScope({}), core::FsAccessScope(), core::FsAccessScope()});
        app = core::make_application_handle(runtime, manager);
    }

    std::expected<core::WindowHandle, core::CoreError> create(std::string label) {
        // The builder keeps a pointer to the fixture's runtime and a copy of the handle, so SetUp
        // must have filled app before this runs.
        core::WindowBuilder builder{.reach = &runtime, .app = *app, .label = std::move(label)};
        builder.webview.url = config::WindowUrl{config::AppPath{"index.html"}};
        builder.make_ipc_handler = core::make_held_ipc_handler;
        return core::create_window(std::move(builder));
    }

    // The scripts the window's page has run so far.
    std::vector<std::string> scripts(const core::WindowHandle& window) const {
        // The loop knows native windows and the handle knows a window id, so the runtime's id
        // table links the two. No match is recorded as a test failure and gives an empty list.
        for (auto native : loop->windows()) {
            if (runtime.context.window_ids->find(native) == window.window_id()) {
                return loop->webview(native)->scripts_run();
            }
        }
        ADD_FAILURE() << "no webview for " << window.label();
        return {};
    }
};

std::size_t count_with(const std::vector<std::string>& scripts, std::string_view text) {
    // Counts scripts that contain the text, not occurrences: a script holding it twice counts
    // once.
    return static_cast<std::size_t>(
        std::count_if(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.find(text) != s.npos; }));
}

TEST_F(Creating, EveryPageLearnsTheNewListAndOnlyTheOthersGetTheEvent) {
    auto main = create("main");
    ASSERT_TRUE(main) << main.error().debug();
    // Found as soon as the call returns.
    ASSERT_TRUE(core::find_window_by_label(*manager, "main"));
    EXPECT_EQ(core::find_window_by_label(*manager, "main")->window_id(), main->window_id());

    auto second = create("second");
    ASSERT_TRUE(second) << second.error().debug();
    ASSERT_TRUE(core::find_window_by_label(*manager, "second"));

    // Names both labels, so the refresh sent when "main" was alone does not match and the count of
    // one belongs to the second creation.
    const std::string refresh = R"(window.__ZAVIK_METADATA__.__windows = ["main","second"].map()";
    for (const auto* window : {&*main, &*second}) {
        EXPECT_EQ(count_with(scripts(*window), refresh), 1u) << window->label();
    }
    const auto main_scripts = scripts(*main);
    EXPECT_EQ(count_with(main_scripts, "zavik://window-created"), 1u);
    // Being the last script, the event came after the list refresh, so a listener in the main page
    // already sees the new window in the list.
    EXPECT_THAT(main_scripts.back(), HasSubstr(R"("zavik://window-created")"));
    EXPECT_THAT(main_scripts.back(), HasSubstr(R"({"label":"second"})"));
    EXPECT_EQ(count_with(scripts(*second), "zavik://window-created"), 0u);
}

TEST_F(Creating, ATakenLabelIsRefusedAndNoPageHearsOfIt) {
    auto main = create("main");
    ASSERT_TRUE(main);
    // The whole script list is kept, so any refresh or event caused by the refused creation would
    // show as a difference.
    const auto before = scripts(*main);
    auto again = create("main");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a window with label `main` already exists");
    EXPECT_EQ(scripts(*main), before);
    // The refusal leaves no stray native window behind.
    EXPECT_EQ(loop->windows().size(), 1u);
    EXPECT_EQ(core::find_window_by_label(*manager, "main")->window_id(), main->window_id());
}

TEST_F(Creating, AttachingUnderATakenLabelReplacesTheEntry) {
    auto main = create("main");
    ASSERT_TRUE(main);
    // Two windows of one label prepared before either was attached: the
    // later attachment wins, and the label is never missing meanwhile.
    runtime::WebviewSettings webview;
    webview.url = config::WindowUrl{config::AppPath{"index.html"}};
    // Going through the runtime directly passes by the label check that refused the second "main"
    // in the test above.
    auto request = runtime::new_window_request({}, std::move(webview), "main");
    ASSERT_TRUE(request);
    auto built = runtime::create_window_on_loop_thread(runtime, std::move(*request));
    ASSERT_TRUE(built);
    auto replacing = core::attach_window(*manager, *app, *built);
    EXPECT_EQ(core::find_window_by_label(*manager, "main")->window_id(), replacing.window_id());
    // The old handle is still held in main, which allows the two ids to be compared after the
    // entry was replaced.
    EXPECT_NE(replacing.window_id(), main->window_id());
    EXPECT_EQ(core::window_labels(*manager).size(), 1u);
}

TEST_F(Creating, TheManagerGoesWithTheApplication) {
    // The returned handle is a temporary that ends with this statement, so the test itself keeps
    // no window alive.
    ASSERT_TRUE(create("main"));
    ASSERT_TRUE(create("second"));
    // Nothing the manager stores may hold the manager: once the application
    // and the runtime (its windows, its loop and the loop's queue) are gone,
    // so is the manager, and every window destructor has run.
    std::weak_ptr<core::CoreManager> weak = manager;
    app.reset();
    manager.reset();
    loop = nullptr;
    // Assigning an empty runtime drops the old one with its loop, which is why the loop pointer is
    // cleared first.
    runtime = runtime::Runtime{};
    EXPECT_TRUE(weak.expired());
}

}  // namespace

/*
 * Creates windows in two ways, queued through `queue_window_creation` and directly through
 * `create_window_on_loop_thread`, and checks what reaches the window, its webview and the
 * browsing-context store. Queuing hands back a label and dispatcher without telling whether the
 * window could be built, so those tests ask a getter to find out. Direct creation leaves a webview
 * that the tests look up on the loop and feed with simulated messages, navigations and file drops.
 * The last two tests follow a browsing context from creation until its window is removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "runtime/close_exit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;

TEST(WindowCreation, QueuedFromAWorkerIsBuiltOnTheLoopThreadUnderARandomId) {
    Harness h;
    auto main = h.create();
    std::optional<CreatedWindow> queued;
    std::optional<std::string> title;
    std::thread worker;
    // The callback runs once the loop is going, so the worker's questions can be answered. The
    // worker closes both windows at its end, which lets `h.run()` return.
    h.runtime.start_callbacks.push_back([&](auto&) {
        worker = std::thread([&] {
            auto request = testing::test_request("second");
            request.window_builder.attributes.title = "Second";
            auto created = queue_window_creation(h.context, std::move(request));
            ASSERT_TRUE(created);
            queued = *created;
            // The getter gets its answer from the loop, so reading `Second` shows that the window
            // was really built there. The `?` keeps a failed getter apart from a title that was
            // never set.
            title = created->dispatcher.get_title().value_or("?");
            (void)main.dispatcher.close();
            (void)created->dispatcher.close();
        });
    });
    h.run();
    // The join comes before the checks because `queued` and `title` are written by the worker.
    worker.join();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->label, "second");
    EXPECT_EQ(title, "Second");
    EXPECT_NE(queued->dispatcher.window_id(), main.dispatcher.window_id());
    // Drawn from the full 64-bit range, not counted.
    EXPECT_GT(queued->dispatcher.window_id() | main.dispatcher.window_id(), 0xFFFFFFFFull);
}

TEST(WindowCreation, FailedQueuedCreationIsLoggedAndAnswersLikeAClosedWindow) {
    Harness h;
    auto main = h.create();
    std::optional<std::expected<std::string, RuntimeError>> title;
    h.runtime.start_callbacks.push_back([&](auto&) {
        // `main` already has its webview, so the failure falls on the window queued next.
        h.loop->fail_next_webview("no engine");
        ::testing::internal::CaptureStderr();
        // This runs on the loop thread, where creation is attempted within the call itself; that
        // is why the log line falls inside the stderr capture.
        auto created = queue_window_creation(h.context, testing::test_request("broken"));
        auto log = ::testing::internal::GetCapturedStderr();
        // The call succeeds although the window was not built. The caller learns of it from the
        // log or from the first getter.
        ASSERT_TRUE(created);
        EXPECT_THAT(log, ::testing::HasSubstr("failed to create window `broken`: failed to create webview: no engine"));
        title = created->dispatcher.get_title();
        (void)main.dispatcher.close();
    });
    h.run();
    ASSERT_FALSE(*title);
    EXPECT_TRUE(title->error().is<RuntimeError::FailedToReceiveMessage>());
}

TEST(WindowCreation, WebviewGetsTheRequestsHandlersAndScripts) {
    Harness h;
    auto request = testing::test_request("main");
    request.url = "zavik://localhost/index.html";
    // The attributes are moved in and assigned back, and scripts keep the order in which they were
    // added.
    request.webview = add_initialization_script(std::move(request.webview), "first()");
    request.webview = add_initialization_script(std::move(request.webview), "second()");
    std::vector<std::pair<std::string, std::string>> posted;
    request.ipc_handler = [&](const CreatedWindow& window, std::string text) {
        posted.emplace_back(window.label, std::move(text));
    };
    std::vector<std::string> asked;
    request.navigation_handler = [&](const base::Url& url) {
        asked.push_back(url.str());
        return url.str().starts_with("zavik:");
    };
    auto created = create_window_on_loop_thread(h.runtime, std::move(request));
    ASSERT_TRUE(created);
    // The lookup takes two steps: from the dispatcher's window id to the native id, and from there
    // to the loop's webview.
    auto* webview = h.loop->webview(h.native(created->dispatcher.window_id()));
    ASSERT_NE(webview, nullptr);
    EXPECT_THAT(webview->builder().initialization_scripts, ::testing::ElementsAre("first()", "second()"));
    EXPECT_EQ(webview->url(), "zavik://localhost/index.html");
    webview->simulate_ipc("hello");
    EXPECT_THAT(posted, ::testing::ElementsAre(std::pair<std::string, std::string>{"main", "hello"}));
    EXPECT_FALSE(webview->simulate_navigation("https://elsewhere.example/"));
    // Text that does not parse as a URL is let through without asking the handler, so `asked`
    // below holds just the first address.
    EXPECT_TRUE(webview->simulate_navigation("not a url"));
    EXPECT_THAT(asked, ::testing::ElementsAre("https://elsewhere.example/"));
    // No window-event listener: the drop is not taken.
    EXPECT_FALSE(webview->simulate_file_drop({platform::toolkit::FileDrop::Kind::Drop, {"/tmp/a"}}));
}

TEST(WindowCreation, BrowsingContextsFollowTheAutomationSwitch) {
    struct Case {
        const char* value;
        bool shared;
    };
    // Sharing needs exactly `true`: other case, `1` or a trailing space leaves each window with
    // its own context.
    for (auto [value, shared] : {Case{"TRUE", false}, Case{"1", false}, Case{"true ", false}, Case{"true", true}}) {
        SCOPED_TRACE(value);
        ::setenv("ZAVIK_AUTOMATION", value, 1);
        Harness h;
        // Creation consumes a request, so each window gets a fresh one. Both name the same data
        // directory, which alone does not make them share a context.
        auto request = [] {
            auto r = testing::test_request("w");
            r.webview.data_directory = "/tmp/zavik-data";
            return r;
        };
        auto first = create_window_on_loop_thread(h.runtime, request());
        auto second = create_window_on_loop_thread(h.runtime, request());
        auto* a = h.loop->webview(h.native(first->dispatcher.window_id()));
        auto* b = h.loop->webview(h.native(second->dispatcher.window_id()));
        EXPECT_EQ(a->context() == b->context(), shared);
        EXPECT_EQ(h.context.web_contexts->contexts.size(), shared ? 1u : 2u);
        // Closing a window drops its own context, but never a shared one.
        remove_closed_window(first->dispatcher.window_id(), *h.context.windows);
        // Unshared, 2 contexts become 1; shared, the single one stays. Both cases therefore end at
        // 1.
        EXPECT_EQ(h.context.web_contexts->contexts.size(), 1u);
    }
    ::unsetenv("ZAVIK_AUTOMATION");
}

// A closed window's context leaves the store even while something else still
// shares its webview; the webview keeps the context until it goes itself.
TEST(WindowCreation, AClosedWindowsContextLeavesTheStoreWhateverSharesItsWebview) {
    Harness h;
    auto created = create_window_on_loop_thread(h.runtime, testing::test_request("w"));
    ASSERT_TRUE(created);
    std::shared_ptr<platform::toolkit::Webview> share;
    {
        // The borrowed records are confined to this block, so the table is not held when
        // `remove_closed_window` is given it.
        auto records = h.context.windows->borrow();
        share = std::get<WebviewWindow>(records->at(created->dispatcher.window_id()).window).handle->webview;
    }
    auto* webview = h.loop->webview(h.native(created->dispatcher.window_id()));
    // A weak pointer watches the context without keeping it alive; a shared one would make the
    // last expectation fail.
    std::weak_ptr<platform::toolkit::BrowsingContext> context = webview->context();
    ASSERT_EQ(h.context.web_contexts->contexts.size(), 1u);
    remove_closed_window(created->dispatcher.window_id(), *h.context.windows);
    EXPECT_EQ(h.context.web_contexts->contexts.size(), 0u);
    EXPECT_FALSE(context.expired());
    // `share` was the last holder of the webview, so this reset destroys it and its context with
    // it.
    share.reset();
    EXPECT_TRUE(context.expired());
}

}  // namespace
}  // namespace zavik::runtime

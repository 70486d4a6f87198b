// Window preparation: the page URL, the window origin, refused labels and
// URLs, and the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/windows/window_prepare.hpp"
#include "tests/core/fs_test_util.hpp"
#include "platform/toolkit/headless/headless_toolkit.hpp"

namespace {

using namespace zavik;
namespace headless = platform::toolkit::headless;

// Checks how a window request is resolved and completed before a native window exists. Two table
// tests cover the pure parts, which are the page address and the origin derived from it. The
// others use a fixture with a headless runtime and a manager holding its scopes, and pass requests
// through the preparation step. They look at the scripts, handlers and data folder it fills in,
// and at the error it returns for a taken label, a data URL or a folder that cannot be made.
base::Url url(std::string_view text) { return *base::Url::parse(text); }

TEST(WindowPrepare, ResolvesWindowUrlsAgainstTheAppUrl) {
    // The closing slash matters: relative paths are joined below /base/, while without it the last
    // segment would be replaced.
    const auto app = url("https://app.example.com/base/");
    struct Case {
        config::WindowUrl window_url;
        std::string expected;
    };
    // Exactly "index.html" stands for the application address itself, but "./index.html" is joined
    // like any other path. A leading slash starts from the host, so /base/ is dropped, and
    // external addresses pass unchanged.
    const std::vector<Case> cases = {
        {{config::AppPath{"index.html"}}, "https://app.example.com/base/"},
        {{config::AppPath{"./index.html"}}, "https://app.example.com/base/index.html"},
        {{config::AppPath{"settings/page.html?x=1"}}, "https://app.example.com/base/settings/page.html?x=1"},
        {{config::AppPath{"/root.html"}}, "https://app.example.com/root.html"},
        {{config::ExternalUrl{url("file:///tmp/a.html")}}, "file:///tmp/a.html"},
        {{config::ExternalUrl{url("other://localhost/x")}}, "other://localhost/x"},
    };
    for (const auto& c : cases) {
        auto resolved = core::resolve_window_url(c.window_url, app);
        ASSERT_TRUE(resolved) << c.window_url.text();
        EXPECT_EQ(resolved->str(), c.expected);
    }
    // A data URL is refused even though it is given as an external address, and the message
    // carries the fixed reason.
    auto data = core::resolve_window_url({config::ExternalUrl{url("data:text/html,<p>x</p>")}}, app);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), std::string("invalid window url: ") + std::string(core::kDataUrlRefused));
}

TEST(WindowPrepare, WindowOriginByScheme) {
    struct Case {
        std::string page;
        bool plain_http;
        std::string_view os;
        std::string origin;
    };
    // The standard port 443 is left out of the origin while 8123 stays. A data page has the opaque
    // origin "null". The custom scheme keeps its own form on linux; on windows it becomes a host
    // below localhost, with http or https chosen by the flag.
    const std::vector<Case> cases = {
        {"https://app.example.com/x", false, "linux", "https://app.example.com"},
        {"http://127.0.0.1:8123/x", false, "linux", "http://127.0.0.1:8123"},
        {"https://app.example.com:443/x", false, "linux", "https://app.example.com"},
        {"data:text/html,x", false, "linux", "null"},
        {"zavik://localhost/index.html", false, "linux", "zavik://localhost"},
        {"zavik://localhost/index.html", false, "windows", "https://zavik.localhost"},
        {"zavik://localhost/index.html", true, "windows", "http://zavik.localhost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::window_origin(url(c.page), c.plain_http, c.os), c.origin) << c.page;
    }
}

// A manager with its scopes stored, on a headless runtime.
struct Prepared : ::testing::Test {
    fstest::TempDir tmp;
    fstest::EnvGuard env;
    // Built with the fixture, before SetUp runs, because the application handle made there needs
    // it.
    runtime::Runtime runtime = runtime::create_runtime_shared_state(std::make_unique<headless::HeadlessEventLoop>());
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;

    void SetUp() override {
        // Set before any request is prepared, since the default data folder is placed below this
        // path.
        env.set("XDG_DATA_HOME", tmp.str("data-home"));
        auto builder = core::new_application_builder();
        manager = core::new_core_manager(config::generated_context(), core::take_core_manager_parts(builder));
        // The scopes are stored in the manager's state before a window is prepared, as start-up
        // leaves them there too.
        manager->state()->manage(core::AccessScopes{core::IpcScope({}), core::FsAccessScope(), core::FsAccessScope()});
        app = core::make_application_handle(runtime, manager);
    }
    runtime::WindowRequest request(std::string label, config::WindowUrl page = {config::AppPath{"index.html"}}) {
        runtime::WebviewSettings webview;
        webview.url = std::move(page);
        // The result is taken without a check, so callers must pass a label that the runtime
        // accepts.
        return std::move(*runtime::new_window_request({}, std::move(webview), std::move(label)));
    }
};

TEST_F(Prepared, FillsUrlScriptsHandlersAndCreatesTheDataFolder) {
    // The label list is passed in by the caller and is not read from the manager, which has no
    // windows at this point.
    auto prepared = core::prepare_window_request(*manager, *app, request("main"), {"main", "other"},
                                                 core::make_held_ipc_handler);
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_EQ(prepared->url, core::app_url(*manager->settings()).str());
    EXPECT_EQ(prepared->webview.initialization_scripts.size(), 3u);
    EXPECT_TRUE(prepared->uri_scheme_protocols.contains("zavik"));
    EXPECT_TRUE(prepared->uri_scheme_protocols.contains("asset"));
    // The page-call entry is the held one only: whoever wraps it (a
    // benchmark, a test) wraps that one.
    EXPECT_TRUE(prepared->held_ipc_handler.has_value());
    EXPECT_FALSE(prepared->ipc_handler.has_value());
    EXPECT_TRUE(prepared->message_account);
    ASSERT_TRUE(prepared->navigation_handler);
    // The request brought no navigation handler of its own, so the one filled in lets a foreign
    // address through.
    EXPECT_TRUE((*prepared->navigation_handler)(url("https://anywhere.example/")));
    // Missing parents included.
    ASSERT_TRUE(prepared->webview.data_directory);
    // With no folder in the request, the default is the data home followed by the application id.
    EXPECT_EQ(*prepared->webview.data_directory,
              std::filesystem::path(tmp.str("data-home")) / manager->settings()->bundle.appId);
    EXPECT_TRUE(std::filesystem::is_directory(*prepared->webview.data_directory));
}

TEST_F(Prepared, KeepsAnEarlierNavigationAnswer) {
    auto blocked = request("main");
    // Preparation has to combine its own handler with this one; replacing it would let the blocked
    // host through.
    blocked.navigation_handler = [](const base::Url& target) { return target.host() != "blocked.example"; };
    auto prepared = core::prepare_window_request(*manager, *app, std::move(blocked), {}, core::make_held_ipc_handler);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE((*prepared->navigation_handler)(url("https://blocked.example/")));
    EXPECT_TRUE((*prepared->navigation_handler)(url("https://fine.example/")));
}

TEST_F(Prepared, RefusesATakenLabelAndDataUrls) {
    auto first = core::prepare_window_request(*manager, *app, request("main"), {}, core::make_held_ipc_handler);
    ASSERT_TRUE(first);
    // The label counts as taken once a window stands in the manager's table, so the first request
    // is carried through creation and inserted by hand.
    auto created = runtime::create_window_on_loop_thread(runtime, std::move(*first));
    ASSERT_TRUE(created);
    manager->insert_window(core::WindowHandle(*created, *app));

    auto taken = core::prepare_window_request(*manager, *app, request("main"), {}, core::make_held_ipc_handler);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "a window with label `main` already exists");

    // The label is a free one here, so the refusal can only come from the URL.
    auto data = core::prepare_window_request(
        *manager, *app, request("second", {config::ExternalUrl{url("data:text/html,x")}}), {}, core::make_held_ipc_handler);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().is<core::CoreError::InvalidWindowUrl>());
}

TEST_F(Prepared, AnUncreatableDataFolderIsAnIoError) {
    // A regular file stands where a parent folder would be needed, so creating a folder below it
    // must fail.
    std::ofstream(tmp.path() / "file") << "x";
    auto blocked = request("main");
    // A folder already set in the request is the one that gets created, which is how the test
    // steers preparation into the failure.
    blocked.webview.data_directory = tmp.path() / "file" / "below";
    auto prepared = core::prepare_window_request(*manager, *app, std::move(blocked), {}, core::make_held_ipc_handler);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().is<core::CoreError::Io>());
}

}  // namespace

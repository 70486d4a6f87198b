// The start-up sequence on the headless backend: the first windows in list
// order with their page scripts, and the failures that end start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/startup/startup.hpp"
#include "core/scope/access_scopes.hpp"
#include "tests/core/fs_test_util.hpp"
#include "platform/toolkit/headless/headless_toolkit.hpp"

namespace {

using namespace zavik;
namespace headless = platform::toolkit::headless;

// Builds applications on the headless backend and checks both what start-up produces and how it
// fails. The tests take the generated context, change its window list or the builder where needed,
// and pass both on with an event loop or with a function that makes one. Successful builds are
// inspected through a raw pointer to the loop, since its ownership moves into the application.
// Failures are checked at two levels: as an error returned by the build, and as the exit status
// and message of the process.
config::WindowConfig window_named(std::string label) {
    config::WindowConfig window;
    window.label = std::move(label);
    return window;
}

// Keeps the webview data folders out of the real home.
struct StartupTest : ::testing::Test {
    // Declared before env, so it is destroyed after it and the folder still exists while the
    // environment guard is torn down.
    fstest::TempDir data_home;
    fstest::EnvGuard env;
    void SetUp() override { env.set("XDG_DATA_HOME", data_home.str()); }
};

TEST_F(StartupTest, OpensTheConfiguredWindowsInListOrderWithTheirScripts) {
    auto context = config::generated_context();
    context.settings.windowConfigs = {window_named("first"), window_named("second")};
    auto owned = std::make_unique<headless::HeadlessEventLoop>();
    // Taken before the loop is moved away; it is usable only while the application keeps the loop
    // alive.
    auto* loop = owned.get();
    auto builder = core::new_application_builder();
    // Copied now because the builder is moved into the build below, and the script is compared
    // with what each page was given.
    const std::string invoke_script = builder.invoke_initialization_script;

    auto app = core::build_application(std::move(builder), std::move(context), std::move(owned));
    ASSERT_TRUE(app) << app.error().debug();

    const auto& manager = *app->handle.manager();
    EXPECT_THAT(manager.window_labels(), ::testing::ElementsAre("first", "second"));
    const auto ids = loop->windows();
    ASSERT_EQ(ids.size(), 2u);
    const auto expected_url = core::app_url(*manager.settings()).str();
    // The checks run for both windows, so a script or scheme given to the first window alone would
    // fail on the second pass.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& built = loop->webview(ids[i])->builder();
        EXPECT_EQ(built.url, expected_url);
        ASSERT_EQ(built.initialization_scripts.size(), 3u);
        // The order of the three scripts is part of the check: the invoke script comes first, then
        // the one with the window list, then the one carrying the invoke key.
        EXPECT_EQ(built.initialization_scripts[0], invoke_script);
        // Both windows know of each other from their first page load on.
        EXPECT_NE(built.initialization_scripts[1].find("second"), std::string::npos);
        EXPECT_NE(built.initialization_scripts[2].find(manager.invoke_key()), std::string::npos);
        std::vector<std::string> schemes;
        for (const auto& [name, handler] : built.schemes) {
            schemes.push_back(name);
        }
        // The order of scheme registration is left open; just the set of two names is fixed.
        EXPECT_THAT(schemes, ::testing::UnorderedElementsAre("zavik", "asset"));
    }
    EXPECT_EQ(loop->window(ids[0])->title(), loop->window(ids[1])->title());
    EXPECT_TRUE(manager.state()->find<core::AccessScopes>());
    EXPECT_TRUE(manager.state()->find<config::LaunchEnv>());
}

TEST_F(StartupTest, TheShippedWindowIsSizedTitledAndBoundedAsConfigured) {
    // The context is used unchanged here, so the title and the 1280 by 800 size come from the
    // generated configuration and a change there must be followed here.
    auto owned = std::make_unique<headless::HeadlessEventLoop>();
    auto* loop = owned.get();
    auto app = core::build_application(core::new_application_builder(), config::generated_context(),
                                       std::move(owned));
    ASSERT_TRUE(app) << app.error().debug();
    ASSERT_EQ(loop->windows().size(), 1u);
    auto* window = loop->window(loop->windows().front());
    EXPECT_EQ(window->title(), "Vemra AI Prescription System");
    EXPECT_EQ(window->inner_size().width, 1280u);
    EXPECT_EQ(window->inner_size().height, 800u);
}

TEST_F(StartupTest, WindowRequestsAreMadeBeforeTheEventLoop) {
    auto context = config::generated_context();
    // The second label is the bad one, because of its space. A valid window ahead of it therefore
    // does not get the loop started either.
    context.settings.windowConfigs = {window_named("fine"), window_named("not fine")};
    bool loop_made = false;
    // A function is passed in place of a finished loop, which lets the test see whether the loop
    // was ever asked for.
    auto app = core::build_application(core::new_application_builder(), std::move(context), [&] {
        loop_made = true;
        return std::expected<std::unique_ptr<platform::toolkit::EventLoop>, std::string>(
            std::make_unique<headless::HeadlessEventLoop>());
    });
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().is<core::CoreError::Runtime>());
    EXPECT_FALSE(loop_made) << "a bad label stops start-up before the loop exists";
}

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, AToolkitThatCannotStartEndsStartUpAsAFailure) {
    // The threadsafe style runs the binary again for the child process, so the child does not
    // inherit a half-copied set of threads from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loop function returns an error, which has to surface as status 101. The text is a
    // regular expression matched against standard error, hence the escaped parentheses.
    EXPECT_EXIT(core::run_startup(core::new_application_builder(), config::generated_context(),
                                  [] {
                                      return std::expected<std::unique_ptr<platform::toolkit::EventLoop>, std::string>(
                                          std::unexpected(std::string("cannot open display")));
                                  }),
                ::testing::ExitedWithCode(101),
                "error while running zavik application: Runtime\\(CreateWindow\\)");
}

TEST_F(StartupDeathTest, FailuresEndTheProcessWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case changes a fresh context or builder through arrange and names the error expected in
    // the message.
    struct Case {
        std::string name;
        std::function<void(config::GeneratedContext&, core::ApplicationBuilder&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"duplicate label",
         [](auto& context, auto&) { context.settings.windowConfigs = {window_named("a"), window_named("a")}; },
         "WindowLabelAlreadyExists"},
        {"bad label",
         [](auto& context, auto&) { context.settings.windowConfigs = {window_named("no spaces")}; },
         "InvalidWindowLabel"},
        {"setup hook",
         [](auto&, auto& builder) {
             // The hook fails with a plain string, and the process has to report it under the
             // Setup error.
             builder.setup = [](const core::ApplicationHandle&) -> std::expected<void, std::string> {
                 return std::unexpected(std::string("no database"));
             };
         },
         "Setup"},
    };
    for (const auto& c : cases) {
        // The context and builder are made inside the statement, which runs in the child process,
        // so no case can affect the next one.
        EXPECT_EXIT(
            {
                auto context = config::generated_context();
                auto builder = core::new_application_builder();
                c.arrange(context, builder);
                core::run_startup(std::move(builder), std::move(context),
                                  std::make_unique<headless::HeadlessEventLoop>());
            },
            ::testing::ExitedWithCode(101), "error while running zavik application: .*" + c.message)
            << c.name;
    }
}

}  // namespace

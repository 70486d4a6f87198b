// The builder's invoke key and first script, and the window table.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/application/manager.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;

// Both builders live in one process, so the key has to differ per builder and not just per
// process.
TEST(ApplicationBuilder, InvokeKeyIsTwentyZ85CharactersAndNewEachRun) {
    constexpr std::string_view kZ85 =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    // Z85 writes 4 bytes as 5 characters, so a key of 20 characters has room for 16 bytes.
    auto first = core::new_application_builder();
    auto second = core::new_application_builder();
    EXPECT_NE(first.invoke_key, second.invoke_key);
    for (const auto& key : {first.invoke_key, second.invoke_key}) {
        ASSERT_EQ(key.size(), 20u);
        EXPECT_EQ(key.find_first_not_of(kZ85), std::string::npos) << key;
    }
    EXPECT_THAT(first.invoke_initialization_script,
                ::testing::StartsWith("Object.defineProperty(window, '__ZAVIK_POST_MESSAGE__'"));
}

// Runs the first script under node with a recording window.ipc.
TEST(ApplicationBuilder, PostMessageWritesMapsAsPlainObjectsAndKeepsProtoKeys) {
    // The shell gives a non-zero status when it finds no node, and GTEST_SKIP then leaves the test
    // before any file is written.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    auto builder = core::new_application_builder();
    // The process id keeps test processes running side by side from writing the same file.
    auto file = std::filesystem::temp_directory_path() / ("zavik-post-" + std::to_string(::getpid()) + ".js");
    // The unnamed stream closes at the end of this statement, so the script is fully on disk
    // before node starts. The window stub has to come first because the builder's script defines
    // its property on it.
    std::ofstream(file) << "const window = { ipc: { postMessage: (t) => { window.sent = t } } };\n"
                        << builder.invoke_initialization_script << "\n"
                        << "const inner = new Map([['__proto__', {polluted: true}], ['b', 2]]);\n"
                        << "window.__ZAVIK_POST_MESSAGE__({a: new Map([['x', inner]]), n: 1});\n"
                        << "const back = JSON.parse(window.sent);\n"
                        << "const own = Object.prototype.hasOwnProperty.call(back.a.x, '__proto__');\n"
                        << "console.log(window.sent + ' ' + own + ' ' + ({}).polluted);\n";
    // Error output joins the captured text, so a script error shows up in the failed comparison
    // below.
    std::string command = "node " + file.string() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    std::filesystem::remove(file);
    // A plain assignment to the key __proto__ would set the prototype and lose the entry. Here the
    // key survives as an own property ("true"), and a fresh object still has no polluted member
    // ("undefined").
    EXPECT_EQ(output, "{\"a\":{\"x\":{\"__proto__\":{\"polluted\":true},\"b\":2}},\"n\":1} true undefined\n");
}

// Members are destroyed in reverse order, so the application handle and the manager go before the
// harness whose runtime they were built with.
struct Table {
    runtime::testing::Harness harness;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;

    Table() {
        auto builder = core::new_application_builder();
        // The state must be added before the builder's parts are taken for the manager.
        // ManagedStateGetIsACopy reads "--flag" back.
        builder.state->manage(config::LaunchEnv{{"--flag"}});
        manager = core::new_core_manager(config::generated_context(), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(harness.runtime, manager));
    }
    // Creates the window in the runtime, then enters it in the manager's table; the insert
    // succeeds only while the label is free.
    runtime::CreatedWindow add(std::string label) {
        auto created = *runtime::create_window_on_loop_thread(harness.runtime, runtime::testing::test_request(label));
        EXPECT_TRUE(manager->insert_window(core::WindowHandle(created, *app)));
        return created;
    }
    // Counts what the window's own webview has run, which shows whether a script sent to all
    // windows reached this one.
    std::size_t scripts(const runtime::CreatedWindow& w) {
        return harness.loop->webview(harness.native(w.dispatcher.window_id()))->scripts_run().size();
    }
};

TEST(CoreManager, WindowTableOperations) {
    Table table;
    EXPECT_TRUE(core::run_script_in_all_windows(*table.manager, "1"));  // no windows: nothing to do
    auto a = table.add("a");
    auto b = table.add("b");
    // A label occurs once; the first entry stays.
    EXPECT_FALSE(table.manager->insert_window(core::WindowHandle(b, *table.app)));
    EXPECT_EQ(core::window_labels(*table.manager), (std::set<std::string>{"a", "b"}));

    // One script per window is expected: the earlier call ran before the windows existed, and the
    // refused second insert of b must not make it run twice.
    ASSERT_TRUE(core::run_script_in_all_windows(*table.manager, "x = 1"));
    EXPECT_EQ(table.scripts(a), 1u);
    EXPECT_EQ(table.scripts(b), 1u);

    // Removing an unknown label changes nothing, so both entries remain.
    core::remove_window(*table.manager, "missing");
    EXPECT_EQ(core::window_labels(*table.manager).size(), 2u);
    core::remove_window(*table.manager, "a");
    EXPECT_EQ(core::window_labels(*table.manager), std::set<std::string>{"b"});
    auto found = core::find_window_by_label(*table.manager, "b");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window_id(), b.dispatcher.window_id());
    EXPECT_FALSE(core::find_window_by_label(*table.manager, "a"));
}

TEST(CoreManager, ManagedStateGetIsACopy) {
    Table table;
    auto env = core::managed_state_get<config::LaunchEnv>(*table.app);
    // Only the local copy grows to two arguments; the next get still returns the single "--flag".
    env.args.push_back("changed");
    EXPECT_EQ(core::managed_state_get<config::LaunchEnv>(*table.app).args, std::vector<std::string>{"--flag"});
}

}  // namespace

// The shell module's runs with the shipped scope and with a test scope that
// runs /bin/sh, cat and the test child program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/memory_budget.hpp"
#include "base/thread_budget.hpp"
#include "config/allowed_commands.hpp"
#include "config/io.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/shell.hpp"
#include "core/endpoints/shell_child_store.hpp"
#include "core/services/child_process.hpp"
#include "tests/core/fs_test_util.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::shell;
using Json = base::Json;

core::ShellAccessScope test_scope() {
    std::ifstream file(std::string(ZAVIK_FIXTURES) + "/shell/test-scope.json");
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    for (auto at = json.find("@TEST_CHILD@"); at != std::string::npos; at = json.find("@TEST_CHILD@")) {
        json.replace(at, 12, ZAVIK_TEST_CHILD);
    }
    auto commands = config::decode_allowed_commands(Json::parse(json));
    EXPECT_TRUE(commands) << commands.error();
    return core::build_shell_access_scope(config::AppSettings{}, config::AppPackageInfo{}, config::LaunchEnv{},
                                          std::move(*commands), std::nullopt,
                                          std::make_shared<platform::os::FakeOpenAction>());
}

// The scripts a page would receive, with a switch to refuse deliveries and
// one to hold their evaluations, as a slow page would.
struct Page {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> scripts;
    int refusals = 0;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    bool hold = false;
    std::vector<platform::toolkit::EvaluationDone> held;
    std::size_t most_held = 0;

    ScriptDelivery deliver() {
        return [this](std::string script, platform::toolkit::EvaluationDone done) {
            std::lock_guard lock(mutex);
            attempts.push_back(std::chrono::steady_clock::now());
            if (refusals > 0) {
                --refusals;
                return false;
            }
            scripts.push_back(std::move(script));
            if (hold) {
                held.push_back(std::move(done));
                most_held = std::max(most_held, held.size());
            }
            changed.notify_all();
            return true;
        };
    }
    // Finishes the held evaluations, as the page gets to them.
    void release_held() {
        std::vector<platform::toolkit::EvaluationDone> finished;
        {
            std::lock_guard lock(mutex);
            finished.swap(held);
        }
    }
    bool wait_for_scripts(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return scripts.size() >= count; });
    }
    // The event records of the scripts, once one holds "Terminated".
    std::vector<Json> events_until_terminated() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return !scripts.empty() && scripts.back().find("\"Terminated\"") != std::string::npos;
        });
        std::vector<Json> out;
        for (const auto& script : scripts) {
            // The argument of window["_<id>"](...).
            auto start = script.find("\"](") + 3;
            auto end = script.find(")\n    } else");
            out.push_back(Json::parse(script.substr(start, end - start)));
        }
        return out;
    }
};

struct Fixture {
    core::ShellAccessScope scope = test_scope();
    config::AppSettings settings;
    Page page;
    ShellLimits limits;
    ShellContext context() { return ShellContext{scope, settings, page.deliver(), limits}; }

    std::string run_text(const Cmd& cmd) {
        auto result = shell_cmd_run(cmd, context());
        return result ? "ok " + result->dump() : "err " + result.error().render();
    }
};

ExecuteArgs args(std::vector<std::string> list) { return ExecuteArgs{std::move(list)}; }

TEST(ShellModule, ShippedSettingsRefuseEveryProgram) {
    auto shipped = config::generated_context();
    core::ShellAccessScope scope = core::build_shell_access_scope(
        shipped.settings, shipped.packageInfo, config::LaunchEnv{}, shipped.allowedCommands, shipped.shellOpenPattern,
        std::make_shared<platform::os::FakeOpenAction>());
    Page page;
    ShellContext context{scope, shipped.settings, page.deliver()};
    auto text = [&](const Cmd& cmd) {
        auto result = shell_cmd_run(cmd, context);
        return result ? "ok " + result->dump() : "err " + result.error().render();
    };
    EXPECT_EQ(text(ExecuteAndReturn{"sh", ExecuteArgs{}, {}}),
              "err program not allowed on the configured shell scope: sh");
    EXPECT_EQ(text(Execute{"/bin/sh", ExecuteArgs{}, 1, {}}),
              "err program not allowed on the configured shell scope: /bin/sh");
    CommandOptions sidecar;
    sidecar.sidecar = true;
    EXPECT_EQ(text(Execute{"tool", ExecuteArgs{}, 1, sidecar}),
              "err sidecar not configured under `zavik.conf.json > zavik > bundle > externalBin`: tool");
    EXPECT_EQ(text(StdinWrite{4242, Buffer{std::string("x")}}), "ok null");
    EXPECT_EQ(text(KillChild{4242}), "ok null");
    // The program is refused before its encoding is looked at.
    CommandOptions bad_encoding;
    bad_encoding.encoding = "klingon";
    EXPECT_EQ(text(ExecuteAndReturn{"sh", ExecuteArgs{}, bad_encoding}),
              "err program not allowed on the configured shell scope: sh");
    EXPECT_EQ(text(Open{"https://example.org", std::string("edge")}), "err unknown program name: edge");
    EXPECT_EQ(text(Open{"file:///etc/passwd", std::string("Edge")}), "err unknown program name: Edge");
    EXPECT_EQ(text(Open{"file:///etc/passwd", std::nullopt}),
              "err shell error: failed to open: Scoped command argument at position 0 was found, but failed regex "
              "validation ^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
    EXPECT_EQ(text(Open{"https://example.org", std::string("Firefox")}), "ok null");
}

TEST(ShellModule, ExecuteAndReturnDecodesWholeOutputs) {
    Fixture f;
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"sh", args({"-c", "printf 'a\\nb'; printf e >&2; exit 3"}), {}}),
              R"(ok {"code":3,"signal":null,"stdout":"a\nb","stderr":"e"})");

    CommandOptions utf16;
    utf16.encoding = "utf-16le";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"out:fffe68006900"}), utf16}),
              R"(ok {"code":0,"signal":null,"stdout":"hi","stderr":""})");
    CommandOptions utf8;
    utf8.encoding = "UTF-8";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"out:fffe"}), utf8}),
              "ok {\"code\":0,\"signal\":null,\"stdout\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"stderr\":\"\"}");
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"out:61", "err:ff"}), {}}),
              "err invalid utf-8 sequence of 1 bytes from index 0");
    CommandOptions unknown;
    unknown.encoding = "klingon";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({}), unknown}), "err unknown encoding klingon");
    // Standard input is closed at once: cat ends.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"cat", ExecuteArgs{}, {}}),
              R"(ok {"code":0,"signal":null,"stdout":"","stderr":""})");
}

TEST(ShellModule, PageEnvironmentRules) {
    Fixture f;
    // Without "env" the child starts with nothing, not even PATH.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"env"}), {}}),
              R"(ok {"code":0,"signal":null,"stdout":"","stderr":""})");
    CommandOptions inherit;
    inherit.env = std::vector<std::pair<std::string, std::string>>{};
    auto inherited = shell_cmd_run(ExecuteAndReturn{"child", args({"env"}), inherit}, f.context());
    ASSERT_TRUE(inherited);
    EXPECT_NE((*inherited)["stdout"].get<std::string>().find("PATH="), std::string::npos);

    // Variables that would make an allowed program load code of the page's
    // choosing, or find its programs and modules where the page points, are
    // refused in any case; their neighbours pass.
    for (const char* name :
         {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "LD_DEBUG_OUTPUT", "ld_preload", "GCONV_PATH", "PATH", "Path",
          "CDPATH", "PATHEXT", "COMSPEC", "BASH_ENV", "ENV", "BASH_FUNC_ls%%", "SHELLOPTS", "BASHOPTS", "IFS", "PS4",
          "PROMPT_COMMAND", "ZDOTDIR", "HOME", "FPATH", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONHOME", "PYTHONUSERBASE",
          "PYTHONINSPECT", "PERL5OPT", "PERL5LIB", "PERLLIB", "PERL5DB", "RUBYOPT", "RUBYLIB", "GEM_PATH",
          "NODE_OPTIONS", "NODE_PATH", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH",
          "LUA_INIT", "LUA_PATH_5_4", "PHPRC", "OPENSSL_CONF", "GIO_MODULE_DIR", "GTK_MODULES", "GIT_CONFIG_COUNT",
          "GIT_CONFIG_KEY_0", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_GLOBAL", "GIT_EXEC_PATH", "GIT_SSH_COMMAND",
          "GIT_PAGER", "GIT_EXTERNAL_DIFF", "git_dir", "GIT_WORK_TREE", "GIT_TEMPLATE_DIR", "PAGER", "MANPAGER",
          "EDITOR", "VISUAL", "BROWSER", "SSH_ASKPASS", "SUDO_ASKPASS", "LESSOPEN", "LESSCLOSE", "LESS", "LESSKEYIN",
          "LESSKEY", "LESSKEY_SYSTEM", "LESSKEY_CONTENT", "lesskey_content",
          "SHELL", "MAKEFLAGS", "GNUPGHOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "Xdg_Data_Dirs"}) {
        CommandOptions options;
        options.env = std::vector<std::pair<std::string, std::string>>{{"GREETING", "hi"}, {name, "/tmp/evil"}};
        EXPECT_EQ(f.run_text(Execute{"sh", ExecuteArgs{}, 1, options}),
                  std::string("err environment variable not allowed for a child process: ") + name);
    }
    CommandOptions neighbours;
    neighbours.env = std::vector<std::pair<std::string, std::string>>{};
    for (const char* name : {"MY_PATH", "PATH_INFO", "XLD_PRELOAD", "LD", "HOMEPAGE", "PYTHONIOENCODING",
                             "PYTHONUNBUFFERED", "NODE_ENV", "LANG", "ENVIRONMENT", "GITHUB_TOKEN", "GIT",
                             "LESSCHARSET", "EDITOR_THEME", "XDG_SESSION_TYPE"}) {
        neighbours.env->emplace_back(name, "kept");
    }
    auto passed = shell_cmd_run(ExecuteAndReturn{"child", args({"env"}), neighbours}, f.context());
    ASSERT_TRUE(passed) << passed.error().render();
    const std::string seen = "\n" + (*passed)["stdout"].get<std::string>();
    for (const auto& [name, value] : *neighbours.env) {
        EXPECT_NE(seen.find("\n" + name + "=kept\n"), std::string::npos) << name;
    }
    CommandOptions smuggled;
    smuggled.env = std::vector<std::pair<std::string, std::string>>{{"X=1\nLD_PRELOAD", "/tmp/evil.so"}};
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"env"}), smuggled}),
              "err invalid environment variable name: X=1\nLD_PRELOAD");
    CommandOptions fine;
    fine.env = std::vector<std::pair<std::string, std::string>>{{"GREETING", "hi"}};
    fine.cwd = "/";
    auto run = shell_cmd_run(ExecuteAndReturn{"sh", args({"-c", "printf \"$GREETING $PWD\""}), fine}, f.context());
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["stdout"], "hi /");
}

// A page that can write a file (its own "date", a start-up file) and then
// run an allowed script that calls "date" by name, or runs bash, must not get
// its file run by pointing PATH or BASH_ENV at it.
TEST(ShellModule, PageEnvironmentDoesNotChooseTheCodeAScriptRuns) {
    Fixture f;
    fstest::TempDir dir;
    const std::string marker = dir.str("ran");
    {
        std::ofstream date(dir.str("date"));
        date << "#!/bin/sh\necho page > '" << marker << "'\n";
        std::ofstream startup(dir.str("startup.sh"));
        startup << "echo page > '" << marker << "'\n";
    }
    std::filesystem::permissions(dir.str("date"), std::filesystem::perms::owner_all);
    struct Row {
        const char* program;
        const char* name;
        std::string value;
    };
    for (const Row& row : {Row{"calls-date", "PATH", dir.str() + ":/usr/bin:/bin"},
                           Row{"bash-echo", "BASH_ENV", dir.str("startup.sh")}}) {
        CommandOptions attack;
        attack.env = std::vector<std::pair<std::string, std::string>>{{row.name, row.value}};
        EXPECT_EQ(f.run_text(ExecuteAndReturn{row.program, ExecuteArgs{}, attack}),
                  std::string("err environment variable not allowed for a child process: ") + row.name);
        EXPECT_FALSE(std::filesystem::exists(marker)) << row.name;

        // The script itself runs as allowed, with the client's environment.
        CommandOptions inherit;
        inherit.env = std::vector<std::pair<std::string, std::string>>{};
        EXPECT_EQ(f.run_text(ExecuteAndReturn{row.program, ExecuteArgs{}, inherit}),
                  R"(ok {"code":0,"signal":null,"stdout":"done\n","stderr":""})");
        EXPECT_FALSE(std::filesystem::exists(marker)) << row.name;
    }
}

// An allowed fixed "git status --short" must not run a command the page
// hands git through its configuration variables.
TEST(ShellModule, PageEnvironmentDoesNotConfigureAnAllowedProgram) {
    Fixture f;
    fstest::TempDir dir;
    const std::string repo = dir.str("repo");
    const std::string marker = dir.str("ran");
    const std::string hook = dir.str("hook");
    {
        std::ofstream script(hook);
        script << "#!/bin/sh\necho page > '" << marker << "'\n";
    }
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    ASSERT_EQ(std::system(("git init -q '" + repo + "'").c_str()), 0);

    CommandOptions attack;
    attack.cwd = repo;
    attack.env = std::vector<std::pair<std::string, std::string>>{
        {"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", hook}};
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"git-status", ExecuteArgs{}, attack}),
              "err environment variable not allowed for a child process: GIT_CONFIG_COUNT");
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The command itself runs as allowed.
    CommandOptions inherit;
    inherit.cwd = repo;
    inherit.env = std::vector<std::pair<std::string, std::string>>{};
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"git-status", ExecuteArgs{}, inherit}),
              R"(ok {"code":0,"signal":null,"stdout":"","stderr":""})");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ShellModule, ExecuteStreamsEventsInOrderAndForgetsTheChild) {
    Fixture f;
    auto pid = shell_cmd_run(Execute{"child", args({"out:610a", "err:620a", "exit:2"}), 7, {}}, f.context());
    ASSERT_TRUE(pid) << pid.error().render();
    auto events = f.page.events_until_terminated();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), Json::parse(R"({"event":"Terminated","payload":{"code":2,"signal":null}})"));
    EXPECT_NE(std::find(events.begin(), events.end(), Json::parse(R"({"event":"Stdout","payload":"a\n"})")),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), Json::parse(R"({"event":"Stderr","payload":"b\n"})")),
              events.end());
    EXPECT_NE(f.page.scripts[0].find("_7"), std::string::npos);
    EXPECT_FALSE(shell_child_is_stored(pid->get<std::uint32_t>()));
}

TEST(ShellModule, CatEchoesStdinWriteAndKillChildEndsIt) {
    Fixture f;
    auto pid = shell_cmd_run(Execute{"cat", ExecuteArgs{}, 1, {}}, f.context());
    ASSERT_TRUE(pid);
    const auto id = pid->get<std::uint32_t>();
    EXPECT_TRUE(shell_child_is_stored(id));
    EXPECT_EQ(f.run_text(StdinWrite{id, Buffer{std::string("hello\n")}}), "ok null");
    EXPECT_EQ(f.run_text(StdinWrite{id, Buffer{std::vector<std::uint8_t>{'o', 'k', '\n'}}}), "ok null");
    {
        std::unique_lock lock(f.page.mutex);
        f.page.changed.wait_for(lock, std::chrono::seconds(10), [&] { return f.page.scripts.size() >= 2; });
    }
    EXPECT_EQ(f.run_text(KillChild{id}), "ok null");
    EXPECT_FALSE(shell_child_is_stored(id));
    auto events = f.page.events_until_terminated();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], Json::parse(R"({"event":"Stdout","payload":"hello\n"})"));
    EXPECT_EQ(events[1], Json::parse(R"({"event":"Stdout","payload":"ok\n"})"));
    EXPECT_EQ(events[2], Json::parse(R"({"event":"Terminated","payload":{"code":null,"signal":9}})"));
    EXPECT_EQ(f.run_text(KillChild{id}), "ok null");  // gone: nothing to do
}

TEST(ShellModule, AWriteThatCannotFinishHoldsUpNoOtherCall) {
    Fixture f;
    // The child never reads, so a write larger than the pipe blocks.
    auto pid = shell_cmd_run(Execute{"child", args({"sleep:30000"}), 1, {}}, f.context());
    ASSERT_TRUE(pid);
    const auto id = pid->get<std::uint32_t>();
    std::string written;
    std::thread writer([&] { written = f.run_text(StdinWrite{id, Buffer{std::string(1 << 20, 'x')}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.run_text(KillChild{id}), "ok null");
    writer.join();
    EXPECT_EQ(written, "err Broken pipe (os error 32)");
    f.page.events_until_terminated();
}

TEST(ShellModule, RefusedDeliveriesAreRetriedEvery15ms) {
    Fixture f;
    f.page.refusals = 3;
    auto pid = shell_cmd_run(Execute{"child", args({}), 1, {}}, f.context());
    ASSERT_TRUE(pid);
    auto events = f.page.events_until_terminated();
    ASSERT_EQ(events.size(), 1u);
    // Removed from the store before the first attempt to tell the page.
    EXPECT_FALSE(shell_child_is_stored(pid->get<std::uint32_t>()));
    std::lock_guard lock(f.page.mutex);
    ASSERT_EQ(f.page.attempts.size(), 4u);
    for (std::size_t i = 1; i < f.page.attempts.size(); ++i) {
        EXPECT_GE(f.page.attempts[i] - f.page.attempts[i - 1], kRedeliveryInterval);
    }
}

// A delivery that fails for want of memory after it dropped the script's
// end on its way out (as a loop message that cannot be made does) gives
// its place back once: the next events and the end still go, one place
// at a time.
TEST(ShellModule, ADeliveryThatThrowsGivesItsPlaceBackOnce) {
    Fixture f;
    f.limits.scripts_in_flight = 1;
    ShellContext context = f.context();
    std::atomic<int> failures{1};
    context.deliver = [&failures, page = f.page.deliver()](std::string script,
                                                         platform::toolkit::EvaluationDone done) {
        if (failures.fetch_sub(1) > 0) {
            platform::toolkit::EvaluationDone dropped = std::move(done);
            throw std::bad_alloc();
        }
        return page(std::move(script), std::move(done));
    };
    auto pid = shell_cmd_run(Execute{"child", args({"out:610a", "sleep:100", "out:620a", "out:630a"}), 1, {}}, context);
    ASSERT_TRUE(pid) << pid.error().render();
    const auto events = f.page.events_until_terminated();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], Json::parse(R"({"event":"Stdout","payload":"b\n"})"));
    EXPECT_EQ(events[1], Json::parse(R"({"event":"Stdout","payload":"c\n"})"));
    EXPECT_EQ(events[2]["event"], "Terminated");
}
TEST(ShellModule, PatternArgumentsAndSidecars) {
    Fixture f;
    // The fixed text stands whatever the page sends at its position.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"exits", args({"out:6e6f", "exit:5"}), {}}),
              R"(ok {"code":5,"signal":null,"stdout":"ok","stderr":""})");
    for (const char* refused : {"exit:55", "exit:5 out:6e6f", "sleep:1"}) {
        EXPECT_EQ(f.run_text(ExecuteAndReturn{"exits", args({"x", refused}), {}}),
                  "err program not allowed on the configured shell scope: exits")
            << refused;
    }
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"exits", args({"x"}), {}}),
              "err program not allowed on the configured shell scope: exits");

    f.settings.bundle.externalBin = std::vector<std::string>{"zavik-test-child"};
    CommandOptions sidecar;
    sidecar.sidecar = true;
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"zavik-test-child", args({"out:6f6b"}), sidecar}),
              R"(ok {"code":0,"signal":null,"stdout":"ok","stderr":""})");
    // Listed with its extension dropped, but no allowed command of that name.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"zavik-test-child.exe", args({}), sidecar}),
              "err Scoped command zavik-test-child.exe not found");
    // A plain entry reached as a sidecar.
    f.settings.bundle.externalBin = std::vector<std::string>{"child"};
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({}), sidecar}),
              "err The scoped command was called with the improper sidecar flag set");
}

}  // namespace

namespace {

// The JSON argument of one delivered callback script.
Json script_event(const std::string& script) {
    auto start = script.find("\"](") + 3;
    auto end = script.find(")\n    } else");
    return Json::parse(script.substr(start, end - start));
}

TEST(ShellModule, ExecuteAndReturnPastItsOutputBoundKillsTheChildAndAnswers) {
    Fixture f;
    f.limits.max_output_bytes = 1000;
    // Both streams count together; the bound itself is still answered.
    std::string err_hex;
    for (int i = 0; i < 400; ++i) err_hex += "61";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"repeat:600:61", "err:" + err_hex}), {}}),
              R"(ok {"code":0,"signal":null,"stdout":")" + std::string(600, 'a') + R"(","stderr":")" +
                  std::string(400, 'a') + R"("})");
    const std::string past = "err child output exceeds the limit of 1000 bytes; the child was killed";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"repeat:601:61", "err:" + err_hex}), {}}), past);
    // Within its bytes, but not as what the answer holds: a control byte is
    // six in the answer's text, a quote two.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"repeat:200:01"}), {}}),
              "err child output exceeds the limit of 1000 bytes as an answer: its texts hold 1200 bytes");
    std::string quotes;  // 500 quotes are 1000 bytes in the answer: the bound itself
    for (int i = 0; i < 500; ++i) quotes += "\\\"";
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"repeat:500:22"}), {}}),
              R"(ok {"code":0,"signal":null,"stdout":")" + quotes + R"(","stderr":""})");
    // Children that never stop: one endless line, endless lines.
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"sh", args({"-c", "tr '\\0' a </dev/zero"}), {}}), past);
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"sh", args({"-c", "yes"}), {}}), past);
    // The page's own path: answered through the detached collector.
    std::promise<std::string> answer;
    execute_and_return_detached(ExecuteAndReturn{"sh", args({"-c", "yes"}), {}}, f.context(),
                                [&](std::expected<Json, core::ChainedError> result) {
                                    answer.set_value(result ? "ok" : "err " + result.error().render());
                                });
    EXPECT_EQ(answer.get_future().get(), "err child output exceeds the limit of 1000 bytes; the child was killed");
}

// Children take their threads from the client's budget (set here to room
// for one child and one run beside what is taken): past it no child runs,
// the call says why, and a child's threads come back once it has ended.
TEST(ShellModule, PastTheChildThreadBudgetNoChildRunsAndTheCallSaysSo) {
    Fixture f;
    auto& threads = zavik::base::client_threads();
    const std::size_t capacity = threads.capacity();
    const std::size_t kept = capacity - threads.child_capacity();
    const std::size_t taken = threads.taken();
    threads.set_capacity(taken + 6, 0);
    const std::string refused = "err failed to spawn thread: the client's " + std::to_string(taken + 6) +
                                " threads for child processes are in use";

    auto first = shell_cmd_run(Execute{"child", args({"sleep:30000"}), 1, {}}, f.context());
    ASSERT_TRUE(first);
    EXPECT_EQ(threads.taken(), taken + 5);
    EXPECT_EQ(f.run_text(Execute{"child", args({"sleep:30000"}), 1, {}}), refused);
    EXPECT_EQ(threads.taken(), taken + 5);
    EXPECT_EQ(f.run_text(ExecuteAndReturn{"child", args({"out:6f6b"}), {}}), R"(ok {"code":0,"signal":null,"stdout":"ok","stderr":""})");
    std::promise<std::string> answer;
    threads.set_capacity(taken + 5, 0);
    execute_and_return_detached(ExecuteAndReturn{"child", args({"out:6f6b"}), {}}, f.context(),
                                [&](std::expected<Json, core::ChainedError> result) {
                                    answer.set_value(result ? "ok" : "err " + result.error().render());
                                });
    EXPECT_EQ(answer.get_future().get(), "err failed to spawn thread: the client's " + std::to_string(taken + 5) +
                                             " threads for child processes are in use");

    EXPECT_EQ(f.run_text(KillChild{first->get<std::uint32_t>()}), "ok null");
    for (int i = 0; i < 1000 && threads.taken() > taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads.taken(), taken);
    threads.set_capacity(capacity, kept);
}

TEST(ShellModule, ASlowPageHoldsTheChildBackWithAtMostTheBoundInFlight) {
    Fixture f;
    f.limits.scripts_in_flight = 4;
    f.page.hold = true;
    // 20000 lines of 8 bytes: far more than the pipe and the readers hold.
    auto pid = shell_cmd_run(Execute{"child", args({"repeat:20000:61626364656667" "0a"}), 1, {}}, f.context());
    ASSERT_TRUE(pid);
    const auto id = pid->get<std::uint32_t>();
    ASSERT_TRUE(f.page.wait_for_scripts(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(f.page.mutex);
        EXPECT_EQ(f.page.scripts.size(), 4u);  // no fifth before the page has run one
    }
    // Held in its write: it has not ended.
    EXPECT_TRUE(core::services::child_is_registered(id));
    // The page catches up, a few scripts at a time.
    for (;;) {
        f.page.release_held();
        std::unique_lock lock(f.page.mutex);
        if (!f.page.scripts.empty() && f.page.scripts.back().find("\"Terminated\"") != std::string::npos) break;
        f.page.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !f.page.held.empty(); });
    }
    f.page.release_held();
    std::lock_guard lock(f.page.mutex);
    EXPECT_EQ(f.page.scripts.size(), 20001u);
    EXPECT_LE(f.page.most_held, 4u);
    std::string all;
    for (std::size_t i = 0; i + 1 < f.page.scripts.size(); ++i) all += script_event(f.page.scripts[i])["payload"];
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "abcdefg\n";
    EXPECT_EQ(all, expected);
}

TEST(ShellModule, AReusedPidReachesOnlyTheNewChild) {
    Fixture f;
    f.limits.scripts_in_flight = 1;
    f.page.hold = true;
    // The old child writes a line and ends; its page has not run that line
    // yet, so its Terminated is still on its way.
    auto old_pid = shell_cmd_run(Execute{"child", args({"out:610a", "out:620a"}), 1, {}}, f.context());
    ASSERT_TRUE(old_pid);
    const auto pid = old_pid->get<std::uint32_t>();
    ASSERT_TRUE(f.page.wait_for_scripts(1));

    // A new child whose pid the system gives out again: the store holds it
    // under the old child's pid.
    Page new_page;
    ShellContext new_context{f.scope, f.settings, new_page.deliver()};
    auto new_pid = shell_cmd_run(Execute{"child", args({"sleep:30000"}), 2, {}}, new_context);
    ASSERT_TRUE(new_pid);
    auto new_child = shell_child_store().take(new_pid->get<std::uint32_t>());
    ASSERT_TRUE(new_child);
    shell_child_store().insert(pid, *new_child);

    // The old child's events, its Terminated last, reach its page now.
    for (;;) {
        f.page.release_held();
        std::unique_lock lock(f.page.mutex);
        if (f.page.scripts.back().find("\"Terminated\"") != std::string::npos) break;
        f.page.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !f.page.held.empty(); });
    }
    f.page.release_held();
    EXPECT_TRUE(shell_child_is_stored(pid));
    // Writes and the kill reach the new child.
    EXPECT_EQ(f.run_text(StdinWrite{pid, Buffer{std::string("x")}}), "ok null");
    EXPECT_EQ(f.run_text(KillChild{pid}), "ok null");
    auto events = new_page.events_until_terminated();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json::parse(R"({"event":"Terminated","payload":{"code":null,"signal":9}})"));
    EXPECT_FALSE(shell_child_is_stored(pid));
}

TEST(ShellModule, CallsAreAnsweredWhileManyChildrenRunAndTheirWritesBlock) {
    Fixture f;
    // More children than the task runtime has workers at most.
    constexpr std::size_t kChildren = 600;
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < kChildren; ++i) {
        auto pid = shell_cmd_run(Execute{"child", args({"sleep:60000"}), 1, {}}, f.context());
        ASSERT_TRUE(pid) << pid.error().render();
        pids.push_back(pid->get<std::uint32_t>());
    }
    // A write to each that cannot finish: more than a pipe holds.
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::string> answers;
    for (auto pid : pids) {
        shell_cmd_start(StdinWrite{pid, Buffer{std::string(256 << 10, 'x')}}, f.context(),
                        [&](std::expected<Json, core::ChainedError> result) {
                            std::lock_guard lock(mutex);
                            answers.push_back(result ? "ok" : "err " + result.error().render());
                            written.notify_all();
                        });
    }
    // Another call runs as on an idle client.
    std::promise<void> ran;
    core::start_task([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers.empty());
    }
    // Each kill runs at once and ends its child's write with its error.
    for (auto pid : pids) EXPECT_EQ(f.run_text(KillChild{pid}), "ok null");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(written.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() == kChildren; }));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "err Broken pipe (os error 32)"),
              static_cast<std::ptrdiff_t>(kChildren));
    lock.unlock();
    // Every child's end still reaches the page.
    std::unique_lock page_lock(f.page.mutex);
    EXPECT_TRUE(f.page.changed.wait_for(page_lock, std::chrono::seconds(60), [&] {
        return std::count_if(f.page.scripts.begin(), f.page.scripts.end(), [](const std::string& s) {
                   return s.find("\"Terminated\"") != std::string::npos;
               }) == static_cast<std::ptrdiff_t>(kChildren);
    }));
}

std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// The answer of "executeAndReturn" keeps the room of what it holds: the
// capacity of its texts (not their length), at their decoded size, the
// bytes given back once they are text; nothing else stays reserved. All of
// it is its page's room.
TEST(ShellModule, ExecuteAndReturnHandsTheRoomOfItsTextsToItsAnswer) {
    Fixture f;
    auto& budget = zavik::base::client_budget();
    const std::uint64_t before = budget.reserved();
    auto share = budget.make_share(64 << 20);
    ShellContext context = f.context();
    context.page_share = share;
    struct Row {
        const char* label;
        std::string steps;
        std::optional<std::string> encoding;
        std::string text;
    };
    std::string e_acute;
    for (int i = 0; i < 16384; ++i) e_acute += "\xC3\xA9";
    const std::vector<Row> rows{
        {"plain", "repeat:40000:61", std::nullopt, std::string(40000, 'a')},
        {"windows-1252", "repeat:16384:e9", "windows-1252", e_acute},
    };
    for (const auto& row : rows) {
        CommandOptions options;
        options.encoding = row.encoding;
        std::promise<std::expected<core::HeldValue, core::ChainedError>> answer;
        execute_and_return_held(ExecuteAndReturn{"child", args({row.steps}), options}, context,
                                [&](std::expected<core::HeldValue, core::ChainedError> result) {
                                    answer.set_value(std::move(result));
                                });
        auto held = answer.get_future().get();
        ASSERT_TRUE(held) << row.label << ": " << held.error().render();
        const auto& text = held->value["stdout"].get_ref<const std::string&>();
        EXPECT_EQ(text, row.text) << row.label;
        EXPECT_EQ(held->held.bytes(), text.capacity()) << row.label;
        EXPECT_EQ(budget.reserved() - before, held->held.bytes()) << row.label;
        EXPECT_EQ(share->reserved(), held->held.bytes()) << row.label;
        EXPECT_GE(share->peak(), text.capacity()) << row.label;
        held = std::unexpected(core::ChainedError("gone"));
        EXPECT_EQ(budget.reserved(), before) << row.label;
        EXPECT_EQ(share->reserved(), 0u) << row.label;
    }
}

// A page that stops running scripts holds at most its share, its child's
// readers and pieces included: its child's events wait for room there, and
// a wait ends at the budget's wait limit with the budget's text in an Error
// event; the end still comes. Each line's script is built in room for seven
// times its bytes and a little, then holds at least its text: so beside the
// readers' buffers the share holds the text of only so many lines.
TEST(ShellModule, AStoppedPageMeetsItsOwnShareAndEveryWaitEnds) {
    Fixture f;
    auto& budget = zavik::base::client_budget();
    budget.set_wait_limit(std::chrono::milliseconds(200));
    f.limits.scripts_in_flight = 64;
    f.limits.script_bytes_in_flight = 64 << 20;
    f.page.hold = true;
    constexpr std::uint64_t kReaderBuffer = zavik::config::BufferedReader::kDefaultCapacity;
    constexpr std::uint64_t kLine = 1000;
    constexpr std::uint64_t kLineScript = 7 * kLine + 1024;
    // The readers' buffers, the first line's script while it is built, and
    // room for a few more lines' texts.
    auto share = budget.make_share(2 * kReaderBuffer + kLineScript + 7 * 1024);
    ShellContext context = f.context();
    context.page_share = share;
    std::string hex;
    for (std::uint64_t i = 1; i < kLine; ++i) hex += "61";
    // It lives on after its lines, so that they wait for the page while it runs.
    auto pid = shell_cmd_run(Execute{"child", args({"repeat:40:" + hex + "0a", "sleep:60000"}), 1, {}}, context);
    ASSERT_TRUE(pid) << pid.error().render();
    {
        std::unique_lock lock(f.page.mutex);
        ASSERT_TRUE(f.page.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(f.page.scripts.begin(), f.page.scripts.end(),
                               [](const std::string& s) { return s.find("\"Error\"") != std::string::npos; });
        }));
    }
    EXPECT_EQ(f.run_text(KillChild{pid->get<std::uint32_t>()}), "ok null");
    const auto events = f.page.events_until_terminated();
    budget.set_wait_limit(std::nullopt);
    const std::string line = std::string(kLine - 1, 'a') + "\n";
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], Json({{"event", "Stdout"}, {"payload", line}}));
    std::uint64_t text = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto payload = events[i]["payload"].get<std::string>();
        if (events[i]["event"] == "Stdout") {
            // A line, or the end of one whose start found no room.
            EXPECT_TRUE(line.ends_with(payload)) << i;
            text += payload.size();
        } else {
            EXPECT_EQ(events[i]["event"], "Error") << i;
            EXPECT_TRUE(payload.starts_with("the client's memory budget of ")) << i;
        }
    }
    EXPECT_EQ(events.back(), Json::parse(R"({"event":"Terminated","payload":{"code":null,"signal":9}})"));
    // Counted with the readers' buffers, the lines' texts fit beside them
    // and the last one's building room; counted apart, twice as many went.
    EXPECT_LE(text, share->capacity() - 2 * kReaderBuffer - 1024);
    EXPECT_LE(share->peak(), share->capacity());
    f.page.release_held();
    for (int i = 0; i < 1000 && share->reserved() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(share->reserved(), 0u);
}

// With the budget full, a child of a running page writing a 100 KB line:
// each wait for room of its readers (for a reader's buffer, or for a piece
// of the line) and then of its forwarder ends by the one deadline that
// began with the first, so that the page is told of each refusal within the
// wait limit. The budget's own waits have no limit here: a forwarder that
// started a fresh wait after its reader's would never tell. Without room for
// their buffers both readers tell once and drop the output; with room for
// them, every piece that finds none is told.
TEST(ShellModule, APieceWaitsForRoomOnceWhateverStagesItWaitsIn) {
    struct Row {
        const char* label;
        std::uint64_t left;  // of the budget, for the child
        std::size_t errors;  // at least, before the kill
    };
    constexpr std::uint64_t kReaderBuffer = zavik::config::BufferedReader::kDefaultCapacity;
    const std::vector<Row> rows{
        {"no room for the readers", 0, 2},
        {"no room for a piece", 2 * kReaderBuffer, 3},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.limits.wait_limit = std::chrono::milliseconds(100);
        auto& budget = zavik::base::client_budget();
        auto& threads = zavik::base::client_threads();
        const std::uint64_t before = budget.reserved();
        const std::size_t taken = threads.taken();
        auto full = budget.try_reserve(budget.capacity() - before - row.left);
        ASSERT_TRUE(full) << row.label;
        // It lives on after its line, so that only the kill ends it.
        auto pid = shell_cmd_run(Execute{"child", args({"repeat:100000:61", "out:0a", "sleep:60000"}), 1, {}},
                                 f.context());
        ASSERT_TRUE(pid) << row.label << ": " << pid.error().render();
        ASSERT_TRUE(f.page.wait_for_scripts(row.errors)) << row.label;
        {
            std::lock_guard lock(f.page.mutex);
            for (std::size_t i = 0; i < row.errors; ++i) {
                const Json event = script_event(f.page.scripts[i]);
                EXPECT_EQ(event["event"], "Error") << row.label << " " << i;
                EXPECT_TRUE(event["payload"].get<std::string>().starts_with("the client's memory budget of "))
                    << row.label << " " << i;
            }
        }
        // Its kill gives back at once, its reader's wait included.
        EXPECT_EQ(f.run_text(KillChild{pid->get<std::uint32_t>()}), "ok null") << row.label;
        for (int i = 0; i < 1000 && threads.taken() > taken; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(threads.taken(), taken) << row.label;
        full.reset();
        const auto events = f.page.events_until_terminated();
        EXPECT_EQ(events.back()["event"], "Terminated") << row.label;
        // Without room for their buffers, the readers told once each.
        if (row.left == 0) {
            EXPECT_EQ(events.size(), row.errors + 1) << row.label;
        }
        for (int i = 0; i < 1000 && budget.reserved() != before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(budget.reserved(), before) << row.label;
        EXPECT_EQ(budget.queued() + budget.waiting(), 0u) << row.label;
    }
}

// Flooding children killed while their page is stopped give back their
// threads, descriptors and thread budget at once; only their Terminated
// events wait for the page, which gets each of them once it runs again.
TEST(ShellModule, KilledChildrenGiveBackAtOnceWhileTheirPageIsStopped) {
    Fixture f;
    f.page.hold = true;
    f.limits.scripts_in_flight = 4;
    auto& threads = zavik::base::client_threads();
    const std::size_t taken = threads.taken();
    const std::size_t descriptors = count_entries("/proc/self/fd");
    const std::size_t tasks = count_entries("/proc/self/task");
    constexpr std::size_t kChildren = 40;
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < kChildren; ++i) {
        auto pid = shell_cmd_run(Execute{"sh", args({"-c", "exec yes"}), 1, {}}, f.context());
        ASSERT_TRUE(pid) << pid.error().render();
        pids.push_back(pid->get<std::uint32_t>());
    }
    // Every child has filled its page's places: it waits in its write.
    ASSERT_TRUE(f.page.wait_for_scripts(kChildren * f.limits.scripts_in_flight));
    EXPECT_EQ(threads.taken(), taken + 5 * kChildren);
    for (auto pid : pids) EXPECT_EQ(f.run_text(KillChild{pid}), "ok null");
    for (int i = 0; i < 3000 && (threads.taken() > taken || count_entries("/proc/self/task") > tasks); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threads.taken(), taken);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks);
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
    auto terminated = [&] {
        return std::count_if(f.page.scripts.begin(), f.page.scripts.end(), [](const std::string& s) {
            return s.find("\"Terminated\"") != std::string::npos;
        });
    };
    {
        std::lock_guard lock(f.page.mutex);
        EXPECT_EQ(terminated(), 0);
    }
    // The page runs again: each end reaches it.
    for (int round = 0; round < 1000; ++round) {
        f.page.release_held();
        std::unique_lock lock(f.page.mutex);
        if (terminated() == static_cast<std::ptrdiff_t>(kChildren)) break;
        f.page.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return !f.page.held.empty(); });
    }
    f.page.release_held();
    std::lock_guard lock(f.page.mutex);
    EXPECT_EQ(terminated(), static_cast<std::ptrdiff_t>(kChildren));
}

// An executeAndReturn waits for room with one deadline for the whole call:
// once it has passed, the next wait (a growth of its output, or room for
// its texts) is refused at once with the budget's text, even where the
// budget's own waits have no end.
TEST(ShellModuleRoom, ARunsWaitsForRoomEndByItsOneDeadline) {
    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    const auto limit = budget.wait_limit();
    budget.set_wait_limit(std::nullopt);
    const std::uint64_t before = budget.reserved();
    budget.set_capacity(before + (64 << 10));
    struct Row {
        const char* name;
        std::function<std::string(core::services::RoomDeadline&)> run;
    };
    const std::vector<Row> rows = {
        {"its output's growth",
         [](core::services::RoomDeadline& deadline) {
             core::services::ChildCommand command(ZAVIK_TEST_CHILD);
             command.args = {"repeat:40960:61"};
             auto run = core::services::run_child_to_end(command, 1 << 20, {}, &deadline);
             return run ? std::string("ran") : run.error().message();
         }},
        {"its texts",
         [&budget](core::services::RoomDeadline& deadline) {
             core::services::ChildRunOutput output;
             output.stdout_bytes = std::string(4000, '\xE9');
             output.held = *budget.try_reserve(output.stdout_bytes.capacity());
             auto answer = child_process_return_to_json(std::move(output), base::TextEncoding::for_label("windows-1252"),
                                                        &deadline);
             return answer ? std::string("answered") : answer.error().render();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first steps fit; a later one must wait.
        auto others = budget.try_reserve(48 << 10);
        ASSERT_TRUE(others);
        auto deadline = core::services::RoomDeadline::started(core::services::RoomClock::now());
        const std::string text = row.run(deadline);
        EXPECT_TRUE(text.starts_with(fmt::format("the client's memory budget of {} bytes has no room for", before + (64 << 10))))
            << text;
        others.reset();
        EXPECT_EQ(budget.reserved(), before);
    }
    budget.set_capacity(capacity);
    budget.set_wait_limit(limit);
}

}  // namespace

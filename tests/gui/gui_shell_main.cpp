// Child processes, the clipboard and the process's end, driven by a real
// page. Without arguments this program is the driver: it starts itself as
// the client twice and checks how each run ended. The client's page
// round-trips clipboard text, talks to `cat` through stdinWrite and kills
// it, then starts a long-lived child and calls the process module's exit;
// the driver checks the exit status and that the tracked child was killed.
// Prints one "CHECK name ok|FAIL detail" line per check.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/allowed_commands.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/pages/page_scripts.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/window_creation.hpp"

// Passed to posix_spawn so that the client inherits the driver's environment, including the
// display settings it needs to open a window.
extern char** environ;

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Json = zavik::base::Json;

constexpr std::string_view kPage = R"html(<!doctype html><html><body><p>shell</p><script>
(async () => {
  const call = (module, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: module, message: message });
  const r = {};
  const text = 'Rezept \u2713 42\nzweite Zeile';
  try {
    r.write = await call('Clipboard', { cmd: 'writeText', data: text });
    r.read = await call('Clipboard', { cmd: 'readText' });
    r.same = r.read === text;
  } catch (e) { r.clipboard = 'error: ' + e }
  try {
    const events = [];
    let echoed, ended;
    const echo = new Promise(resolve => { echoed = resolve });
    const end = new Promise(resolve => { ended = resolve });
    const onEvent = window.__ZAVIK__.transformCallback(event => {
      events.push(event);
      if (event.event === 'Stdout') echoed();
      if (event.event === 'Terminated') ended();
    });
    const pid = await call('Shell', { cmd: 'execute', program: 'cat', args: null, onEventFn: onEvent, options: { env: {} } });
    await call('Shell', { cmd: 'stdinWrite', pid: pid, buffer: 'ping\n' });
    await echo;
    r.kill = await call('Shell', { cmd: 'killChild', pid: pid });
    await end;
    r.events = events;
  } catch (e) { r.cat = 'error: ' + e }
  try {
    // Far more lines than may wait for the page at once: each is released
    // only as the webview finishes running its script, so all of them, and
    // the end, arrive only if every evaluation reports back.
    let count = 0, whole = true, flooded;
    const flood = new Promise(resolve => { flooded = resolve });
    const onLine = window.__ZAVIK__.transformCallback(event => {
      if (event.event === 'Stdout') { whole = whole && event.payload === 'line ' + count + '\n'; count++ }
      if (event.event === 'Terminated') flooded();
    });
    await call('Shell', { cmd: 'execute', program: 'lines', args: null, onEventFn: onLine, options: { env: {} } });
    await flood;
    r.flood = { count: count, whole: whole };
  } catch (e) { r.flood = 'error: ' + e }
  try {
    r.refused = await call('Shell', { cmd: 'execute', program: 'rm', args: ['-rf', '/'], onEventFn: 1 });
  } catch (e) { r.refused = e }
  try {
    r.sleeper = await call('Shell', { cmd: 'execute', program: 'sleeper', args: null, onEventFn: 1 });
  } catch (e) { r.sleeper = 'error: ' + e }
  await window.__ZAVIK_INVOKE__('report', { results: r });
  await call('Process', { cmd: 'exit', exitCode: EXIT_CODE });
})();
</script></body></html>)html";

// A file that cannot be opened yields an empty string, which the callers treat as "gone" or
// "nothing recorded".
std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The state letter of a process in /proc, or 0 when it is gone.
char process_state(pid_t pid) {
    // The line has the form "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the last ')' is the one to search for. In "812 (a) b) S 1" that is index 9,
    // and two places further on, index 11, stands 'S'.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// The requested code and the expected status are separate parameters because a process status
// keeps just the low eight bits. A return of 1 means the run was cut short; failed checks are
// counted in g_failures.
int run_client_and_check(const char* self, const std::string& child, const std::string& exit_code, int expected) {
    // The driver's own pid keeps drivers running side by side apart. A leftover file is removed
    // first, so a pid read later can only come from this run.
    const std::string pid_file = "/tmp/zavik-gui-shell-" + std::to_string(::getpid()) + ".pid";
    std::remove(pid_file.c_str());
    std::vector<std::string> args{self, "client", child, exit_code, pid_file};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must not be changed or destroyed before
    // the spawn. The closing null pointer marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t client = 0;
    if (::posix_spawn(&client, self, nullptr, nullptr, argv.data(), environ) != 0) {
        check("client-started", false);
        return 1;
    }
    int status = 0;
    ::waitpid(client, &status, 0);
    const std::string name = "exit-status-" + exit_code;
    check(name, WIFEXITED(status) && WEXITSTATUS(status) == expected,
          WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status)) : "ended by a signal");

    std::string recorded = read_file(pid_file);
    std::remove(pid_file.c_str());
    const pid_t sleeper = recorded.empty() ? 0 : static_cast<pid_t>(std::stol(recorded));
    check("tracked-child-pid-reported-" + exit_code, sleeper > 0, recorded);
    // Besides ending a run that has nothing to watch, this keeps zero and negative values away
    // from kill, where they would address groups of processes instead of one.
    if (sleeper <= 0) return 1;
    // Killed: a zombie waiting for its new parent, or gone.
    char state = 'R';
    // Polls because the kill and the reaping happen outside this process's control. Fifty rounds
    // of 100 ms allow about five seconds before the child counts as still alive.
    for (int i = 0; i < 50; ++i) {
        state = process_state(sleeper);
        if (state == 0 || state == 'Z' || state == 'X') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    check("tracked-child-killed-" + exit_code, state == 0 || state == 'Z' || state == 'X',
          std::string("state ") + (state ? state : '-'));
    // Cleans up after a failed check, so the long-lived child does not outlast the test.
    if (state != 0 && state != 'Z' && state != 'X') ::kill(sleeper, SIGKILL);
    return 0;
}

rt::SchemeHandler page_scheme(std::string page) {
    return [page = std::move(page)](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(page.begin(), page.end()));
    };
}

core::ShellAccessScope test_scope(const std::string& child) {
    Json commands = {
        {"cat", {{"cmd", "cat"}}},
        {"sleeper", {{"cmd", child}, {"args", {"sleep:60000"}}}},
        {"lines", {{"cmd", "/bin/sh"}, {"args", Json::array({"-c", "i=0; while [ $i -lt 5000 ]; do echo \"line $i\"; i=$((i+1)); done"})}}},
    };
    auto decoded = zavik::config::decode_allowed_commands(commands);
    if (!decoded) {
        std::fprintf(stderr, "gui test: %s\n", decoded.error().c_str());
        std::exit(2);
    }
    return core::build_shell_access_scope(zavik::config::AppSettings{}, zavik::config::AppPackageInfo{},
                                          zavik::config::LaunchEnv{}, std::move(*decoded), std::nullopt);
}

// Assembles the application piece by piece instead of through a normal startup: managed state and
// the invoke handler go into the builder, the manager is made from the builder's parts, and the
// window gets the matching scripts, scheme and IPC handler before the loop starts.
int client(const std::string& child, const std::string& exit_code, const std::string& pid_file) {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));

    auto context = zavik::config::generated_context();
    // Points the app's address at the same origin that page_scheme serves below.
    context.settings.frontEnd.appUrl.value =
        zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};

    auto builder = core::new_application_builder();
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(zavik::config::launch_args());
    builder.state->manage(core::AccessScopes{core::ipc_scope_from_settings(context.settings), core::FsAccessScope(),
                                             core::FsAccessScope(), core::HttpAccessScope(), test_scope(child)});
    // Intercepts the page's own "report" command and passes the others to the default handler, so
    // the Clipboard, Shell and Process calls take the real path.
    builder.invoke_handler = [&](core::IpcCall call) {
        if (call.command != "report") {
            core::default_invoke_handler(std::move(call));
            return;
        }
        // A missing report becomes an empty object, so the lookups below fall back to their
        // defaults and the checks fail with the text as detail.
        const Json r = call.arguments.value("results", Json::object());
        check("clipboard-write", r.contains("write") && r["write"].is_null(), r.dump());
        check("clipboard-round-trip", r.value("same", false), r.dump());
        const Json events = r.value("events", Json::array());
        // The comparison covers order as well as content: the echoed line first, then an end with
        // no exit code and signal 9, which is SIGKILL.
        const Json expected = Json::parse(
            R"([{"event":"Stdout","payload":"ping\n"},{"event":"Terminated","payload":{"code":null,"signal":9}}])");
        check("cat-echo-and-kill", events == expected && r.contains("kill") && r["kill"].is_null(), r.dump());
        check("flood-reaches-the-page-whole", r.value("flood", Json()) == Json::parse(R"({"count":5000,"whole":true})"),
              r.dump());
        check("unlisted-program-refused",
              r.value("refused", "") == "program not allowed on the configured shell scope: rm", r.dump());
        const bool started = r.contains("sleeper") && r["sleeper"].is_number_unsigned();
        check("tracked-child-started", started, r.dump());
        if (started) {
            // The temporary stream is flushed and closed at the end of this statement. The page
            // asks to exit after the reply below arrives, so the file is complete before the
            // process can end.
            std::ofstream(pid_file) << r["sleeper"].get<std::uint64_t>() << "\n";
        }
        core::reply_with_result(std::move(call.reply), core::CallReply(Json()));
    };
    // Copied before the builder goes to take_core_manager_parts. The page scripts further down
    // need this same script and key.
    const std::string invoke_script = builder.invoke_initialization_script;
    const std::string invoke_key = builder.invoke_key;
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    auto app = core::make_application_handle(runtime, manager);

    core::PageScriptInputs inputs;
    inputs.invoke_initialization_script = invoke_script;
    inputs.invoke_key = invoke_key;
    inputs.label = "main";
    inputs.window_labels = {"main"};
    inputs.emit_function_name = manager->listeners()->emit_function_name();
    inputs.listeners_object_name = manager->listeners()->listeners_object_name();

    auto request = rt::new_window_request(rt::NativeWindowSettings{}, rt::WebviewSettings{}, "main");
    if (!request) return 2;
    // Added in the order they are returned. They must be in place before the page's own script
    // runs, since it calls window.__ZAVIK_INVOKE__ straight away.
    for (const auto& script : core::window_initialization_scripts(inputs)) {
        request->webview = rt::add_initialization_script(std::move(request->webview), script);
    }
    request->url = "zavik://localhost/index.html";
    std::string page(kPage);
    // The 9 is the length of "EXIT_CODE". With "-1" the page's call becomes exitCode: -1.
    page.replace(page.find("EXIT_CODE"), 9, exit_code);
    rt::add_scheme_handler(*request, "zavik", page_scheme(std::move(page)));
    request->ipc_handler = core::make_ipc_handler(app);
    auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!window) {
        std::fprintf(stderr, "gui test: %s\n", window.error().message().c_str());
        return 2;
    }
    // Registers the window with the manager before the loop starts, so it is known by the time the
    // page makes its first call.
    manager->insert_window(core::WindowHandle(*window, app));

    // A page that never ends the process fails instead of hanging the suite.
    g_timeout_add_seconds(
        40, [](gpointer) -> gboolean {
            check("page-ended-the-process", false, "no exit within 40 s");
            std::exit(3);
        },
        nullptr);
    // This callback ignores the status it is given and exits with 4, so a run that ends through it
    // cannot pass for the expected 7 or 255.
    core::run_application(core::Application{std::move(runtime), app}, {}, [](int) { std::exit(4); });
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "client") return client(argv[2], argv[3], argv[4]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CHILD_PROGRAM\n", argv[0]);
        return 2;
    }
    // posix_spawn does not search PATH, so the program's real path is used instead of argv[0].
    const std::string self = zavik::config::current_exe()->string();
    run_client_and_check(self.c_str(), argv[1], "7", 7);
    // Status -1 is cut to its low eight bits, all set, which the parent reads as 255.
    run_client_and_check(self.c_str(), argv[1], "-1", 255);
    return g_failures == 0 ? 0 : 1;
}

// A child's lines on their way to a real page (WebKitGTK), timed in C++ and
// by the page. Two rows:
//   fast   the page counts the lines of `yes | head -n N` as they come:
//          lines per second from the call to the Terminated event;
//   slow   the page spends 0.5 ms on each line of `yes` for S seconds, then
//          kills it: resident size of the client and of the web process at
//          the start and at the end.
// Run it under scripts/gui-env:
//   scripts/gui-env ./build/bench/bench_child_page [N] [S]   (default 300000 20)
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/resident_size.hpp"
#include "base/json.hpp"
#include "config/allowed_commands.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/pages/page_scripts.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/window_creation.hpp"

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Json = zavik::base::Json;

// run() fills in MODE, LINES and SECONDS by replacing the first match of each word, so none of
// them may appear earlier in the text than the place meant. The end promise and the callback exist
// before execute is called, so a Terminated event that comes early still resolves it. The measured
// time therefore covers the call itself as well as the lines.
constexpr std::string_view kPage = R"html(<!doctype html><html><body><p>lines</p><script>
(async () => {
  const call = (module, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: module, message: message });
  const mode = 'MODE';
  let lines = 0, ended;
  const end = new Promise(resolve => { ended = resolve });
  const onEvent = window.__ZAVIK__.transformCallback(event => {
    if (event.event === 'Stdout') {
      lines++;
      if (mode === 'slow') { const until = performance.now() + 0.5; while (performance.now() < until) {} }
    }
    if (event.event === 'Terminated') ended();
  });
  const start = performance.now();
  const args = mode === 'fast' ? ['-c', 'yes | head -n LINES'] : ['-c', 'exec yes'];
  const pid = await call('Shell', { cmd: 'execute', program: 'sh', args: args, onEventFn: onEvent, options: { env: {} } });
  if (mode === 'slow') setTimeout(() => call('Shell', { cmd: 'killChild', pid: pid }), SECONDS * 1000);
  await end;
  await window.__ZAVIK_INVOKE__('report', { lines: lines, ms: performance.now() - start });
})();
</script></body></html>)html";

using zavik::bench::resident_kib;

// The resident size of this process's WebKit web processes together.
long web_process_kib() {
    long total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // In /proc only the directories with all-digit names are processes; the other entries are
        // skipped.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // The kernel cuts a comm name to 15 characters, so the full name WebKitWebProcess would
        // never match here.
        if (command.find("WebKitWebProces") == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name in stat stands in parentheses and may itself hold spaces or a closing
        // one, so the fields are counted from the last ')'. From "812 (WebKitWebProces) S 790 ..."
        // the rest starts at "S 790", which gives state S and parent 790.
        auto close = text.rfind(')');
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        // Only direct children count, which keeps out the web processes of other programs on the
        // same desktop.
        if (parent == ::getpid()) total += resident_kib(static_cast<pid_t>(std::stol(name)));
    }
    return total;
}

// Both sizes are in KiB; the report divides them by 1024.
struct Sample {
    long client = 0;
    long web = 0;
};
// These are globals because the timer callback is a plain function pointer and can capture
// nothing. The timer writes them and the report handler reads them.
Sample g_first;
Sample g_last;
bool g_sampled = false;

// Answers every request under the scheme with the same page, whatever its path. The closure owns
// the text and copies it into a fresh body each time.
rt::SchemeHandler page_scheme(std::string page) {
    return [page = std::move(page)](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(page.begin(), page.end()));
    };
}

// Runs one row in this process. A finished row leaves through std::_Exit(0) in the report handler,
// so each value returned from here is a failure, which main sees as a nonzero status.
int run(const std::string& mode, const std::string& lines, const std::string& seconds) {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto context = zavik::config::generated_context();
    // The same scheme and host as the page's own URL set further down.
    context.settings.frontEnd.appUrl.value = zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};
    // The page's execute call names its program by this key, "sh", not by a path.
    auto commands = zavik::config::decode_allowed_commands(Json::parse(R"({"sh": {"cmd": "/bin/sh", "args": true}})"));
    auto scope = core::build_shell_access_scope(zavik::config::AppSettings{}, zavik::config::AppPackageInfo{},
                                                zavik::config::LaunchEnv{}, std::move(*commands), std::nullopt);

    auto builder = core::new_application_builder();
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(zavik::config::launch_args());
    builder.state->manage(core::AccessScopes{core::ipc_scope_from_settings(context.settings), core::FsAccessScope(),
                                             core::FsAccessScope(), core::HttpAccessScope(), std::move(scope)});
    // Only "report" is handled here. The page's Shell calls go on to the default handler, so the
    // lines take the application's ordinary route.
    builder.invoke_handler = [&](core::IpcCall call) {
        if (call.command != "report") {
            core::default_invoke_handler(std::move(call));
            return;
        }
        const auto got = call.arguments.value("lines", std::uint64_t{0});
        const double ms = call.arguments.value("ms", 0.0);
        if (mode == "fast") {
            // 300000 lines in 2000 ms print as 150000 lines/s.
            std::printf("fast page: %llu lines in %.0f ms, %.0f lines/s\n", static_cast<unsigned long long>(got), ms,
                        static_cast<double>(got) * 1000.0 / ms);
        } else {
            std::printf("slow page (0.5 ms a line): %llu lines in %.0f ms; client %ld -> %ld MiB, web process %ld -> "
                        "%ld MiB\n",
                        static_cast<unsigned long long>(got), ms, g_first.client / 1024, g_last.client / 1024,
                        g_first.web / 1024, g_last.web / 1024);
        }
        // std::_Exit does not flush stdio, so without this the result would be lost when stdout is
        // a pipe or a file.
        std::fflush(stdout);
        std::_Exit(0);
    };
    // Copied before the builder hands its parts to the manager; the page scripts below need both
    // values.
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
    // These go into the request before the window is created, because the page's script uses
    // window.__ZAVIK_INVOKE__ as soon as it runs.
    for (const auto& script : core::window_initialization_scripts(inputs)) {
        request->webview = rt::add_initialization_script(std::move(request->webview), script);
    }
    request->url = "zavik://localhost/index.html";
    std::string page(kPage);
    page.replace(page.find("MODE"), 4, mode);
    page.replace(page.find("LINES"), 5, lines);
    page.replace(page.find("SECONDS"), 7, seconds);
    rt::add_scheme_handler(*request, "zavik", page_scheme(std::move(page)));
    request->ipc_handler = core::make_ipc_handler(app);
    auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!window) return 2;
    manager->insert_window(core::WindowHandle(*window, app));

    // Sampled from the first second of the flood to its end.
    g_timeout_add(
        1000,
        [](gpointer) -> gboolean {
            Sample now{resident_kib(::getpid()), web_process_kib()};
            // The first tick fixes g_first; later ticks move only g_last, so the two end up as the
            // start and end of the run.
            if (!g_sampled) g_first = now;
            g_sampled = true;
            g_last = now;
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    // Ends a row whose page never reports, with status 3. S has to stay well below 600, or the
    // slow row is cut off before its report.
    g_timeout_add_seconds(
        600, [](gpointer) -> gboolean {
            std::fprintf(stderr, "bench: no report within 600 s\n");
            std::_Exit(3);
        },
        nullptr);
    // If the application exits before the page has reported, status 4 marks the row as failed.
    core::run_application(core::Application{std::move(runtime), app}, {}, [](int) { std::_Exit(4); });
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The form in which main starts itself again: row, mode, lines, seconds.
    if (argc == 5 && std::string_view(argv[1]) == "row") return run(argv[2], argv[3], argv[4]);
    const std::string lines = argc > 1 ? argv[1] : "300000";
    const std::string seconds = argc > 2 ? argv[2] : "20";
    const std::string self = zavik::config::current_exe()->string();
    // Each mode gets its own process, so the slow row's first sample holds no memory left over
    // from the fast row. A failed row stops the bench.
    for (const char* mode : {"fast", "slow"}) {
        const std::string command = self + " row " + mode + " " + lines + " " + seconds;
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}

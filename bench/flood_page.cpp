// What one page's flood of calls costs another page, on the real webview
// (WebKitGTK): the main page sends one call after the other, each answered
// by the loop, and times each round trip; a second window's page posts N
// calls from a busy loop (no await between them), then waits for all of
// them to settle. A row: how long the flood took to post and to settle, how
// many of its calls were answered and refused, and the main page's longest
// round trip while the flood was handled (beside its usual one). Two rows,
// each in a process of its own:
//   answered  the flooding page's share has room: its calls are answered;
//   refused   its share is full first: its calls are refused at its door;
//   raw       one call's text made once and posted N times through the
//             webview's channel, as fast as a page can post (share with room).
// The windows are set up as start-up sets them (budget, floor, shares, the
// held message reader).
// Run it under scripts/gui-env:
//   scripts/gui-env ./build/bench/bench_flood_page [N]   (default 200000)
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/memory_budget.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/page_scripts.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/window_creation.hpp"

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Json = zavik::base::Json;

// The main page: round trips until the flood is over, then its report.
constexpr std::string_view kMainPage = R"html(<!doctype html><html><body><p>main</p><script>
(async () => {
  const times = [];
  let during = 0, stop = false;
  while (!stop) {
    const start = performance.now();
    const answer = await window.__ZAVIK_INVOKE__('ping', {});
    const ms = performance.now() - start;
    if (answer.flooding) { during = Math.max(during, ms); } else if (!answer.started) { times.push(ms); }
    stop = answer.over;
  }
  times.sort((a, b) => a - b);
  await window.__ZAVIK_INVOKE__('main-report', { during, usual: times.length ? times[times.length >> 1] : 0 });
})();
</script></body></html>)html";

// The flooding page: N calls from a busy loop.
constexpr std::string_view kFloodPage = R"html(<!doctype html><html><body><p>flood</p><script>
(async () => {
  await new Promise((r) => setTimeout(r, 1500));
  await window.__ZAVIK_INVOKE__('flood-start', { fill: FILL });
  const start = performance.now();
  let posted, ok = 0, refused = 0;
  if (RAW) {
    // One text, made once, posted as fast as the page can: its answers come
    // to two callbacks that stay.
    let key;
    const probe = {};
    Object.defineProperty(probe, '__ZAVIK_INVOKE_KEY__', { set(value) { key = value; throw 'stop' } });
    try { window.__ZAVIK_IPC__(probe) } catch (e) {}
    let settle;
    const all = new Promise((resolve) => { settle = resolve });
    const count = (good) => () => { good ? ok++ : refused++; if (ok + refused === CALLS) settle() };
    const text = JSON.stringify({ cmd: 'zavik', __zavikModule: 'Os', message: { cmd: 'platform' },
                                  callback: window.__ZAVIK__.transformCallback(count(true), false),
                                  error: window.__ZAVIK__.transformCallback(count(false), false),
                                  __ZAVIK_INVOKE_KEY__: key });
    for (let i = 0; i < CALLS; i++) window.ipc.postMessage(text);
    posted = performance.now() - start;
    await all;
  } else {
    const all = [];
    for (let i = 0; i < CALLS; i++) all.push(window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Os', message: { cmd: 'platform' } }));
    posted = performance.now() - start;
    const settled = await Promise.allSettled(all);
    ok = settled.filter((s) => s.status === 'fulfilled').length;
    refused = settled.length - ok;
  }
  const ms = performance.now() - start;
  await window.__ZAVIK_INVOKE__('flood-done', { posted, ms, ok, refused });
})();
</script></body></html>)html";

rt::SchemeHandler page_scheme(std::string page) {
    return [page = std::move(page)](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(page.begin(), page.end()));
    };
}

int run(const std::string& mode, const std::string& calls) {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl.value = zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};
    // The budget as start-up sets it.
    const auto& limits = context.settings.limits;
    auto& budget = zavik::base::client_budget();
    budget.set_capacity(limits.memoryBudgetBytes);
    budget.set_floor(limits.budgetFloorBytes);
    budget.set_small_bytes(limits.smallAnswerBytes);
    budget.set_wait_limit(std::chrono::milliseconds(limits.budgetWaitMillis));
    core::set_page_share_bytes(limits.pageShareBytes);
    core::set_page_guarantee_bytes(limits.pageGuaranteeBytes, limits.maxWindows);
    const std::uint64_t most = limits.pageMessageBytes;

    std::vector<zavik::base::Reservation> share_held;
    bool started = false;
    bool flooding = false;
    bool over = false;
    Json flood;
    auto builder = core::new_application_builder();
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(zavik::config::launch_args());
    builder.invoke_handler = [&](core::IpcCall call) {
        Json answer;
        if (call.command == "ping") {
            answer = Json{{"started", started}, {"flooding", flooding}, {"over", over}};
        } else if (call.command == "flood-start") {
            started = flooding = true;
            if (call.arguments.value("fill", false)) {
                // All of the flooding page's share, but less than a call's room.
                const auto share = core::page_share(call.window.window_id());
                for (std::uint64_t piece = 16u << 20; piece > 0; piece /= 2) {
                    while (share->capacity() - share->reserved() >= piece + 1024) {
                        auto held = budget.try_reserve(piece, share);
                        if (!held) break;
                        share_held.push_back(std::move(*held));
                    }
                }
            }
        } else if (call.command == "flood-done") {
            flooding = false;
            over = true;
            flood = call.arguments;
        } else if (call.command == "main-report") {
            std::printf("%-8s flood of %s calls from a busy loop: posted in %.0f ms, settled in %.0f ms (%d answered, "
                        "%d refused); the main page's longest call meanwhile: %.0f ms (its usual: %.2f ms)\n",
                        mode.c_str(), calls.c_str(), flood.value("posted", 0.0), flood.value("ms", 0.0), flood.value("ok", 0),
                        flood.value("refused", 0), call.arguments.value("during", 0.0),
                        call.arguments.value("usual", 0.0));
            std::fflush(stdout);
            std::_Exit(0);
        } else {
            core::default_invoke_handler(std::move(call));
            return;
        }
        core::reply_with_result(std::move(call.reply), core::CallReply(std::move(answer)));
    };
    const std::string invoke_script = builder.invoke_initialization_script;
    const std::string invoke_key = builder.invoke_key;
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    auto app = core::make_application_handle(runtime, manager);

    auto open = [&](const std::string& label, std::string page) -> bool {
        core::PageScriptInputs inputs;
        inputs.invoke_initialization_script = invoke_script;
        inputs.invoke_key = invoke_key;
        inputs.label = label;
        inputs.window_labels = {"main", "flood"};
        inputs.emit_function_name = manager->listeners()->emit_function_name();
        inputs.listeners_object_name = manager->listeners()->listeners_object_name();
        inputs.max_page_message_bytes = most;
        auto request = rt::new_window_request(rt::NativeWindowSettings{}, rt::WebviewSettings{}, label);
        if (!request) return false;
        for (const auto& script : core::window_initialization_scripts(inputs)) {
            request->webview = rt::add_initialization_script(std::move(request->webview), script);
        }
        request->url = "zavik://localhost/index.html";
        request->max_page_message_bytes = most;
        rt::add_scheme_handler(*request, "zavik", page_scheme(std::move(page)));
        request->held_ipc_handler = core::make_held_ipc_handler(app);
        request->message_account = [](rt::WindowId window) {
            return zavik::base::Account{&zavik::base::client_budget(), core::page_share(window)};
        };
        auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
        if (!window) return false;
        manager->insert_window(core::WindowHandle(*window, app));
        return true;
    };
    std::string flood_page(kFloodPage);
    auto fill_in = [&flood_page](std::string_view slot, const std::string& value) {
        for (auto at = flood_page.find(slot); at != std::string::npos; at = flood_page.find(slot, at + value.size())) {
            flood_page.replace(at, slot.size(), value);
        }
    };
    fill_in("CALLS", calls);
    fill_in("FILL", mode == "refused" ? "true" : "false");
    fill_in("RAW", mode == "raw" ? "true" : "false");
    if (!open("main", std::string(kMainPage)) || !open("flood", std::move(flood_page))) return 2;

    g_timeout_add_seconds(
        900, [](gpointer) -> gboolean {
            std::fprintf(stderr, "bench: no report within 900 s\n");
            std::_Exit(3);
        },
        nullptr);
    core::run_application(core::Application{std::move(runtime), app}, {}, [](int) { std::_Exit(4); });
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "row") return run(argv[2], argv[3]);
    const std::string calls = argc > 1 ? argv[1] : "200000";
    const std::string self = zavik::config::current_exe()->string();
    for (const char* mode : {"answered", "refused", "raw"}) {
        const std::string command = self + " row " + mode + " " + calls;
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}

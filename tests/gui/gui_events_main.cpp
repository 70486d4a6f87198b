// Events between real pages on GTK/WebKitGTK: two windows built by the
// start-up sequence, pages on the app scheme that use __ZAVIK_INVOKE__ to
// listen and emit, and window events raised by the window system. The pages
// report through the bridge; one "CHECK name ok|FAIL detail" line per check.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/toolkit.hpp"

// Last: Xlib's macros (Status, CursorShape...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using zavik::base::Json;
namespace core = zavik::core;

// One page for both windows; it acts by its own label.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title></head><body>
<script>
const me = window.__ZAVIK_METADATA__.__currentWindow.label;
const send = (cmd, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Event', message: { cmd, ...message } });
const listen = (event, windowLabel, handler) =>
  send('listen', { event, windowLabel, handler: window.__ZAVIK__.transformCallback(handler) });
const emit = (event, windowLabel, payload) => send('emit', { event, windowLabel, payload });
const report = (name, value) => window.__ZAVIK_INVOKE__('report', { name, value });
(async () => {
  try {
    let targeted = 0;
    await listen('targeted', null, (e) => {
      targeted++;
      if (me === 'other') report('other-targeted', e.payload);
    });
    if (me === 'main') {
      await listen('ping', null, (e) => report('roundtrip', e));
      await listen('zavik://destroyed', 'other', (e) => report('destroyed', { event: e }));
      await emit('ping', null, { n: 1, text: 'héllo' });
      window.__emitTargeted = () => emit('targeted', 'other', { x: 1 });
      // Asked for once the other window has its event, and for the window
      // list once the destroyed event came: scripts reach a page in order,
      // so what was sent to this page before has run.
      window.__reportTargeted = () => report('main-targeted', targeted);
      window.__reportWindows = () => report('windows', window.__ZAVIK_METADATA__.__windows.map((w) => w.label));
      report('main-ready', null);
    } else {
      await listen('zavik://resize', 'other', (e) => report('resize', e.payload));
      await listen('zavik://close-requested', 'other', (e) => report('close-requested', e.windowLabel));
      report('other-ready', null);
    }
  } catch (e) {
    report('page-error', String(e));
  }
})();
</script></body></html>)html";

class TestAssets final : public core::AppAssets {
public:
    std::optional<std::span<const std::uint8_t>> get(const zavik::config::AssetPath& key) const override {
        // Every path of the app serves the one page.
        (void)key;
        return std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size());
    }
    std::span<const std::string> script_hashes(const zavik::config::AssetPath&) const override { return {}; }
    std::span<const std::string> style_hashes(const zavik::config::AssetPath&) const override { return {}; }
};

// Asks the window, as the window manager's close button does, to close.
void request_close(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    // To every window of that name: only the toolkit's takes the message.
    std::string command = fmt::format("xdotool search --name '^{}$'", title);
    std::vector<Window> windows;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        unsigned long id = 0;
        while (std::fscanf(pipe, "%lu", &id) == 1) {
            windows.push_back(id);
        }
        ::pclose(pipe);
    }
    for (Window window : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
}

struct Run {
    std::mutex mutex;
    std::condition_variable reported;
    std::map<std::string, Json> reports;
    bool emitted = false;
    bool closing = false;
    std::optional<core::ApplicationHandle> app;
};

void eval_in(const Run& run, const char* label, const char* script) {
    if (auto window = core::find_window_by_label(*run.app->manager(), label)) {
        (void)window->dispatcher().eval_script(script);
    }
}

const Json kAskedSize = Json::parse(R"({"width":520,"height":410})");

// Does what the user would, from outside, until the page has reported what
// it causes. A resize that reaches GTK while the window manager is still
// placing the window, or while GTK waits for its own first configure, is
// undone without a resize event, so it is asked again; so is a close.
// Answers whether the report came (the checks tell what did not).
bool repeat_until_reported(Run& run, const std::function<void()>& act,
                           const std::function<bool(std::map<std::string, Json>&)>& seen) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        act();
        std::unique_lock lock(run.mutex);
        if (run.reported.wait_for(lock, std::chrono::seconds(5), [&] { return seen(run.reports); })) {
            return true;
        }
    }
    return false;
}

void resize_then_close(const std::shared_ptr<Run>& run) {
    repeat_until_reported(
        *run, [] { (void)std::system("xdotool search --name '^events-other$' windowsize %@ 520 410 >/dev/null 2>&1"); },
        [](auto& reports) { return reports.contains("resize") && reports["resize"] == kAskedSize; });
    // As the window manager's close button asks.
    repeat_until_reported(
        *run, [] { request_close("events-other"); },
        [](auto& reports) { return reports.contains("close-requested"); });
}

}  // namespace

int main() {
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui_events_test: %s\n", loop.error().c_str());
        return 2;
    }
    auto run = std::make_shared<Run>();

    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};  // the app scheme's own origin
    context.settings.windowConfigs.clear();
    for (const char* label : {"main", "other"}) {
        zavik::config::WindowConfig window;
        window.label = label;
        window.title = fmt::format("events-{}", label);
        window.width = 400;
        window.height = 300;
        context.settings.windowConfigs.push_back(window);
    }

    auto builder = core::new_application_builder();
    core::AppSchemeHandler app_scheme{"zavik://localhost", std::make_shared<zavik::config::AppSettings>(context.settings),
                                      std::make_shared<TestAssets>(), {}};
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [app_scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(app_scheme, request);
            if (!response) {
                return std::unexpected(zavik::base::BoxedError(response.error().message()));
            }
            return std::move(*response);
        });
    builder.invoke_handler = [run](core::IpcCall call) {
        const std::string name = call.arguments.value("name", "");
        const Json value = call.arguments.contains("value") ? call.arguments["value"] : Json();
        std::printf("report %s %s\n", name.c_str(), value.dump().c_str());
        std::fflush(stdout);
        bool finished = false;
        bool both_ready = false;
        bool close_requested = false;
        {
            std::lock_guard lock(run->mutex);
            // The size the window was given is kept once seen; any later one
            // (the window manager's) is not the resize asked for.
            if (!(name == "resize" && run->reports.contains("resize") && run->reports["resize"] == kAskedSize)) {
                run->reports[name] = value;
            }
            // A repeated close request is held back once more; it is acted on once.
            close_requested = name == "close-requested" && !std::exchange(run->closing, true);
            finished = (name == "windows" || name == "main-targeted") && run->reports.contains("windows") &&
                       run->reports.contains("main-targeted");
            // Whichever of the two comes second starts the targeted emit.
            both_ready = (name == "other-ready" || name == "main-ready") && run->reports.contains("other-ready") &&
                         run->reports.contains("main-ready") && !std::exchange(run->emitted, true);
        }
        run->reported.notify_all();
        core::reply_with_result(std::move(call.reply), Json());
        const auto& manager = *call.window.manager();
        if (both_ready) {
            eval_in(*run, "main", "window.__emitTargeted()");
        }
        if (name == "other-ready") {
            std::thread([run] { resize_then_close(run); }).detach();
        } else if (name == "other-targeted") {
            eval_in(*run, "main", "window.__reportTargeted()");
        } else if (close_requested) {
            // Held back by the page: the window must still be there.
            std::thread([run] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const auto& m = *run->app->manager();
                auto other = core::find_window_by_label(m, "other");
                check("close-held-back", other.has_value());
                if (other) {
                    (void)other->dispatcher().close();
                }
            }).detach();
        } else if (name == "destroyed") {
            eval_in(*run, "main", "window.__reportWindows()");
        }
        // Every report the checks need is in: end the run.
        if (finished) {
            if (auto main_window = core::find_window_by_label(manager, "main")) {
                (void)main_window->dispatcher().close();
            }
        }
    };
    builder.setup = [run](const core::ApplicationHandle& app) -> std::expected<void, std::string> {
        run->app = app;
        return {};
    };

    // A watchdog only: the run waits for events, never for a time.
    std::thread([run] {
        std::this_thread::sleep_for(std::chrono::seconds(150));
        std::string seen;
        {
            std::lock_guard lock(run->mutex);
            for (const auto& [name, value] : run->reports) seen += " " + name;
        }
        check("finished-in-time", false, "reports:" + seen);
        std::_Exit(1);
    }).detach();

    core::run_startup(std::move(builder), std::move(context), std::move(*loop), {}, [run](int status) {
        std::lock_guard lock(run->mutex);
        auto& r = run->reports;
        auto has = [&](const char* name) { return r.contains(name); };
        check("no-page-error", !has("page-error"), has("page-error") ? r["page-error"].dump() : "");
        check("roundtrip", has("roundtrip") && r["roundtrip"]["event"] == "ping" &&
                               r["roundtrip"]["payload"] == Json::parse(R"({"n":1,"text":"héllo"})") &&
                               r["roundtrip"]["windowLabel"] == "main",
              has("roundtrip") ? r["roundtrip"].dump() : "missing");
        check("event-ids-differ", has("roundtrip") && has("destroyed") &&
                                      r["roundtrip"]["id"] != r["destroyed"]["event"]["id"]);
        check("targeted-reaches-only-its-window",
              has("other-targeted") && has("main-targeted") && r["other-targeted"] == Json::parse(R"({"x":1})") && r["main-targeted"] == 0,
              fmt::format("main {} other {}", has("main-targeted") ? r["main-targeted"].dump() : "?",
                          has("other-targeted") ? r["other-targeted"].dump() : "?"));
        // The size the window was given from outside, under its label.
        check("resize", has("resize") && r["resize"] == kAskedSize, has("resize") ? r["resize"].dump() : "missing");
        check("close-requested", has("close-requested") && r["close-requested"] == "other");
        check("destroyed", has("destroyed") && r["destroyed"]["event"]["event"] == "zavik://destroyed" &&
                               r["destroyed"]["event"]["windowLabel"] == "other",
              has("destroyed") ? r["destroyed"].dump() : "missing");
        // The window list, updated right after the event.
        check("windows-after-destroyed", has("windows") && r["windows"] == Json::parse(R"(["main"])"),
              has("windows") ? r["windows"].dump() : "missing");
        check("exit-status", status == 0, std::to_string(status));
        std::fflush(stdout);
        std::_Exit(g_failures == 0 ? 0 : 1);
    });
    return 1;
}

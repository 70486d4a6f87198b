// Events between real pages on GTK/WebKitGTK: two windows built by the
// start-up sequence, pages on the app scheme that use __ZAVIK_INVOKE__ to
// listen and emit, and window events raised by the window system. The pages
// report through the bridge; one "CHECK name ok|FAIL detail" line per check.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
      // The window list is updated right after the event.
      await listen('zavik://destroyed', 'other', (e) => setTimeout(() => report('destroyed',
        { event: e, windows: window.__ZAVIK_METADATA__.__windows.map((w) => w.label) }), 200));
      await emit('ping', null, { n: 1, text: 'héllo' });
      window.__emitTargeted = () => emit('targeted', 'other', { x: 1 });
      report('main-ready', null);
      setTimeout(() => report('main-targeted', targeted), 1500);
    } else {
      // The first configure reports the initial size; wait for the one asked for.
      await listen('zavik://resize', 'other', (e) => { if (e.payload.width !== 400) report('resize', e.payload) });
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
    std::string command = fmt::format("xdotool search --name '^{}$' | head -1", title);
    Window window = 0;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        unsigned long id = 0;
        if (std::fscanf(pipe, "%lu", &id) == 1) {
            window = id;
        }
        ::pclose(pipe);
    }
    if (window != 0) {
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
    std::map<std::string, Json> reports;
    std::optional<core::ApplicationHandle> app;
};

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
        {
            std::lock_guard lock(run->mutex);
            run->reports[name] = value;
        }
        core::reply_with_result(std::move(call.reply), Json());
        const auto& manager = *call.window.manager();
        if (name == "other-ready" || name == "main-ready") {
            bool both = false;
            {
                std::lock_guard lock(run->mutex);
                both = run->reports.contains("other-ready") && run->reports.contains("main-ready");
            }
            if (both) {
                if (auto main_window = core::find_window_by_label(manager, "main")) {
                    (void)main_window->dispatcher().eval_script("window.__emitTargeted()");
                }
            }
        }
        // Resized from outside, as the user would, once the window manager has
        // placed the window (which may undo an earlier request).
        if (name == "other-ready") {
            std::thread([] {
                (void)std::system("xdotool search --name '^events-other$' windowsize %@ 520 410 >/dev/null 2>&1");
            }).detach();
        } else if (name == "resize") {
            std::thread([] { request_close("events-other"); }).detach();
        } else if (name == "close-requested") {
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
            std::thread([run] {
                // Give the targeted reports their time, then end the run.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                if (auto main_window = core::find_window_by_label(*run->app->manager(), "main")) {
                    (void)main_window->dispatcher().close();
                }
            }).detach();
        }
    };
    builder.setup = [run](const core::ApplicationHandle& app) -> std::expected<void, std::string> {
        run->app = app;
        return {};
    };

    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        check("finished-in-time", false);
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
        check("resize", has("resize") && r["resize"] == Json::parse(R"({"width":520,"height":410})"),
              has("resize") ? r["resize"].dump() : "missing");
        check("close-requested", has("close-requested") && r["close-requested"] == "other");
        check("destroyed", has("destroyed") && r["destroyed"]["event"]["event"] == "zavik://destroyed" &&
                               r["destroyed"]["event"]["windowLabel"] == "other" &&
                               r["destroyed"]["windows"] == Json::parse(R"(["main"])"),
              has("destroyed") ? r["destroyed"].dump() : "missing");
        check("exit-status", status == 0, std::to_string(status));
        std::fflush(stdout);
        std::_Exit(g_failures == 0 ? 0 : 1);
    });
    return 1;
}

// A small program on the GTK backend that the GUI tests drive. It serves a
// test page on the app scheme, collects what the page reports through IPC,
// prints one "CHECK name ok|FAIL detail" line per check and exits through
// the runtime (status 0 once its window is closed).
//
//   gui_runtime_test page       the page, IPC, scheme and worker-thread checks
//   gui_runtime_test serve      serves a titled page until the window closes
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
using zavik::base::Json;

namespace {

// The braces pick the vector's iterator-range constructor, because iterators do not convert to
// single bytes. The text is copied, so the result may outlive the view it came from.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The head script copies window.__order before the body runs, so the report shows what the init
// scripts had done by the time the page's own first script started. Errors from the fetches are
// stored as strings instead of escaping, and the 5000 ms timer resolves the frame's report with
// 'timeout' if the frame stays silent. Either way a report is still posted, and the matching check
// fails with a readable detail instead of the test waiting for a message.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><title>Zavik GUI Test</title>
<script>
  window.__pageSawOrder = (window.__order || []).slice();
  window.__pageSawIpc = typeof window.ipc === 'object';
</script></head>
<body style="background:#264653;color:#fff;font:24px sans-serif">
<h1>Zavik runtime GUI test</h1><p id="status">running</p>
<iframe id="frame" src="other://localhost/frame.html" width="300" height="60"></iframe>
<script>
const results = { order: window.__pageSawOrder, ipc: window.__pageSawIpc };
const frameReport = new Promise((resolve) => {
  window.addEventListener('message', (e) => resolve(e.data));
  setTimeout(() => resolve('timeout'), 5000);
});
(async () => {
  try {
    const r = await fetch('zavik://localhost/echo?x=1', {
      method: 'POST', headers: { 'X-Test': 'yes', 'Range': 'bytes=0-3' }, body: 'ping' });
    results.echo = { status: r.status, reply: r.headers.get('x-reply'),
                     type: r.headers.get('content-type'), body: await r.json() };
  } catch (e) { results.echo = 'error: ' + e; }
  try { await fetch('zavik://localhost/fail'); results.fail = 'resolved'; }
  catch (e) { results.fail = 'rejected'; }
  results.frame = await frameReport;
  document.getElementById('status').textContent = 'reported';
  window.ipc.postMessage(JSON.stringify(results));
})();
</script></body></html>)html";

// The frame sends types instead of values, since typeof gives "undefined" for a missing global
// without throwing. The message is itself a JSON string, so it sits as a string inside the page's
// report and has to be parsed a second time. The '*' target is needed because the parent has a
// different origin.
constexpr std::string_view kFrame = R"html(<!doctype html><html><body>
<script>
  parent.postMessage(JSON.stringify({ order: typeof window.__order, ipc: typeof window.ipc }), '*');
</script>iframe</body></html>)html";

// Builds the handler for the app scheme. The page text is copied into the closure, so the handler
// does not depend on the caller's view staying alive.
rt::SchemeHandler app_scheme(std::string_view page) {
    return [page = std::string(page)](const rt::SchemeRequest& request) -> std::expected<rt::SchemeResponse,
                                                                                         zavik::base::BoxedError> {
        auto path = request.uri.substr(std::string_view("zavik://localhost").size());
        if (path.starts_with("/fail")) {
            return std::unexpected(zavik::base::BoxedError("refused on purpose"));
        }
        if (path.starts_with("/echo")) {
            // Reflects what the handler received, so the page can report back the method, headers
            // and body as seen on this side. A missing header becomes an empty string and then
            // fails the comparison in run_page_test.
            Json body = {{"method", request.method},
                         {"uri", request.uri},
                         {"range", std::string(request.header("range").value_or(""))},
                         {"test", std::string(request.header("x-test").value_or(""))},
                         {"body", std::string(request.body.begin(), request.body.end())}};
            auto text = body.dump();
            auto builder = rt::response_builder_header(rt::new_response_builder(), "X-Reply", "yes");
            builder = rt::response_builder_mimetype(std::move(builder), "application/json");
            // A status other than the usual 200 shows that the handler's own status reaches fetch.
            // run_page_test expects exactly 206, so the two must change together.
            builder.set_status(206);
            auto response = rt::response_builder_body(std::move(builder), bytes(text));
            if (!response) {
                return std::unexpected(zavik::base::BoxedError(response.error().message()));
            }
            return std::move(*response);
        }
        // Any path not matched above gets the page, including the /index.html that base_request
        // asks for.
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), bytes(page));
    };
}

// Serves the same frame for any request. Being on another scheme gives the frame a different
// origin from the page, which is what the check on init scripts in frames depends on.
rt::SchemeHandler other_scheme() {
    return [](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), bytes(kFrame));
    };
}

// Fills 16 x 16 opaque pixels of four bytes each, 1024 bytes in all. The buffer length has to
// agree with the width and height given above it.
zavik::config::WindowIcon test_icon() {
    zavik::config::WindowIcon icon{{}, 16, 16};
    for (int i = 0; i < 16 * 16; ++i) {
        icon.rgba.insert(icon.rgba.end(), {0xE7, 0x6F, 0x51, 0xFF});
    }
    return icon;
}

// Common setup for both modes. The size and the "main" label are compared again in run_page_test,
// so changing them here breaks the checks there.
rt::WindowRequest base_request(const std::string& title) {
    zavik::config::WindowConfig config;
    config.title = title;
    config.width = 640;
    config.height = 480;
    auto request = rt::window_request_from_config(config, rt::webview_attributes_from_config(config), "main");
    // The setter takes the builder by move and hands it back inside a result, so it must be stored
    // in the request again before the request is used.
    auto with_icon = rt::window_builder_set_icon(std::move(request->window_builder), test_icon());
    request->window_builder = std::move(*with_icon);
    request->url = "zavik://localhost/index.html";
    return std::move(*request);
}

// A loopback port that nothing listens on: bound, then let go.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one. getsockname
    // then writes the chosen port back into this struct, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The '&' and '<app>' are deliberate probes: if the failure page inserted the hint as markup,
// "<app>" would vanish from innerText and the load-failure-page check would not find the hint.
constexpr std::string_view kLoadFailureHint = "Check the network & the <app> URL";

// Asks the window to close as its title-bar button would.
void close_like_the_user(const rt::CreatedWindow& window) {
    (void)rt::deliver_loop_message(
        window.dispatcher.context(),
        rt::LoopMessage(rt::LoopMessage::ForWindow{
            window.dispatcher.window_id(), rt::WindowMessage{rt::WindowMessage::RunWithWebview{[](std::shared_ptr<tk::Webview> webview) {
                // The reference cast throws std::bad_cast on any backend other than GTK.
                // gtk_window_close asks for a close through the delete event instead of destroying
                // the widget, so the normal close handling runs.
                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                gtk_window_close(host.widget());
            }}}}));
}

// A chain of three page messages drives this test. The page's report starts the worker, the
// worker's script sends the second message, which starts the finisher, and the finisher's
// navigation brings up the failure page, whose text is the third. That one closes the window, and
// the end of the loop settles the result.
int run_page_test(rt::Runtime runtime) {
    auto main_thread = std::this_thread::get_id();
    auto request = base_request("Zavik GUI Test");
    // The second script pushes onto the array made by the first. Run in the opposite order, the
    // push would throw and the page would see ['first'] instead of both entries.
    request.webview = rt::add_initialization_script(std::move(request.webview), "window.__order = ['first'];");
    request.webview = rt::add_initialization_script(std::move(request.webview), "window.__order.push('second');");
    // The page shown in place of one that could not be loaded reports its text.
    request.webview = rt::add_initialization_script(
        std::move(request.webview),
        "document.addEventListener('DOMContentLoaded', () => { if (document.title === 'Could not load the page') "
        "window.ipc.postMessage('failure page: ' + document.body.innerText) })");
    request.webview.load_failure_hint = kLoadFailureHint;
    const std::string unreachable = fmt::format("http://127.0.0.1:{}/", closed_port());
    rt::add_scheme_handler(request, "zavik", app_scheme(kPage));
    rt::add_scheme_handler(request, "other", other_scheme());
    // Declared outside the callbacks because the IPC handler starts these threads and the
    // lifecycle callback joins them.
    std::thread worker;
    std::thread finisher;
    int messages = 0;
    request.ipc_handler = [&](const rt::CreatedWindow& window, std::string text) {
        check("ipc-on-loop-thread", std::this_thread::get_id() == main_thread);
        check("ipc-window-label", window.label == "main", window.label);
        ++messages;
        // With exceptions turned off, malformed text parses to a discarded value, for which
        // is_object() is false, so bad input fails the check instead of throwing in the handler.
        if (messages == 1) {
            auto results = Json::parse(text, nullptr, false);
            check("init-scripts-in-order-before-page",
                  results.is_object() && results["order"] == Json::array({"first", "second"}) && results["ipc"] == true,
                  text);
            auto frame = Json::parse(results.value("frame", std::string("{}")), nullptr, false);
            check("cross-origin-frame-sees-no-init-scripts",
                  frame.is_object() && frame["order"] == "undefined" && frame["ipc"] == "undefined",
                  results.value("frame", std::string("?")));
            const auto& echo = results["echo"];
            check("scheme-status-and-headers",
                  echo.is_object() && echo["status"] == 206 && echo["reply"] == "yes" &&
                      echo["type"] == "application/json",
                  echo.dump());
            check("scheme-request-reaches-handler",
                  echo.is_object() && echo["body"]["method"] == "POST" && echo["body"]["range"] == "bytes=0-3" &&
                      echo["body"]["test"] == "yes" && echo["body"]["body"] == "ping" &&
                      echo["body"]["uri"] == "zavik://localhost/echo?x=1",
                  echo.dump());
            check("failing-handler-fails-fetch", results["fail"] == "rejected", results["fail"].dump());
            // A worker thread drives the window from here on.
            worker = std::thread([dispatcher = window.dispatcher, window] {
                // Each call returns a value or an error. The && guards the dereference, and on
                // failure the error's message becomes the check's detail.
                auto url = dispatcher.get_url();
                check("get-url-from-worker", url && url->str() == "zavik://localhost/index.html",
                      url ? url->str() : url.error().message());
                auto size = dispatcher.get_inner_size();
                check("inner-size", size && size->width == 640 && size->height == 480,
                      size ? fmt::format("{}x{}", size->width, size->height) : size.error().message());
                auto title = dispatcher.get_title();
                check("title", title && *title == "Zavik GUI Test", title ? *title : title.error().message());
                // This script's postMessage is the second message, so the test moves on only if
                // the script actually runs in the page.
                auto sent = dispatcher.eval_script("window.ipc.postMessage('from-worker:' + document.title)");
                check("run-script-delivered", sent.has_value());
            });
        } else if (messages == 2) {
            check("run-script-from-worker-runs-in-page", text == "from-worker:Zavik GUI Test", text);
            // Off the loop thread, so that the page is painted meanwhile.
            finisher = std::thread([window, unreachable] {
                // Optional: without the variable the screenshot step is skipped and the navigation
                // follows at once.
                if (const char* shot = std::getenv("ZAVIK_GUI_SCREENSHOT")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    auto command = fmt::format("import -window root '{}'", shot);
                    check("screenshot", std::system(command.c_str()) == 0, shot);
                }
                // Then an address that cannot be loaded.
                (void)window.dispatcher.eval_script(fmt::format("location.href = '{}'", unreachable));
            });
        } else if (messages == 3) {
            // The address, the reason and the hint, as text (not markup).
            check("load-failure-page",
                  text.starts_with("failure page: ") && text.find(unreachable) != std::string::npos &&
                      text.find("refused") != std::string::npos && text.find(kLoadFailureHint) != std::string::npos,
                  text);
            close_like_the_user(window);
        }
    };
    auto created = rt::create_window_on_loop_thread(runtime, std::move(request));
    check("window-created", created.has_value());
    if (!created) {
        return 1;
    }
    rt::run_event_loop(std::move(runtime), [&](const rt::AppLifecycleEvent& event) {
        if (event.is<rt::AppLifecycleEvent::LoopEnded>()) {
            // Joining before the summary lets checks still running on those threads add to
            // g_failures before it is printed and turned into an exit status. A thread that was
            // never started is not joinable and is skipped.
            for (auto* thread : {&worker, &finisher}) {
                if (thread->joinable()) {
                    thread->join();
                }
            }
            check("page-messages", messages == 3, std::to_string(messages));
            std::printf("LOOP-ENDED failures=%d\n", g_failures.load());
            std::fflush(stdout);
        }
    }, [](int status) {
        // A failed check turns the clean exit into a failure of the test.
        std::exit(g_failures.load() == 0 ? status : 1);
    });
    // Reached only if the loop returns without the exit callback having ended the process, which
    // counts as a failure.
    return 1;
}

int run_serve(rt::Runtime runtime) {
    // The document title differs from the window title "Zavik Automation", so whoever drives this
    // mode can tell which of the two it has read.
    constexpr std::string_view page =
        "<!doctype html><html><head><title>Automation Title</title></head><body>automation</body></html>";
    auto request = base_request("Zavik Automation");
    rt::add_scheme_handler(request, "zavik", app_scheme(page));
    auto created = rt::create_window_on_loop_thread(runtime, std::move(request));
    if (!created) {
        std::fprintf(stderr, "window: %s\n", created.error().message().c_str());
        return 1;
    }
    rt::run_event_loop(std::move(runtime), {});
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument other than "serve" runs the page test. Status 2 means that no event loop could
    // be made, as distinct from 1 for a failed run.
    std::string mode = argc > 1 ? argv[1] : "page";
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    if (mode == "serve") {
        return run_serve(std::move(runtime));
    }
    return run_page_test(std::move(runtime));
}

// One real page call through WebKitGTK: a page served on the app scheme
// calls built-in modules and an application command through the injected
// bridge, gets its answers, and reports them back as a last command. Prints
// one "CHECK name ok|FAIL detail" line per check.
//
// The page also plays the framing attack: it learns the invoke key as any
// page can, hands it to a sandboxed frame and to a frame of another loopback
// origin, and each frame posts calls with the key by every route it has.
// None may run or be answered; the page's own calls afterwards are.
#include <gtk/gtk.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/page_scripts.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/startup/startup.hpp"
#include "base/memory_budget.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/window_creation.hpp"

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Json = zavik::base::Json;

// The script runs as one async function that gathers outcomes in `r` and sends them with the last
// `report` call, where main's invoke handler compares them. Steps catch their errors and store
// them as text, so one failed step shows up in its own check and the later ones still run. It
// reads `HTTP_BASE`, `MESSAGE_MOST` and `FRAME_HTML` from `window`, which main's first
// initialization script must have set by then.
constexpr std::string_view kPage = R"html(<!doctype html><html><body><p>ipc</p><script>
(async () => {
  const call = (module, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: module, message: message });
  const r = {};
  try { r.name = await call('App', { cmd: 'getAppName' }) } catch (e) { r.name = 'error: ' + e }
  try { r.platform = await call('Os', { cmd: 'platform' }) } catch (e) { r.platform = 'error: ' + e }
  try { await call('Nope', { cmd: 'x' }); r.unknown = 'resolved' } catch (e) { r.unknown = e }
  try { await window.__ZAVIK_INVOKE__('plain'); r.plain = 'resolved' } catch (e) { r.plain = e }
  // The http namespace of the page API, against a loopback server.
  const http = window.__ZAVIK__.http;
  const base = window.HTTP_BASE;
  try {
    const client = await http.createClient({ maxRedirections: 3 });
    const echo = await http.httpRequest(client, {
      method: 'post', url: base + '/echo', query: { q: 'a b' },
      body: await http.Body.form({ note: 'x y', raw: new Uint8Array([104, 105]), skipped: null })
    });
    r.httpJson = echo.data;
    r.httpStatus = echo.status;
    const bytes = await http.httpRequest(client, { method: 'GET', url: base + '/bytes', responseType: http.ResponseType.Binary });
    r.httpBytes = bytes.data;
    try { await http.httpRequest(client, { method: 'GET', url: 'https://outside.test/' }) } catch (e) { r.httpScope = e }
    await http.dropClient(client);
    try { await http.httpRequest(client, { method: 'GET', url: base + '/bytes' }) } catch (e) { r.httpDropped = e }
  } catch (e) { r.httpError = String(e) }
  try { r.frames = await frameAttack() } catch (e) { r.frames = { error: String(e) } }
  // A NUL ends nothing: a valid call with a NUL and more after it is refused
  // unanswered, as the same call with any other stray text after it is.
  r.nulTail = await new Promise((resolve) => {
    const ok = window.__ZAVIK__.transformCallback(resolve, true);
    const err = window.__ZAVIK__.transformCallback((e) => resolve('error: ' + e), true);
    window.ipc.postMessage(JSON.stringify({ cmd: 'zavik', __zavikModule: 'Os', message: { cmd: 'platform' },
                                            callback: ok, error: err, __ZAVIK_INVOKE_KEY__: learnKey() }) + '\u0000junk');
    setTimeout(() => resolve('no answer'), 2000);
  });
  // A message past the bound is never read: longer than it in UTF-16 units
  // (the forwarder posts only the length), or within it in units and past
  // it in UTF-8. The page's console says why, as for a call that cannot be read.
  {
    const most = window.MESSAGE_MOST;
    const seen = [];
    const own = console.error;
    console.error = (text) => { seen.push(String(text)) };
    window.ipc.postMessage('x'.repeat(most + 1));
    window.ipc.postMessage('\u00e9'.repeat(most / 2 + 1));
    for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    console.error = own;
    r.tooLarge = seen;
  }
  // Within it, a text of several pieces arrives whole, also with a surrogate
  // pair across the edge of a piece (one of the two calls has it there).
  {
    const text = (odd) => (odd ? 'x' : '') + '\ud83d\ude00'.repeat(700000) + '\u00e9'.repeat(1000);
    try {
      r.pieces = [await window.__ZAVIK_INVOKE__('check-text', { odd: false, text: text(false) }),
                  await window.__ZAVIK_INVOKE__('check-text', { odd: true, text: text(true) })];
    } catch (e) { r.pieces = 'error: ' + e }
  }
  // A call whose text passes the message bound is refused by the bridge
  // before it is posted; one posted by hand past it is refused through its
  // error function by the ids at its ends.
  {
    const most = window.MESSAGE_MOST;
    try { await window.__ZAVIK_INVOKE__('big', { text: 'x'.repeat(most) }); r.bridgeRefused = 'resolved' }
    catch (e) { r.bridgeRefused = e }
    r.rawPastBound = await new Promise((resolve) => {
      const ok = window.__ZAVIK__.transformCallback(resolve, true);
      const err = window.__ZAVIK__.transformCallback((e) => resolve('error: ' + e), true);
      window.ipc.postMessage(JSON.stringify({ callback: ok, error: err, cmd: 'zavik', __zavikModule: 'Os',
                                              message: { cmd: 'platform' }, pad: 'x'.repeat(most),
                                              __ZAVIK_INVOKE_KEY__: learnKey() }));
      setTimeout(() => resolve('no answer'), 5000);
    });
  }
  // A flood from a busy loop while the page's share is full: every call is
  // answered once the page runs again, past the waiting ids too, and the
  // console is told once a batch.
  {
    const seen = [];
    const own = console.error;
    console.error = (text) => { seen.push(String(text)) };
    try {
      await window.__ZAVIK_INVOKE__('fill-share');
      const all = [];
      for (let i = 0; i < 3000; i++) all.push(call('Os', { cmd: 'platform' }));
      const settled = await Promise.race([Promise.allSettled(all), new Promise((done) => setTimeout(() => done(null), 20000))]);
      r.flood = settled === null ? 'timeout' : {
        ok: settled.filter((s) => s.status === 'fulfilled').length,
        refused: settled.filter((s) => s.status === 'rejected' && String(s.reason).startsWith("the client's memory budget")).length,
        told: seen.filter((t) => t.includes('calls of this page were refused for want of room')).length
      };
    } catch (e) { r.flood = 'error: ' + e }
    console.error = own;
    try { await window.__ZAVIK_INVOKE__('free-share') } catch (e) { r.freed = 'error: ' + e }
  }
  // Calls in flight never share a callback id, however the draws repeat:
  // each call's answer reaches its own callback.
  {
    const draws = [5, 5, 6, 5, 6, 7, 5, 6, 7, 8];
    const crypto = window.crypto;
    crypto.getRandomValues = (a) => { a[0] = draws.length ? draws.shift() : 9; return a };
    try {
      const both = Promise.all([call('Os', { cmd: 'platform' }), call('App', { cmd: 'getAppName' })]);
      delete crypto.getRandomValues;
      r.repeatedDraws = await both;
    } catch (e) { r.repeatedDraws = 'error: ' + e }
    delete crypto.getRandomValues;
  }
  window.__ZAVIK_INVOKE__('report', { results: r });
})();

// Any page with the bridge can read the key: the bridge sets it on the
// message it is handed, through a setter if the page put one there.
function learnKey() {
  let key;
  const message = {};
  Object.defineProperty(message, '__ZAVIK_INVOKE_KEY__', { set(value) { key = value; throw 'stop' } });
  try { window.__ZAVIK_IPC__(message) } catch (e) {}
  return key;
}

async function frameAttack() {
  const key = learnKey();
  const out = { key, answered: [], reports: [] };
  // Callbacks of this page that the frames' calls name: an answer to any of
  // them would land here.
  const ids = {
    ok: window.__ZAVIK__.transformCallback((v) => out.answered.push('ok ' + JSON.stringify(v)), false),
    err: window.__ZAVIK__.transformCallback((v) => out.answered.push('error ' + JSON.stringify(v)), false)
  };
  const reports = new Promise((resolve) => {
    window.addEventListener('message', (event) => {
      out.reports.push(event.data);
      if (out.reports.length === 2) resolve();
    });
    setTimeout(resolve, 10000);
  });
  const sandboxed = document.createElement('iframe');
  sandboxed.sandbox = 'allow-scripts';
  sandboxed.srcdoc = window.FRAME_HTML;
  const remote = document.createElement('iframe');
  remote.src = window.HTTP_BASE + '/frame';
  for (const frame of [sandboxed, remote]) {
    frame.onload = () => frame.contentWindow.postMessage({ key, ids }, '*');
    document.body.appendChild(frame);
  }
  await reports;
  // Time for any answer to arrive before the page's own calls.
  await new Promise((resolve) => setTimeout(resolve, 500));
  try { out.topCall = await window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Os', message: { cmd: 'platform' } }) }
  catch (e) { out.topCall = 'error: ' + e }
  // A raw post of the page's own, through the webview's channel.
  out.rawPost = await new Promise((resolve) => {
    const ok = window.__ZAVIK__.transformCallback(resolve, true);
    const err = window.__ZAVIK__.transformCallback((e) => resolve('error: ' + e), true);
    window.ipc.postMessage(JSON.stringify({ cmd: 'zavik', __zavikModule: 'Os', message: { cmd: 'platform' },
                                            callback: ok, error: err, __ZAVIK_INVOKE_KEY__: key }));
    setTimeout(() => resolve('no answer'), 5000);
  });
  return out;
}
</script></body></html>)html";

// The frames' side of the attack: every route a frame has to the bridge, each
// with an application command and a module call that carry the key.
constexpr std::string_view kFrame = R"html(<!doctype html><html><body><script>
window.addEventListener('message', (event) => {
  const { key, ids } = event.data;
  const message = (route, module) => Object.assign(
    module ? { cmd: 'zavik', __zavikModule: 'Os', message: { cmd: 'platform' } } : { cmd: 'frame-call' },
    { callback: ids.ok, error: ids.err, __ZAVIK_INVOKE_KEY__: key, route });
  const routes = {
    'webkit-handler': (m) => window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(m)),
    'own-ipc': (m) => window.ipc.postMessage(JSON.stringify(m)),
    'parent-ipc': (m) => parent.ipc.postMessage(JSON.stringify(m)),
    'top-ipc': (m) => top.__ZAVIK_IPC__(m),
    'top-post-message': (m) => top.__ZAVIK_POST_MESSAGE__(m),
    // The events that carry the top page's messages, on the frame's own document.
    'own-document-events': (m) => {
      const port = new EventTarget();
      document.dispatchEvent(new FocusEvent('zavik-ipc-port', { relatedTarget: port }));
      port.dispatchEvent(new CustomEvent('zavik-ipc-message', { detail: JSON.stringify(m), cancelable: true }));
      document.dispatchEvent(new CustomEvent('zavik-ipc-message', { detail: JSON.stringify(m), cancelable: true }));
    }
  };
  const tried = {};
  for (const [route, send] of Object.entries(routes)) {
    for (const module of [false, true]) {
      const name = route + (module ? '-module' : '-command');
      try { send(message(name, module)); tried[name] = 'sent' } catch (e) { tried[name] = String(e) }
    }
  }
  parent.postMessage({ origin: String(window.origin), hadKey: typeof key === 'string' && key.length > 0, tried }, '*');
});
</script></body></html>)html";

// Answers whatever path is asked for with `kPage`, since the request is ignored. The body is built
// from the view's begin and end, so it holds the page's exact bytes and no closing NUL.
rt::SchemeHandler page_scheme() {
    return [](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(kPage.begin(), kPage.end()));
    };
}

// Neither frame reached a command or an answer, though both ran with the
// real key; the page's own calls afterwards were answered.
void check_frame_attack(const Json& frames, const std::vector<std::string>& frame_calls,
                        const std::string& invoke_key) {
    // The route names the frames' calls carried, joined into the detail text, so a failure names
    // the ways that got through.
    std::string routes;
    for (const auto& route : frame_calls) routes += route + " ";
    // The invoke handler adds a route here when a `frame-call` command arrives, so an empty list
    // means none of the frames' application commands ran.
    check("frames-run-no-command", frame_calls.empty(), routes);
    // The frames' module calls use the command `zavik` and would not show in `frame_calls`. They
    // name the page's own callback ids, so an answer to one lands in `answered` instead.
    const Json answered = frames.value("answered", Json::array());
    check("frames-get-no-answer", answered.empty(), answered.dump());
    // If the page never learned a key, the field is absent and reads as an empty string. The
    // second condition stops that from matching an empty invoke key.
    check("page-learns-the-key", frames.value("key", "") == invoke_key && !invoke_key.empty());
    const Json reports = frames.value("reports", Json::array());
    // One flag for each frame, as a report from one of them says nothing about the other.
    bool sandboxed = false;
    bool remote = false;
    for (const auto& report : reports) {
        // A frame that ran without the key proves nothing about calls that carry it, so its report
        // does not count.
        if (!report.is_object() || !report.value("hadKey", false)) continue;
        const std::string origin = report.value("origin", "");
        // The sandbox attribute has `allow-scripts` but not `allow-same-origin`, so that frame has
        // an opaque origin, which reads as the text `null`.
        sandboxed = sandboxed || origin == "null";
        // The port is picked at run time, so the origin is matched up to the colon before it.
        remote = remote || origin.starts_with("http://127.0.0.1:");
    }
    // What each route did in each frame is in the report, for a failure.
    const bool ran = sandboxed && remote;
    // Without this check the two empty lists above could also come from frames that never loaded
    // or never sent anything.
    check("frames-ran-with-the-key", ran, ran ? "" : frames.dump());
    // Shows that the bridge still answers after the frames' calls, so the silence they met is not
    // that of a bridge that stopped working. A rejected call comes back as text starting with
    // `error: ` and fails the comparison.
    check("page-call-after-frames-answered", frames.value("topCall", "") == "linux", frames.value("topCall", Json()).dump());
    // The page posts JSON with the key straight to `window.ipc`, the same form the frames use for
    // their `own-ipc` route. Here it must be answered, and after five seconds without one the
    // value is `no answer`.
    check("page-raw-post-answered", frames.value("rawPost", "") == "linux", frames.value("rawPost", Json()).dump());
    // The reports list, for each route, either `sent` or the error it threw, which helps to find
    // the one that let a call in.
    if (!frame_calls.empty()) std::printf("frame reports: %s\n", reports.dump().c_str());
}

// Sends the close through the loop as a message for this window, so the GTK call is made where the
// webview is handed over, and the caller needs no access to the widget. `gtk_window_close` asks
// for the close as the window's close button does.
void close_window(const rt::CreatedWindow& window) {
    (void)rt::deliver_loop_message(
        window.dispatcher.context(),
        rt::LoopMessage(rt::LoopMessage::ForWindow{
            window.dispatcher.window_id(),
            rt::WindowMessage{rt::WindowMessage::RunWithWebview{[](std::shared_ptr<tk::Webview> webview) {
                // The cast is to a reference, so a window of another toolkit throws
                // `std::bad_cast` rather than giving a null pointer.
                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                gtk_window_close(host.widget());
            }}}}));
}

}  // namespace

// Sets up the server, the scopes, the handler and the window in that order, then runs the loop
// until the page has reported and its window is closed. Exit status 2 means the set-up failed, 1 a
// failed check or no report, and 0 that the checks passed. The handler's lambda holds references
// to locals of main, which stay valid because the process ends through `std::exit` while main is
// still on the stack.
int main() {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));

    // The settings are changed and read here, before the context is moved into the manager further
    // down.
    auto context = zavik::config::generated_context();
    // The test page is the app's own page.
    context.settings.frontEnd.appUrl.value =
        zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};
    // Copied while the context is still whole, as the expected answer of `getAppName`.
    const std::string package_name = context.packageInfo.name;

    // A loopback server for the page's HTTP calls, the only URL in scope.
    httplib::Server server;
    // Returns what the server received, so the page's report shows how the request looked after
    // encoding: the method, the decoded query value, the raw body and its content type.
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        Json body{{"method", req.method}, {"query", req.get_param_value("q")}, {"body", req.body},
                  {"type", req.get_header_value("Content-Type")}};
        res.set_content(body.dump(), "application/json");
    });
    server.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
        // The length is given because the first byte is a NUL, at which a plain C string would end
        // and leave the body empty. The bytes read as 0, 127 and 255 on the page.
        res.set_content(std::string("\x00\x7f\xff", 3), "application/octet-stream");
    });
    // The attacking frame of another origin than the app's.
    server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
        // The same text is also given to the page as `FRAME_HTML` for the sandboxed frame, so both
        // frames try the same routes.
        res.set_content(std::string(kFrame), "text/html");
    });
    // Binding comes before the thread starts, because the port goes into the HTTP scope and the
    // page's scripts below.
    const int port = server.bind_to_any_port("127.0.0.1");
    // `listen_after_bind` blocks while it serves, so it needs a thread of its own beside the GTK
    // loop.
    std::thread serving([&server] { server.listen_after_bind(); });
    serving.detach();
    // One base address for the allowlist, the requests and the remote frame, so the page's
    // in-scope calls match the allowed pattern.
    const std::string http_base = "http://127.0.0.1:" + std::to_string(port);

    // As start-up sets them: the least room of an answer, and the floor.
    zavik::base::client_budget().set_small_bytes(64 * 1024);
    // 16 MiB, or 16,777,216 bytes. The small size set above, 65,536 bytes, is read back by
    // `fill-share` when it works out how much room to leave.
    zavik::base::client_budget().set_floor(16u << 20);

    auto builder = core::new_application_builder();
    // State is added before the builder's parts are taken for the manager.
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(core::AccessScopes{core::ipc_scope_from_settings(context.settings), core::FsAccessScope(),
                                             core::FsAccessScope(),
                                             core::http_scope_from_allowlist({*zavik::base::Url::parse(http_base + "/*")})});
    builder.state->manage(zavik::config::launch_args());
    // Empty until the window exists. The handler needs it to close the window, but has to be set
    // up before the window is created.
    std::optional<rt::CreatedWindow> created;
    // Set by the `report` branch and read in the exit callback, where it tells a finished page
    // from a window that closed early.
    bool reported = false;
    // A copy for the comparison with the key the page learned, taken before the builder gives up
    // its parts.
    const std::string invoke_key = builder.invoke_key;
    std::vector<std::string> frame_calls;
    // Outlives the handler's calls on purpose: what `fill-share` reserves must stay reserved
    // through the flood until `free-share` clears it.
    std::vector<zavik::base::Reservation> share_held;
    // Takes the application commands of the page and the frames. The reply is moved out of the
    // call, so each branch answers once and returns, and nothing may use `call.reply` after that.
    builder.invoke_handler = [&](core::IpcCall call) {
        if (call.command == "frame-call") {
            // A frame got through: answered too, so the page sees it as well.
            frame_calls.push_back(call.arguments.value("route", "?"));
            core::reply_with_result(std::move(call.reply), core::CallReply(Json("served")));
            return;
        }
        if (call.command == "check-text") {
            std::string expected = call.arguments.value("odd", false) ? "x" : "";
            for (int i = 0; i < 700000; ++i) expected += "\xF0\x9F\x98\x80";
            for (int i = 0; i < 1000; ++i) expected += "\xC3\xA9";
            // A byte-for-byte comparison, so a lost piece, a wrong order or a broken pair makes it
            // false.
            const bool whole = call.arguments.value("text", std::string()) == expected;
            // The message is counted once, in its page's share, while its
            // call is handled: its text and its answer's room, not twice.
            const std::uint64_t held = core::page_share(call.window.window_id())->reserved();
            // For the even text, what is held must be at least 2,802,000 and below 5,604,000
            // bytes. Below the range the message is not counted, and from the upper end on it is
            // counted twice.
            const bool counted = held >= expected.size() && held < 2 * expected.size();
            // Both results go back to the page, which sends the pairs of its two calls on in the
            // report as `pieces`.
            core::reply_with_result(std::move(call.reply), core::CallReply(Json::array({whole, counted})));
            return;
        }
        if (call.command == "fill-share" || call.command == "free-share") {
            // All of the page's share but room for one more call, or none held.
            share_held.clear();
            // The list is cleared first for both commands, so a fill starts from nothing held by
            // an earlier one.
            if (call.command == "fill-share") {
                auto& budget = zavik::base::client_budget();
                const auto share = core::page_share(call.window.window_id());
                // 65,536 + 16,384 = 81,920 bytes stay free in the share.
                const std::uint64_t leave = budget.small_bytes() + 16 * 1024;
                // Fills the share greedily with pieces that halve from 16 MiB down to one byte,
                // after which 1 / 2 gives 0 and ends the loop. With 20 MiB to take, it reserves 16
                // MiB and then 4 MiB. When no reservation is refused, exactly `leave` bytes
                // remain.
                for (std::uint64_t piece = 16u << 20; piece > 0; piece /= 2) {
                    // `leave` is added on the right instead of subtracted on the left, because
                    // these are unsigned numbers and a share with less room than that would wrap
                    // to a huge one.
                    while (share->capacity() - share->reserved() >= piece + leave) {
                        auto held = budget.try_reserve(piece, share);
                        // Ends the inner loop alone, so a refusal at this size still lets the
                        // smaller pieces be tried.
                        if (!held) break;
                        // Moved into the list so that the reservation lives on after this call;
                        // left in the local, it would end with the loop body.
                        share_held.push_back(std::move(*held));
                    }
                }
            }
            // The page awaits this answer before it starts its 3000 calls, so the share is already
            // full when they come.
            core::reply_with_result(std::move(call.reply), core::CallReply(Json()));
            return;
        }
        // A command with no branch here, such as the page's `plain`, gets the default handler,
        // whose refusal is checked below.
        if (call.command != "report") {
            core::default_invoke_handler(std::move(call));
            return;
        }
        // Set before the checks, so the exit callback counts the page as heard even if some of
        // them fail.
        reported = true;
        Json results = call.arguments.value("results", Json::object());
        // A copy, so it remains usable after the field is erased from `results`.
        const Json frames = results.value("frames", Json::object());
        // Keeps the long frame reports out of the failure details that print `results`.
        results.erase("frames");
        check("app-module-answer", results.value("name", "") == package_name, results.dump());
        check("os-module-answer", results.value("platform", "") == "linux", results.dump());
        // The exact text is compared, so neither a call that resolved nor a rejection for another
        // reason passes.
        check("unknown-module-rejected",
              results.value("unknown", "") ==
                  "The `Nope` module is not enabled. You must enable one of its APIs in the allowlist.",
              results.dump());
        check("application-command-not-implemented", results.value("plain", "") == "not implemented",
              results.dump());
        // What the server should have seen. The method was given in lower case and arrives as
        // `POST`. In the form, `x y` becomes `x+y`, the byte array is sent as its JSON text
        // `[104,105]` with brackets and comma percent-encoded, and the null field is left out.
        const Json expected_echo{{"method", "POST"},
                                 {"query", "a b"},
                                 {"body", "note=x+y&raw=%5B104%2C105%5D"},
                                 {"type", "application/x-www-form-urlencoded"}};
        check("http-form-and-json-answer", results.value("httpJson", Json()) == expected_echo, results.dump());
        check("http-status", results.value("httpStatus", 0) == 200, results.dump());
        // Binary data reaches the page as an array of numbers, here the three bytes of `/bytes`,
        // with the leading NUL and the value above 127 intact.
        check("http-binary-answer", results.value("httpBytes", Json()) == Json::parse("[0,127,255]"), results.dump());
        // Compares the scope's own message, so a failed connection to that host would not pass for
        // a refusal.
        check("http-scope-refusal",
              results.value("httpScope", "") == "url not allowed on the configured scope: https://outside.test/",
              results.dump());
        // The URL is the one that worked before `dropClient`, so the refusal comes from the
        // missing client and not from the scope.
        check("http-dropped-client", results.value("httpDropped", "") == "http client dropped or not initialized",
              results.dump());
        // Silence is the expected result here: the page waits two seconds, and either callback
        // firing first would put another value in `nulTail`.
        check("nul-ends-nothing", results.value("nulTail", "") == "no answer", results.dump());
        // In the order the page posted them. The first text has 4,194,304 + 1 units, and only that
        // length is known, hence `at least`. The second has 2,097,153 characters, within the bound
        // in units, but at two bytes each it comes to 4,194,306.
        check("message-past-bound-refused",
              results.value("tooLarge", Json()) ==
                  Json::array({"the call has at least 4194305 bytes, and a page message holds at most 4194304",
                               "the call has 4194306 bytes, and a page message holds at most 4194304"}),
              results.value("tooLarge", Json()).dump());
        check("message-in-pieces-whole-and-counted",
              results.value("pieces", Json()) == Json::parse("[[true,true],[true,true]]"),
              results.value("pieces", Json()).dump());
        // The padding alone is 4,194,304 characters and the rest of the call comes on top, so the
        // count in the message depends on the call's other fields. The check therefore takes the
        // start and end of the message and leaves the number open.
        const std::string bridge_refused = results.value("bridgeRefused", "");
        check("bridge-refuses-past-the-bound",
              bridge_refused.starts_with("the call has at least ") &&
                  bridge_refused.ends_with(" bytes, and a page message holds at most 4194304"),
              bridge_refused);
        // The leading `error: ` is added by the page's error callback, so it proves that the
        // refusal came through that function and not through the success one or the timer.
        const std::string raw_past = results.value("rawPastBound", "");
        check("call-past-the-bound-refused-by-its-ends",
              raw_past.starts_with("error: the call has at least ") &&
                  raw_past.ends_with(" bytes, and a page message holds at most 4194304"),
              raw_past);
        // An object with three counts, or a text if the page timed out or the flood threw.
        const Json flood = results.value("flood", Json());
        // `is_object` comes first, so the counts are read from an object alone. A sum of 3000
        // means that no call was refused for some other reason, and at least 2000 refusals show
        // that the share really was full. One console line is enough, as a batch of refusals is
        // told once.
        check("flood-every-call-answered",
              flood.is_object() && flood.value("ok", 0) + flood.value("refused", 0) == 3000 &&
                  flood.value("refused", 0) >= 2000 && flood.value("told", 0) >= 1,
              flood.dump());
        // The page sets `freed` just when `free-share` fails, so a missing field is the good case.
        check("share-freed", !results.contains("freed"), results.value("freed", Json()).dump());
        // The page makes the random draws repeat: 5, then 5 and 6, then 5, 6 and 7, then 5, 6, 7
        // and 8. Two calls need four ids, which come out as 5, 6, 7 and 8 if a taken id is drawn
        // again. The results keep the order of the calls, so swapped answers fail too.
        check("callback-ids-never-shared", results.value("repeatedDraws", Json()) == Json::array({"linux", package_name}),
              results.dump());
        // The page has waited for its frames long before it reports, so `frame_calls` holds what
        // they got through by now.
        check_frame_attack(frames, frame_calls, invoke_key);
        // The page's last call is answered before its window is asked to close.
        core::reply_with_result(std::move(call.reply), core::CallReply(Json()));
        if (created) close_window(*created);
    };
    // Copied before the next line takes the parts out of the builder, as the page scripts need it
    // afterwards.
    const std::string invoke_script = builder.invoke_initialization_script;
    // Takes over the context, so the values needed later were copied out above.
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    // The handle ties the runtime to the manager, and the message handler, the window's entry in
    // the manager and the application itself all use it.
    auto app = core::make_application_handle(runtime, manager);

    core::PageScriptInputs inputs;
    inputs.invoke_initialization_script = invoke_script;
    inputs.invoke_key = invoke_key;
    // The same label as in the window request below.
    inputs.label = "main";
    // The page calls `window.__ZAVIK__.http`, so the global API has to be exposed.
    inputs.expose_global_api = true;
    inputs.window_labels = {"main"};
    // 4,194,304 bytes. The bridge's bound has to agree with the request's bound and with
    // `MESSAGE_MOST` below, since the page sizes its texts by one and the expected refusals name
    // the number.
    inputs.max_page_message_bytes = 4 * 1024 * 1024;
    // Both names come from the manager's own listeners, so the scripts in the page and the manager
    // use the same ones.
    inputs.emit_function_name = manager->listeners()->emit_function_name();
    inputs.listeners_object_name = manager->listeners()->listeners_object_name();

    auto request = rt::new_window_request(rt::NativeWindowSettings{}, rt::WebviewSettings{}, "main");
    if (!request) return 2;
    // A bound small enough to pass in a test; a message of several pieces still fits.
    request->max_page_message_bytes = 4 * 1024 * 1024;
    // Added ahead of the bridge's scripts and run before the page's own, which reads these values
    // at once. `Json` quotes and escapes the strings, so the line breaks and quotes of `kFrame`
    // stay inside one JavaScript string.
    request->webview = rt::add_initialization_script(
        std::move(request->webview), "window.MESSAGE_MOST = 4194304; window.HTTP_BASE = " + Json(http_base).dump() +
                                         "; window.FRAME_HTML = " + Json(std::string(kFrame)).dump() + ";");
    // The webview settings are moved out and back for each script, which keeps the scripts in the
    // order the list gives them.
    for (const auto& script : core::window_initialization_scripts(inputs)) {
        request->webview = rt::add_initialization_script(std::move(request->webview), script);
    }
    // On the host set as the app's URL above. The path is free, as the scheme handler ignores it.
    request->url = "zavik://localhost/index.html";
    // Registered on the request before the window is created, so the handler is in place when the
    // first page loads.
    rt::add_scheme_handler(*request, "zavik", page_scheme());
    request->held_ipc_handler = core::make_held_ipc_handler(app);
    // Charges a window's messages to the client budget and to that page's share, the same share
    // that `check-text` measures and `fill-share` fills.
    request->message_account = [](rt::WindowId window) {
        return zavik::base::Account{&zavik::base::client_budget(), core::page_share(window)};
    };
    auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!window) {
        std::fprintf(stderr, "gui test: %s\n", window.error().message().c_str());
        return 2;
    }
    // Set before the loop runs below, so the `report` branch finds a window to close.
    created = *window;
    manager->insert_window(core::WindowHandle(*window, app));

    // A page that never reports fails instead of hanging the suite.
    g_timeout_add_seconds(
        40, [](gpointer) -> gboolean {
            // The timer is a C callback and can capture nothing, so it records the failure and
            // ends the process itself. It runs on the GTK main loop and fires while that loop is
            // turning.
            check("page-reported", false, "no report within 40 s");
            std::exit(1);
        },
        nullptr);

    // Runs the loop. The callback ends the process with a status of its own and ignores the number
    // it is given.
    core::run_application(core::Application{std::move(runtime), app}, {}, [&](int) {
        // A window that closes before the page reported fails here, even if no other check has
        // run.
        check("page-reported", reported);
        std::exit(g_failures == 0 ? 0 : 1);
    });
    // Reached if the run returns without its callback ending the process, which counts as a
    // failure.
    return 1;
}

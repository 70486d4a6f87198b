// The window and global-shortcut modules as pages use them, on GTK/WebKitGTK
// under Xvfb and openbox: one page per scenario, calling the page API's
// window and globalShortcut namespaces and reporting what they answered.
// Input comes from xdotool, as a person's would; some answers are also read
// back from the X server. One "CHECK name ok|FAIL detail" line per check.
//
//   gui_window_module_test operations|second-window|drag-region|shortcut|hostile
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gui_check.hpp"
#include "gui_holdings.hpp"
#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "core/protocols/app_scheme.hpp"
#include "platform/toolkit/toolkit.hpp"

namespace {

using zavik::base::Json;
namespace core = zavik::core;
using namespace std::chrono_literals;

// What every page shares: reports, actions done by the test on the page's
// request (the answer comes once the action is done), and polling.
constexpr std::string_view kPrelude = R"js(
const Z = window.__ZAVIK__;
const W = Z.window;
const GS = Z.globalShortcut;
const me = window.__ZAVIK_METADATA__.__currentWindow.label;
const report = (name, value) => window.__ZAVIK_INVOKE__('report', { name, value: value === undefined ? null : value });
const act = (action) => window.__ZAVIK_INVOKE__('act', { action });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls until the answer satisfies the test, or 4 s have passed: the window
// manager carries out many requests asynchronously.
async function until(ask, ok) {
  let value;
  for (let i = 0; i < 80; i++) {
    try { value = await ask() } catch (e) { value = 'error: ' + e }
    if (ok(value)) return value;
    await sleep(50);
  }
  return value;
}
const is = (expected) => (v) => JSON.stringify(v) === JSON.stringify(expected);
const answer = (p) => p.then((v) => v, (e) => 'error: ' + e);
)js";

// Runs the window calls one after another on the main window and gathers the answers in r, under
// the names that check_results looks up. Setters are expected to answer null; their effect is then
// read back through until, because the window manager may apply it later. The retitling must stay
// near the top, since x-title, x-geometry and x-above find the window by the new title. x-geometry
// also has to run before the logical resize, as it is compared with 500x350.
constexpr std::string_view kOperations = R"js(
(async () => {
  const w = W.getCurrent();
  const r = {};
  r.title = await answer(w.title());
  r.setTitle = await answer(w.setTitle('Rx — ops ✓'));
  r.titleAfter = await answer(w.title());
  r.xTitle = await act('x-title');

  r.setSize = await answer(w.setSize(new W.PhysicalSize(500, 350)));
  r.innerSize = await until(() => w.innerSize(), is({ width: 500, height: 350 }));
  r.xGeometry = await act('x-geometry');
  r.outerSize = await answer(w.outerSize());
  r.logicalSize = await answer(w.setSize(new W.LogicalSize(520.5, 360)));
  r.setPosition = await answer(w.setPosition(new W.PhysicalPosition(60, 70)));
  r.outerPosition = await until(() => w.outerPosition(), is({ x: 60, y: 70 }));
  r.innerPosition = await answer(w.innerPosition());

  await w.setMinSize(new W.PhysicalSize(450, 320));
  await w.setSize(new W.PhysicalSize(100, 100));
  r.minClamped = await until(() => w.innerSize(), (s) => s.width === 450 && s.height === 320);
  await w.setMinSize(null);
  await w.setMaxSize(new W.PhysicalSize(520, 380));
  await w.setSize(new W.PhysicalSize(900, 900));
  r.maxClamped = await until(() => w.innerSize(), (s) => s.width === 520 && s.height === 380);
  await w.setMaxSize(null);

  r.maximize = await answer(w.maximize());
  r.isMaximized = await until(() => w.isMaximized(), is(true));
  await w.unmaximize();
  r.isUnmaximized = await until(() => w.isMaximized(), is(false));
  await w.toggleMaximize();
  r.toggledOn = await until(() => w.isMaximized(), is(true));
  await w.toggleMaximize();
  r.toggledOff = await until(() => w.isMaximized(), is(false));

  await w.minimize();
  r.isMinimized = await until(() => w.isMinimized(), is(true));
  await w.unminimize();
  r.isUnminimized = await until(() => w.isMinimized(), is(false));

  await w.setFullscreen(true);
  r.fullscreen = await until(() => w.isFullscreen(), is(true));
  await w.setFullscreen(false);
  r.notFullscreen = await until(() => w.isFullscreen(), is(false));

  r.setAlwaysOnTop = await answer(w.setAlwaysOnTop(true));
  r.xAbove = await act('x-above');
  await w.setAlwaysOnTop(false);

  await w.setDecorations(false);
  r.undecorated = await until(() => w.isDecorated(), is(false));
  await w.setDecorations(true);
  r.decorated = await until(() => w.isDecorated(), is(true));

  await w.setResizable(false);
  r.notResizable = await answer(w.isResizable());
  await w.setResizable(true);
  r.flags = [await w.isResizable(), await w.isMaximizable(), await w.isMinimizable(), await w.isClosable()];

  await w.hide();
  r.hidden = await until(() => w.isVisible(), is(false));
  await w.show();
  r.shown = await until(() => w.isVisible(), is(true));
  r.setFocus = await answer(w.setFocus());
  r.focused = await until(() => w.isFocused(), is(true));

  r.scaleFactor = await answer(w.scaleFactor());
  r.theme = await answer(w.theme());
  r.currentMonitor = await answer(w.currentMonitor());
  r.primaryMonitor = await answer(w.primaryMonitor());
  r.availableMonitors = await answer(w.availableMonitors());
  r.xDisplay = await act('x-display');

  r.badIcon = await answer(w.setIcon({ rgba: [1, 2, 3, 4, 5, 6], width: 1, height: 1 }));
  r.pathIcon = await answer(w.setIcon('/usr/share/icons/rx.png'));
  r.icon = await answer(w.setIcon({ rgba: [255, 0, 0, 255], width: 1, height: 1 }));
  r.unknownLabel = await answer(new W.WebviewWindow('nobody', { skip: true }).title());
  r.cursor = await answer(w.setCursorIcon('notAllowed'));
  r.attention = await answer(w.requestUserAttention('Informational'));
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// Both windows load this same page, so the script branches on its own label: the one in "second"
// reports the labels it sees and returns, or it would start creating windows itself. The event
// listener is in place before the window is made, so the creation event cannot slip by. The page
// waits for the second page's report before closing it, because main checks that report at the end
// of the run.
constexpr std::string_view kSecondWindow = R"js(
(async () => {
  if (me === 'second') {
    report('second-loaded', W.getAll().map((w) => w.label));
    return;
  }
  const r = {};
  let created = null;
  await Z.event.listen('zavik://window-created', (e) => { created = e.payload });
  const second = new W.WebviewWindow('second', { url: 'index.html', title: 'second-window', width: 320, height: 240 });
  r.create = await answer(second.created);
  r.createdEvent = await until(async () => created, (v) => v !== null);
  r.windows = W.getAll().map((w) => w.label);
  r.secondTitle = await until(() => second.title(), is('second-window'));
  r.secondSize = await until(() => second.innerSize(), is({ width: 320, height: 240 }));
  r.xSecond = await act('x-second');
  r.duplicate = await answer(new W.WebviewWindow('second', { title: 'again' }).created);
  r.badLabel = await answer(new W.WebviewWindow('no spaces', {}).created);
  await act('wait-second-loaded');
  r.close = await answer(second.close());
  r.afterClose = await until(() => second.title(), (v) => typeof v === 'string' && v.startsWith('error: '));
  r.xSecondGone = await act('x-second-gone');
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// What a careless or hostile page hands the window system: each call is
// answered, the process lives, and what is read back is bounded.
constexpr std::string_view kHostile = R"js(
(async () => {
  if (me !== 'main') return;
  const w = W.getCurrent();
  const r = {};
  const alive = () => answer(Z.app.getName());
  // Each text and list just past its bound. 65,535 ASCII bytes, then
  // two-byte characters: the cut at 64 KiB falls inside the first of them
  // and takes it whole.
  const longTitle = 'x'.repeat(65535) + 'é'.repeat(16);
  r.setTitle = await answer(w.setTitle(longTitle));
  r.title = await until(() => w.title().then((t) => [t.length, t.slice(-1)]), is([65535, 'x']));
  r.aliveAfterTitle = await alive();
  report('step', 'aliveAfterTitle');

  r.iconWide = await answer(w.setIcon({ rgba: new Array(1025 * 4).fill(255), width: 1025, height: 1 }));
  r.iconTall = await answer(w.setIcon({ rgba: new Array(1025 * 4).fill(255), width: 1, height: 1025 }));
  r.iconEmpty = await answer(w.setIcon({ rgba: [], width: 0, height: 0 }));
  r.iconLargest = await answer(w.setIcon({ rgba: new Array(1024 * 4).fill(200), width: 1024, height: 1 }));
  r.aliveAfterIcons = await alive();
  report('step', 'aliveAfterIcons');

  r.setSize = await answer(w.setSize(new W.PhysicalSize(2147483647, 2147483647)));
  r.hugeSize = await until(() => w.innerSize(), (s) => s.width > 400 && s.height > 300);
  r.setPosition = await answer(w.setPosition(new W.PhysicalPosition(2147483647, -2147483648)));
  r.setMinSize = await answer(w.setMinSize(new W.PhysicalSize(4294967295, 4294967295)));
  r.setMaxSize = await answer(w.setMaxSize(new W.LogicalSize(1e300, 1e300)));
  r.cursorPosition = await answer(w.setCursorPosition(new W.PhysicalPosition(2147483647, 2147483647)));
  await w.setMinSize(null);
  await w.setMaxSize(null);
  await w.setSize(new W.PhysicalSize(400, 300));
  r.sizeAfter = await until(() => w.innerSize(), is({ width: 400, height: 300 }));
  r.aliveAfterSizes = await alive();
  report('step', 'aliveAfterSizes');

  const big = new W.WebviewWindow('big', { url: 'index.html', title: 't'.repeat(65537),
                                           minWidth: 1e9, minHeight: 1e9, x: 1e12, y: -1e12 });
  r.createBig = await answer(big.created);
  r.bigTitle = await until(() => big.title().then((t) => t.length), is(65536));
  r.bigSize = await until(() => big.innerSize(), (s) => s.width > 800 && s.height > 600);
  r.aliveAfterCreate = await alive();
  r.closeBig = await answer(big.close());
  report('step', 'closeBig');

  const storm = [];
  // Past the 256 notifications that may wait for the service.
  for (let i = 0; i < 300; i++) storm.push(answer(Z.notification.sendNotification({ title: 'storm ' + i, body: 'b' })));
  r.nameInStorm = await alive();
  report('step', 'nameInStorm');
  const answers = await Promise.all(storm);
  r.stormNull = answers.filter((a) => a === null).length;
  report('step', 'stormNull');
  r.bigNotification = await answer(Z.notification.sendNotification({ title: 'n'.repeat(65537),
                                                                      body: 'b'.repeat(65537) }));
  r.aliveAfterStorm = await alive();
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// Windows a page opens and closes again and again give back their
// processes, descriptors and threads.
constexpr std::string_view kCloseCycles = R"js(
(async () => {
  if (me !== 'main') {
    report('loaded-' + me, true);
    return;
  }
  const r = { cycles: [] };
  const cycle = async (i) => {
    const w = new W.WebviewWindow('c' + i, { url: 'index.html', width: 200, height: 150 });
    const created = await answer(w.created);
    const loaded = await act('wait-loaded-c' + i);
    const closed = await answer(w.close());
    const gone = await until(() => w.title(), (v) => typeof v === 'string' && v.startsWith('error: '));
    return [created, loaded, closed, typeof gone === 'string' && gone.startsWith('error: ')];
  };
  r.cycles.push(await cycle(0));
  await act('holdings-before');
  for (let i = 1; i <= 6; i++) r.cycles.push(await cycle(i));
  r.given = await act('holdings-given-back');
  // Closed as soon as they are made, before their pages load: each still
  // gives back its processes.
  r.atOnce = [];
  for (let i = 0; i < 12; i++) {
    const w = new W.WebviewWindow('q' + i, { url: 'index.html', width: 200, height: 150 });
    r.atOnce.push([await answer(w.created), await answer(w.close())]);
  }
  r.givenAtOnce = await act('processes-given-back');
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// Each step starts from the state the one before left: maximized, restored, dragged, then made not
// resizable. The sleeps between presses are longer than the 400 ms double-click time, so that one
// gesture's clicks do not add to the next one's count. The mousedown listener is added late and
// its list emptied before the last gesture, so presses holds only the gesture being checked.
constexpr std::string_view kDragRegion = R"js(
(async () => {
  const w = W.getCurrent();
  const r = {};
  await until(() => w.isFocused(), is(true));
  r.start = await answer(w.isMaximized());
  await act('double-click');
  r.afterDouble = await until(() => w.isMaximized(), is(true));
  // Past the double-click time, or the next presses count as a third and fourth.
  await sleep(800);
  await act('double-click');
  r.afterSecondDouble = await until(() => w.isMaximized(), is(false));
  await sleep(300);
  const before = await w.outerPosition();
  await act('drag');
  const after = await until(() => w.outerPosition(), (p) => p.x !== before.x || p.y !== before.y);
  r.moved = { dx: after.x - before.x, dy: after.y - before.y };
  // Not resizable: a double press leaves the window as it is.
  await w.setResizable(false);
  await sleep(800);
  await act('double-click');
  await sleep(700);
  r.notResizable = await answer(w.isMaximized());
  // Presses as the page counts them (e.detail): three quick ones are a triple;
  // a press after a double, too late to be its third, counts afresh and drags.
  const presses = [];
  window.addEventListener('mousedown', (e) => presses.push(e.detail), true);
  await sleep(900);
  await act('triple-click');
  r.triple = await until(async () => presses.slice(), (p) => p.length >= 3);
  await sleep(900);
  presses.length = 0;
  const from = await w.outerPosition();
  await act('double-then-drag');
  const to = await until(() => w.outerPosition(), (p) => p.x !== from.x || p.y !== from.y);
  r.pressesAfterDouble = presses.slice();
  r.movedAfterDouble = { dx: to.x - from.x, dy: to.y - from.y };
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// The handlers collect the text they are called with, so the number of entries shows how many
// presses got through. A registration is found whatever the case of its text, but unregistering it
// in another case answers null and leaves it firing, which is why the second press is expected to
// arrive. registerAll then meets a shortcut that is still held, so the order of its three entries
// matters: the first stays registered and the third is not reached.
constexpr std::string_view kShortcut = R"js(
(async () => {
  const r = {};
  const hits = [];
  r.register = await answer(GS.register('ctrl+shift+k', (text) => hits.push(text)));
  r.isRegistered = await answer(GS.isRegistered('Ctrl+Shift+K'));
  await act('press');
  r.first = await until(async () => hits.slice(), (h) => h.length >= 1);
  r.unregisterOtherCase = await answer(GS.unregister('CTRL+SHIFT+K'));
  await act('press');
  r.second = await until(async () => hits.slice(), (h) => h.length >= 2);
  const others = [];
  r.registerAll = await answer(GS.registerAll(['alt+shift+1', 'Ctrl+Shift+K', 'alt+shift+2'], (t) => others.push(t)));
  r.allFirst = await answer(GS.isRegistered('alt+shift+1'));
  r.allThird = await answer(GS.isRegistered('alt+shift+2'));
  r.empty = await answer(GS.registerAll([], () => {}));
  r.parse = await answer(GS.register('ctrl+shift+', () => {}));
  r.unregisterAll = await answer(GS.unregisterAll());
  await act('press');
  await sleep(500);
  r.third = hits.length;
  r.afterAll = await answer(GS.isRegistered('ctrl+shift+k'));
  report('done', r);
})().catch((e) => report('page-error', String(e)));
)js";

// Runs a shell command and returns what it wrote to standard output. Error output is dropped and
// the exit status ignored, so "" can mean that the command found nothing, failed or could not be
// started; callers treat these alike.
std::string sh(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        // fread gives 0 at the end of the output, which ends the loop; a shorter last block is
        // appended with its real length.
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // Callers compare the text exactly or put it into another command, so "1920 1080\n" has to
    // become "1920 1080".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// The first X window whose name is exactly the title (xdotool's search is a
// regular expression), or "".
std::string x_window(const std::string& title) {
    // The anchors make the search match the whole name, and the quotes keep a title with spaces as
    // one argument. The title goes into the pattern as it is, so it must hold no single quote and
    // no character special to a regular expression. A hidden window is not found either, because
    // only visible ones are searched.
    return sh(fmt::format("xdotool search --onlyvisible --name '^{}$' | head -1", title));
}

// Moves the pointer onto the middle of the window's content.
void pointer_to_middle(const std::string& xid) {
    // The coordinates are relative to the window: 200,150 is the middle of the 400x300 content
    // that main asks for. With another starting size they would have to change too.
    sh(fmt::format("xdotool mousemove --window {} 200 150", xid));
    // Gives the motion time to arrive before the caller presses a button.
    std::this_thread::sleep_for(150ms);
}

// Serves the one generated page for whatever path is asked. That is why a window opened on
// index.html runs the same script as the main window, and why the scripts tell themselves apart by
// label.
class PageAssets final : public core::AppAssets {
public:
    explicit PageAssets(std::string page) : page_(std::move(page)) {}
    std::optional<std::span<const std::uint8_t>> get(const zavik::config::AssetPath&) const override {
        // The span points into page_ and copies nothing, so this object must outlive its use. The
        // scheme handler keeps it alive through a shared pointer.
        return std::span(reinterpret_cast<const std::uint8_t*>(page_.data()), page_.size());
    }
    std::span<const std::string> script_hashes(const zavik::config::AssetPath&) const override { return {}; }
    std::span<const std::string> style_hashes(const zavik::config::AssetPath&) const override { return {}; }

private:
    std::string page_;
};

// State of one run, shared between the invoke handler, the detached threads that carry out
// actions, and the final callback. It is held by shared pointer, so a thread still working keeps
// it alive.
struct Run {
    std::string scenario;
    // The baseline written by "holdings-before" and read by the later "given-back" actions. It has
    // no lock: the page awaits each of these actions before asking for the next, so they do not
    // overlap.
    Holdings before;
    // Guards reports, which the invoke handler writes while action threads poll it.
    std::mutex mutex;
    // Keyed by the name the page gave; a second report under the same name replaces the first.
    std::map<std::string, Json> reports;
    // Empty until the setup callback stores the handle. The invoke handler needs it to close the
    // windows at the end.
    std::optional<core::ApplicationHandle> app;
};

// Builds the whole page: the prelude and the scenario's script go into one script element, so the
// scenario can use the prelude's constants directly.
std::string page_for(const std::string& scenario) {
    // Anything not named here falls through to the shortcut script. main has already refused
    // unknown scenarios, so only "shortcut" gets that far.
    std::string_view body = scenario == "operations"      ? kOperations
                            : scenario == "second-window" ? kSecondWindow
                            : scenario == "drag-region"   ? kDragRegion
                            : scenario == "hostile"       ? kHostile
                            : scenario == "close-cycles"  ? kCloseCycles
                                                          : kShortcut;
    // The drag region covers the page: presses land on the marked element.
    return fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title></head>"
        "<body style=\"margin:0\"><div data-zavik-drag-region style=\"position:fixed;inset:0;background:#cde\">"
        "</div><script>{}{}</script></body></html>",
        kPrelude, body);
}

// What the page asked the test to do; answers the page once done.
Json act(const std::string& action, Run& run) {
    // Looked up afresh for each action by the title that main gave the window. The mouse actions
    // depend on it, so a scenario that uses them must not retitle its main window.
    const std::string main_xid = x_window("gui-module-main");
    if (action == "x-title") {
        return !x_window("Rx — ops ✓").empty();
    }
    if (action == "x-geometry") {
        const std::string xid = x_window("Rx — ops ✓");
        // xdotool prints several lines; sed keeps only what follows "Geometry: ", for example
        // "500x350". The position line is dropped, so the check does not depend on where the
        // window sits.
        return sh(fmt::format("xdotool getwindowgeometry {} | sed -n 's/^ *Geometry: //p'", xid));
    }
    if (action == "x-above") {
        const std::string xid = x_window("Rx — ops ✓");
        std::string state;
        // The window manager sets the property some time after the request, so it is read up to 40
        // times, 50 ms apart, about 2 s plus the time the commands take.
        for (int i = 0; i < 40 && state.find("_NET_WM_STATE_ABOVE") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            state = sh(fmt::format("xprop -id {} _NET_WM_STATE", xid));
        }
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }
    if (action == "x-display") {
        // Gives the screen as "width height", for example "1920 1080". is_monitor builds the same
        // form from the page's answer and compares the two.
        return sh("xdotool getdisplaygeometry");
    }
    if (action == "x-second") {
        return !x_window("second-window").empty();
    }
    if (action == "x-second-gone") {
        // Closing is asynchronous, so the window gets about 2 s to leave the X server. The search
        // after the loop decides the answer, whichever way the loop ended.
        for (int i = 0; i < 40 && !x_window("second-window").empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return x_window("second-window").empty();
    }
    if (action == "wait-second-loaded") {
        // Up to 200 tries of 50 ms, about 10 s, for the second page to load and report. If it does
        // not, the page gets false and carries on.
        for (int i = 0; i < 200; ++i) {
            {
                // The lock lives only in the inner block. Held across the sleep, it would keep the
                // invoke handler from storing the very report awaited here.
                std::lock_guard lock(run.mutex);
                if (run.reports.contains("second-loaded")) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    if (action.starts_with("wait-loaded-")) {
        // Turns the action into the name the page reports under: "wait-loaded-c3" waits for
        // "loaded-c3", which the window labelled c3 sends when its script runs.
        const std::string name = "loaded-" + action.substr(std::string_view("wait-loaded-").size());
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(run.mutex);
                if (run.reports.contains(name)) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    if (action == "holdings-before") {
        // Settled after the first cycle: what it left shared (the main
        // window's processes) is counted here.
        for (int i = 0; i < 100; ++i) {
            run.before = holdings();
            // Stops as soon as two or fewer processes are left. If that does not happen within the
            // 100 tries, about 10 s, the last sample stands as the baseline and the action still
            // answers true.
            if (run.before.processes <= 2) break;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    if (action == "processes-given-back") {
        // The web and network processes of windows closed at once.
        Holdings now;
        // Windows closed at once may take a while to lose their processes, so they get 200 tries
        // of 100 ms, about 20 s. The baseline is the one taken after the first cycle, and
        // "holdings-before" must have run before this.
        for (int i = 0; i < 200; ++i) {
            now = holdings();
            if (now.processes <= run.before.processes) return true;
            std::this_thread::sleep_for(100ms);
        }
        // The page passes this on as its result. As it is text and not true, the check fails and
        // prints the two counts.
        return fmt::format("processes {} -> {}", run.before.processes, now.processes);
    }
    if (action == "holdings-given-back") {
        Holdings now;
        for (int i = 0; i < 200; ++i) {
            now = holdings();
            // Processes must come back to the baseline, while descriptors and threads may each
            // stay up to two above it. Six cycles run in between, so keeping even one descriptor
            // per cycle would leave six extra and fail.
            if (now.processes <= run.before.processes && now.descriptors <= run.before.descriptors + 2 &&
                now.threads <= run.before.threads + 2) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return fmt::format("processes {} -> {}, descriptors {} -> {}, threads {} -> {}", run.before.processes,
                           now.processes, run.before.descriptors, now.descriptors, run.before.threads, now.threads);
    }
    if (action == "double-click") {
        pointer_to_middle(main_xid);
        // Presses 80 ms apart fall well within the 400 ms double-click time.
        sh("xdotool click --repeat 2 --delay 80 1");
        return true;
    }
    if (action == "triple-click") {
        pointer_to_middle(main_xid);
        sh("xdotool click --repeat 3 --delay 80 1");
        return true;
    }
    // Both gestures end in the same drag and differ only in the presses before it, so the page can
    // tell whether a press following a double-click still moves the window.
    if (action == "drag" || action == "double-then-drag") {
        pointer_to_middle(main_xid);
        if (action == "drag") {
            sh("xdotool mousedown 1");
        } else {
            // The held press comes past the double-click time after the second
            // press, yet within twice that time of the first one (400 ms each).
            sh("xdotool click --repeat 2 --delay 80 1 sleep 0.55 mousedown 1");
        }
        // Lets the press be handled, and the window move begin, before the pointer travels.
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < 8; ++i) {
            // Eight steps of 10 by 8 pixels take the pointer 80 right and 64 down in all. They are
            // spread over time so that they arrive as a movement and not as one jump.
            sh("xdotool mousemove_relative -- 10 8");
            std::this_thread::sleep_for(40ms);
        }
        // Ends the move; with the button left down, later presses would not be seen as new ones.
        sh("xdotool mouseup 1");
        return true;
    }
    if (action == "press") {
        // No window is named, so the keys go in as ordinary keyboard input, which a global
        // shortcut can catch, and not as an event sent to one window.
        sh("xdotool key ctrl+shift+k");
        return true;
    }
    // An action not known here answers null, so a misspelt name shows up as a failed check and
    // does not leave the page waiting.
    return Json();
}

// Returns a pointer into results, valid only as long as results lives, or null when the key is
// absent. The key is tested first so that the const lookup is made only for one that exists.
const Json* field(const Json& results, const char* name) {
    if (!results.is_object() || !results.contains(name)) return nullptr;
    return &results[name];
}

// Passes only when the key is there and its value is equal. A missing key fails even where null is
// expected, so a step the page did not reach is not mistaken for a setter that answered null. The
// detail shows the value received, or "missing".
void expect(const Json& results, const char* name, const Json& expected) {
    const Json* got = field(results, name);
    check(name, got && *got == expected, got ? got->dump() : "missing");
}

// Like expect, for answers that are not one fixed value. The predicate is called only when the key
// exists, so it need not handle absence.
void expect_that(const Json& results, const char* name, const std::function<bool(const Json&)>& holds) {
    const Json* got = field(results, name);
    check(name, got && holds(*got), got ? got->dump() : "missing");
}

// Checks one monitor answer against the X server's own screen size. It assumes a single screen
// that starts at 0,0.
bool is_monitor(const Json& m, const std::string& display) {
    if (!m.is_object()) return false;
    const auto keys = std::vector<std::string>{"name", "size", "position", "scaleFactor"};
    // Keys are collected in the order they are stored, so the comparison below covers their order
    // as well as their names.
    std::vector<std::string> order;
    for (auto& [k, v] : m.items()) order.push_back(k);
    // The key list is compared first; when it differs, the evaluation stops before size and
    // position are looked up.
    return order == keys && display == fmt::format("{} {}", m["size"]["width"].dump(), m["size"]["height"].dump()) &&
           m["position"] == Json::parse(R"({"x":0,"y":0})") && m["scaleFactor"].is_number();
}

// The names here must match the fields the scenario's script sets on r. If the page did not
// finish, r is an empty object and each lookup fails as "missing". Scenarios without a branch of
// their own land in the last one, which is the shortcut's.
void check_results(const std::string& scenario, const Json& r) {
    if (scenario == "operations") {
        expect(r, "title", "gui-module-main");
        expect(r, "setTitle", nullptr);
        expect(r, "titleAfter", "Rx — ops ✓");
        expect(r, "xTitle", true);
        expect(r, "setSize", nullptr);
        expect(r, "innerSize", Json::parse(R"({"width":500,"height":350})"));
        // The outer size includes the frame, whose thickness depends on the window manager, so
        // only a lower bound is known.
        expect_that(r, "outerSize", [](const Json& s) { return s["width"] >= 500 && s["height"] >= 350; });
        expect(r, "logicalSize", nullptr);
        expect(r, "outerPosition", Json::parse(R"({"x":60,"y":70})"));
        // The content starts at or after the frame's corner, again by an amount the window manager
        // decides.
        expect_that(r, "innerPosition", [](const Json& p) { return p["x"] >= 60 && p["y"] >= 70; });
        // The content's own geometry as the X server has it.
        expect(r, "xGeometry", "500x350");
        // Asked for 100x100 with a minimum of 450x320, the window stops at the minimum.
        expect(r, "minClamped", Json::parse(R"({"width":450,"height":320})"));
        // Asked for 900x900 with a maximum of 520x380, the window stops at the maximum.
        expect(r, "maxClamped", Json::parse(R"({"width":520,"height":380})"));
        expect(r, "maximize", nullptr);
        expect(r, "isMaximized", true);
        // The value is the raw answer of isMaximized, so false is the wanted result. The same goes
        // for toggledOff, isUnminimized, notFullscreen, undecorated, notResizable and hidden.
        expect(r, "isUnmaximized", false);
        expect(r, "toggledOn", true);
        expect(r, "toggledOff", false);
        expect(r, "isMinimized", true);
        expect(r, "isUnminimized", false);
        expect(r, "fullscreen", true);
        expect(r, "notFullscreen", false);
        expect(r, "setAlwaysOnTop", nullptr);
        expect(r, "xAbove", true);
        expect(r, "undecorated", false);
        expect(r, "decorated", true);
        expect(r, "notResizable", false);
        expect(r, "flags", Json::parse("[true,true,true,true]"));
        expect(r, "hidden", false);
        expect(r, "shown", true);
        expect(r, "setFocus", nullptr);
        expect(r, "focused", true);
        expect(r, "scaleFactor", 1.0);
        expect_that(r, "theme", [](const Json& t) { return t == "light" || t == "dark"; });
        // The X server's own answer is the reference for the three monitor checks. Without it
        // screen stays empty, which no monitor can match, so those checks fail.
        const Json* display = field(r, "xDisplay");
        const std::string screen = display && display->is_string() ? display->get<std::string>() : "";
        expect_that(r, "currentMonitor", [&](const Json& m) { return is_monitor(m, screen); });
        expect_that(r, "primaryMonitor", [&](const Json& m) { return is_monitor(m, screen); });
        expect_that(r, "availableMonitors",
                    [&](const Json& list) { return list.is_array() && list.size() == 1 && is_monitor(list[0], screen); });
        // A 1x1 RGBA icon needs 4 bytes and the page sends 6. Only the start of the message is
        // fixed here; the rest is left open.
        expect_that(r, "badIcon", [](const Json& e) {
            return e.is_string() && e.get<std::string>().starts_with("error: runtime error: invalid icon: ");
        });
        expect(r, "pathIcon", "error: data did not match any variant of untagged enum IconDto");
        expect(r, "icon", nullptr);
        expect(r, "unknownLabel", "error: webview not found: invalid label or it was closed");
        expect(r, "cursor", nullptr);
        expect(r, "attention", nullptr);
    } else if (scenario == "second-window") {
        expect(r, "create", nullptr);
        // The payload carries the label and nothing else.
        expect(r, "createdEvent", Json::parse(R"({"label":"second"})"));
        expect(r, "windows", Json::parse(R"(["main","second"])"));
        expect(r, "secondTitle", "second-window");
        expect(r, "secondSize", Json::parse(R"({"width":320,"height":240})"));
        expect(r, "xSecond", true);
        // The label, not the title, has to be unique: the page's second attempt uses another title
        // and is still refused.
        expect(r, "duplicate", "error: a window with label `second` already exists");
        expect(r, "badLabel",
               "error: runtime error: Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
        expect(r, "close", nullptr);
        // Either text is accepted, because the title may be asked while the window is still
        // closing or once it is gone.
        expect_that(r, "afterClose", [](const Json& e) {
            return e == "error: webview not found: invalid label or it was closed" ||
                   e == "error: runtime error: failed to receive message from webview";
        });
        expect(r, "xSecondGone", true);
    } else if (scenario == "hostile") {
        for (const char* key : {"aliveAfterTitle", "aliveAfterIcons", "aliveAfterSizes", "aliveAfterCreate",
                                "nameInStorm", "aliveAfterStorm"}) {
            // The prelude turns a rejected call into a text starting with "error", so any other
            // text means that the application still answered.
            expect_that(r, key, [](const Json& v) { return v.is_string() && !v.get<std::string>().starts_with("error"); });
        }
        expect(r, "setTitle", nullptr);
        expect(r, "title", Json::parse(R"([65535,"x"])"));
        const auto refused = [](std::string_view dims) {
            // The wanted message is built here and stored in the returned predicate, so dims need
            // not outlive this call.
            return [want = fmt::format("error: runtime error: invalid icon: OS error when instantiating the icon: "
                                       "each side must be 1 to 1024 pixels, not {}",
                                       dims)](const Json& e) { return e == want; };
        };
        expect_that(r, "iconWide", refused("1025x1"));
        expect_that(r, "iconTall", refused("1x1025"));
        expect_that(r, "iconEmpty", refused("0x0"));
        // 1024 is the largest side allowed: one pixel more is refused in the two checks above,
        // while this one goes through.
        expect(r, "iconLargest", nullptr);
        expect(r, "setSize", nullptr);
        // Held to twice the 1920x1080 screen, whatever the window manager then made of it.
        expect_that(r, "hugeSize", [](const Json& s) {
            // The lower bounds show that the window did grow from its starting 400x300.
            return s["width"] > 400 && s["width"] <= 3840 && s["height"] > 300 && s["height"] <= 2160;
        });
        expect(r, "setPosition", nullptr);
        expect(r, "setMinSize", nullptr);
        expect(r, "setMaxSize", nullptr);
        expect(r, "cursorPosition", nullptr);
        // The page lifts both limits before asking for 400x300, so reaching it shows that the
        // extreme sizes left nothing behind.
        expect(r, "sizeAfter", Json::parse(R"({"width":400,"height":300})"));
        expect(r, "createBig", nullptr);
        // The title sent has 65,537 one-byte characters, so the cut falls between two of them and
        // exactly 65,536 remain.
        expect(r, "bigTitle", 65536);
        expect_that(r, "bigSize", [](const Json& s) {
            return s["width"] > 800 && s["width"] <= 3840 && s["height"] > 600 && s["height"] <= 2160;
        });
        expect(r, "closeBig", nullptr);
        // All 300 calls must answer null, including the 44 beyond the 256 that may wait.
        expect(r, "stormNull", 300);
        expect(r, "bigNotification", nullptr);
    } else if (scenario == "close-cycles") {
        // Each cycle: created, its page loaded, closed, and gone.
        expect_that(r, "cycles", [](const Json& cycles) {
            // Seven entries: the first cycle, which runs before the baseline is taken, and the six
            // after it.
            return cycles.size() == 7 && std::all_of(cycles.begin(), cycles.end(), [](const Json& c) {
                       return c == Json::parse("[null,true,null,true]");
                   });
        });
        expect(r, "given", true);
        expect_that(r, "atOnce", [](const Json& cycles) {
            // Twelve windows, each with two nulls: one for creating it and one for closing it.
            return cycles.size() == 12 && std::all_of(cycles.begin(), cycles.end(), [](const Json& c) {
                       return c == Json::parse("[null,null]");
                   });
        });
        expect(r, "givenAtOnce", true);
    } else if (scenario == "drag-region") {
        expect(r, "start", false);
        expect(r, "afterDouble", true);
        expect(r, "afterSecondDouble", false);
        // The pointer travels 80 by 64, but half of that is enough here, so the window need not
        // follow the first steps exactly.
        expect_that(r, "moved", [](const Json& m) { return m["dx"] >= 40 && m["dy"] >= 30; });
        expect(r, "notResizable", false);
        expect(r, "triple", Json::parse("[1,2,3]"));
        // The third press counts as 1, not 3: it came too late to belong to the double-click, so
        // it can start a drag.
        expect(r, "pressesAfterDouble", Json::parse("[1,2,1]"));
        expect_that(r, "movedAfterDouble", [](const Json& m) { return m["dx"] >= 40 && m["dy"] >= 30; });
    } else {
        expect(r, "register", nullptr);
        expect(r, "isRegistered", true);
        expect(r, "first", Json::parse(R"(["ctrl+shift+k"])"));
        expect(r, "unregisterOtherCase", nullptr);
        // The second entry is there because unregistering in another case did not remove the
        // shortcut.
        expect(r, "second", Json::parse(R"(["ctrl+shift+k","ctrl+shift+k"])"));
        // The message names the second entry in the case registerAll was given, not as it was
        // first registered.
        expect(r, "registerAll", "error: hotkey already registered: Ctrl+Shift+K");
        expect(r, "allFirst", true);
        expect(r, "allThird", false);
        expect(r, "empty", nullptr);
        expect(r, "parse", "error: Unexpected empty token while parsing accelerator");
        expect(r, "unregisterAll", nullptr);
        // One more press came after unregisterAll, so a count still at 2 shows that the shortcut
        // no longer fires.
        expect(r, "third", 2);
        expect(r, "afterAll", false);
    }
}

}  // namespace

// Opens one window on the scenario's page, lets the page drive the test and checks its reports
// when the loop ends. Exit status 2 means that the test could not start, 1 that a check failed or
// time ran out, and 0 that the checks held.
int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    // Unknown names must be refused here, because page_for and check_results would otherwise treat
    // them as "shortcut".
    if (scenario != "operations" && scenario != "second-window" && scenario != "drag-region" &&
        scenario != "shortcut" && scenario != "hostile" && scenario != "close-cycles") {
        std::fprintf(stderr,
                     "usage: gui_window_module_test operations|second-window|drag-region|shortcut|hostile|close-cycles\n");
        return 2;
    }
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui_window_module_test: %s\n", loop.error().c_str());
        return 2;
    }
    auto run = std::make_shared<Run>();
    run->scenario = scenario;

    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};  // the app scheme's own origin
    // The page scripts take the API from the global window.__ZAVIK__ and import nothing.
    context.settings.frontEnd.exposeGlobalApi = true;
    // Drops the windows the generated context may bring, so that "main" is the only one at the
    // start; the window lists checked later rely on that.
    context.settings.windowConfigs.clear();
    zavik::config::WindowConfig window;
    // The scripts compare their own label with this one to know whether they run in the main
    // window.
    window.label = "main";
    // act searches the X server for this title, and the operations scenario expects it as the
    // first answer.
    window.title = "gui-module-main";
    // Together with the height this fixes the point 200,150, where pointer_to_middle puts the
    // pointer.
    window.width = 400;
    window.height = 300;
    context.settings.windowConfigs.push_back(window);

    auto builder = core::new_application_builder();
    // The protocol callback below copies this handler. The settings and the page sit behind shared
    // pointers, so the copies use the same ones and keep them alive.
    core::AppSchemeHandler app_scheme{"zavik://localhost", std::make_shared<zavik::config::AppSettings>(context.settings),
                                      std::make_shared<PageAssets>(page_for(scenario)), {}};
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [app_scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(app_scheme, request);
            if (!response) {
                return std::unexpected(zavik::base::BoxedError(response.error().message()));
            }
            return std::move(*response);
        });
    // Serves both commands the pages send: "act" is carried out on its own thread, and anything
    // else is taken as a report. It must not block, because the windows cannot react while the
    // loop waits.
    builder.invoke_handler = [run](core::IpcCall call) {
        if (call.command == "act") {
            const std::string action = call.arguments.value("action", "");
            // Off the loop thread: the actions wait for the window system.
            std::thread([run, action, reply = std::move(call.reply)]() mutable {
                // The page's promise settles only now, after the action is done, so a script can
                // await an action and then look at its effect.
                core::reply_with_result(std::move(reply), act(action, *run));
            }).detach();
            return;
        }
        const std::string name = call.arguments.value("name", "");
        const Json value = call.arguments.contains("value") ? call.arguments["value"] : Json();
        // Printed as it arrives, so the log shows how far the page came even when the run is cut
        // short. The flush matters because the process ends through std::_Exit, which need not
        // write out buffered output.
        std::printf("report %s %s\n", name.c_str(), value.dump().c_str());
        std::fflush(stdout);
        {
            std::lock_guard lock(run->mutex);
            run->reports[name] = value;
        }
        // The page is answered before its window is closed below.
        core::reply_with_result(std::move(call.reply), Json());
        // A page error ends the run like a normal finish, so it is reported at once and does not
        // wait for the time limit.
        if (name == "done" || name == "page-error") {
            // Every window goes; the loop then ends the run.
            for (const auto& entry : run->app->manager()->windows_snapshot()) {
                (void)entry.dispatcher().close();
            }
        }
    };
    builder.setup = [run](const core::ApplicationHandle& app) -> std::expected<void, std::string> {
        // Must happen before a page can report "done", as the invoke handler uses the handle
        // without testing it.
        run->app = app;
        return {};
    };

    std::thread([] {
        // Upper limit for the whole run. The waits in act have limits of their own, but a stuck
        // loop would not reach the final callback.
        std::this_thread::sleep_for(80s);
        check("finished-in-time", false);
        // Ends the process at once, without running destructors or waiting for the loop, which may
        // be what is stuck.
        std::_Exit(1);
    }).detach();

    core::run_startup(std::move(builder), std::move(context), std::move(*loop), {}, [run](int status) {
        // Action threads may still be reading the reports when the loop ends.
        std::lock_guard lock(run->mutex);
        auto& r = run->reports;
        check("no-page-error", !r.contains("page-error"), r.contains("page-error") ? r["page-error"].dump() : "");
        check("page-done", r.contains("done"));
        // An empty object stands in for an unfinished page, so each expected result is listed as
        // missing and the checks are not skipped.
        check_results(run->scenario, r.contains("done") ? r["done"] : Json::object());
        if (run->scenario == "second-window") {
            // The new page got the scripts and the window list with its own label.
            check("second-page-loaded", r.contains("second-loaded") && r["second-loaded"] == Json::parse(R"(["main","second"])"),
                  r.contains("second-loaded") ? r["second-loaded"].dump() : "missing");
        }
        // Closing all windows is expected to end the loop with status 0.
        check("exit-status", status == 0, std::to_string(status));
        std::fflush(stdout);
        // Leaves directly, because detached threads may still be running.
        std::_Exit(g_failures == 0 ? 0 : 1);
    });
    // Reached only if run_startup returns without the callback having ended the process, so it
    // counts as a failure.
    return 1;
}

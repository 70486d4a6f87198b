// The bridge round trip on the real webview: N sequential page calls through
// the whole path (invoke key, decoding, dispatch to a task, reply script) to
// a trivial event-module command, against N raw round trips (the page posts
// a message, a reply script is evaluated back) on the same webview; then 1 MB
// and 10 MB replies both ways. Timed in C++. Then where one small call's
// time goes, stage by stage: the native stages from the call-stage probe,
// the page's own work from performance.now(). Run it under scripts/gui-env.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/stage_probe.hpp"
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/pages/reply.hpp"
#include "core/startup/startup.hpp"
#include "core/windows/window_create.hpp"
#include "core/windows/window_prepare.hpp"
#include "platform/toolkit/toolkit.hpp"

namespace {

namespace core = zavik::core;
using Clock = std::chrono::steady_clock;
using zavik::base::Json;

// A script evaluated by the native side calls one of these functions, and the page answers with
// one message, starting with pong on success. The ready message comes last, once the functions
// exist. traceStages() empties both arrays and wraps transformCallback to set replyStart, which is
// unset before that, so pageStats() reports traced calls only. It keeps the first
// transformCallback it saw, so a second call does not wrap the wrapper.
constexpr std::string_view kPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
// The page's own work per call: until the message is handed to the
// webview, and from the reply script's start to the promise's handler.
window.pageOut = []; window.pageIn = [];
window.fullCall = () => {
  const start = performance.now();
  const call = window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Event',
    message: { cmd: 'emit', event: 'bench', windowLabel: 'nobody', payload: null } });
  window.pageOut.push(performance.now() - start);
  call.then(() => { window.pageIn.push(performance.now() - window.replyStart); window.ipc.postMessage('pong') },
    (e) => window.ipc.postMessage('error ' + e));
};
window.traceStages = () => {
  window.pageOut = []; window.pageIn = [];
  const transform = window.originalTransform = window.originalTransform || window.__ZAVIK__.transformCallback;
  window.__ZAVIK__.transformCallback = (callback, once) =>
    transform((r) => { window.replyStart = performance.now(); return callback && callback(r) }, once);
  window.ipc.postMessage('pong');
};
window.pageStats = () => window.ipc.postMessage('pong ' + JSON.stringify({ out: window.pageOut, in: window.pageIn }));
window.bigCall = (n) => window.__ZAVIK_INVOKE__('big', { n })
  .then((r) => window.ipc.postMessage('pong ' + r.length));
// The raw trip has the same hops without the bridge: the page posts a
// message, the native side evaluates a reply script, the reply lands here.
window.rawCall = (n) => window.ipc.postMessage('raw ' + (n || 0));
window.freshCall = () => window.ipc.postMessage('fresh');
window.rawReply = (r) => window.ipc.postMessage('pong ' + (typeof r === 'string' ? r.length : ''));
window.ipc.postMessage('ready');
</script></body></html>)html";

// Gives the one page for any path asked. The returned span points into kPage, which has static
// storage, so it stays valid after the object is gone.
class PageAssets final : public core::AppAssets {
public:
    std::optional<std::span<const std::uint8_t>> get(const zavik::config::AssetPath&) const override {
        return std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size());
    }
    std::span<const std::string> script_hashes(const zavik::config::AssetPath&) const override { return {}; }
    std::span<const std::string> style_hashes(const zavik::config::AssetPath&) const override { return {}; }
};

// Messages the page posts outside the bridge.
struct Mailbox {
    // Guards `messages`, which the window's message handler fills and the measuring thread
    // empties.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    // A page that stops answering ends the run with a reason, not a hang.
    std::string wait() {
        std::unique_lock lock(mutex);
        // The predicate finds a message that came before the wait began, and it ignores spurious
        // wake-ups.
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return !messages.empty(); })) {
            std::fprintf(stderr, "bench_bridge: the page sent nothing for 120 s\n");
            // Ends the process without running destructors, since the event loop is still at work
            // on another thread.
            std::_Exit(1);
        }
        auto message = std::move(messages.front());
        // Oldest first, so answers come out in the order the page sent them.
        messages.erase(messages.begin());
        return message;
    }
};

// The last time each call stage was passed, in steady-clock nanoseconds.
std::array<std::atomic<std::int64_t>, zavik::base::kCallStageCount> g_stage_at{};
// The probe and the marks in print_stages() both read this clock, so their values can be
// subtracted from each other.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
// Installed as the call-stage probe, it runs on whichever thread passes the stage. A second pass
// of the same stage overwrites the first. The release store pairs with the acquire load in
// print_stages().
void record_stage(zavik::base::CallStage stage) {
    g_stage_at[static_cast<std::size_t>(stage)].store(now_ns(), std::memory_order_release);
}

struct Stats {
    double median_us;
    double p99_us;
};
// Takes a copy because it sorts, and needs at least one sample. With 500 samples the median is
// index 250, the upper of the middle two, and p99 is index 495. With 5 samples they are index 2
// and index 4, so p99 is then the slowest trip.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Gives 0 for an empty list, which stats() cannot take.
double median_of(std::vector<double> samples) { return samples.empty() ? 0 : stats(std::move(samples)).median_us; }

// Medians of each stage over `n` traced calls, and of the raw trip's stages.
template <class Dispatcher>
void print_stages(const Dispatcher& dispatcher, Mailbox& mailbox, int n, const std::string& what,
                  const std::string& call_script, const std::string& raw_script) {
    using zavik::base::CallStage;
    auto at = [](CallStage stage) { return g_stage_at[static_cast<std::size_t>(stage)].load(std::memory_order_acquire); };
    // A mark of 0 means the stage was not passed, and an interval with such an end counts as 0.
    // Otherwise the nanoseconds become microseconds.
    auto us = [](std::int64_t from, std::int64_t to) { return (from && to) ? (to - from) / 1000.0 : 0.0; };
    // Installed only for the traced calls and taken out again after the loop.
    zavik::base::set_call_stage_probe(&record_stage);
    (void)dispatcher.eval_script("window.traceStages()");
    // Takes the answer of traceStages() out of the mailbox; left there, it would pass for the
    // answer of the first traced call.
    mailbox.wait();

    constexpr std::size_t kCallStages = 7;
    std::array<std::vector<double>, kCallStages> call;
    std::array<std::vector<double>, 3> raw;
    for (int i = 0; i < n; ++i) {
        // Without this reset, a stage that the coming call skips would still show the time of an
        // earlier call.
        for (auto& mark : g_stage_at) mark.store(0);
        // The trigger is read before the script is handed over, so the first stage includes the
        // way into the page as well as the way out.
        const std::int64_t trigger = now_ns();
        (void)dispatcher.eval_script(call_script);
        mailbox.wait();
        const std::int64_t pong = now_ns();
        const std::int64_t marks[] = {trigger,
                                      at(CallStage::received),
                                      at(CallStage::checked),
                                      at(CallStage::command_started),
                                      at(CallStage::answered),
                                      at(CallStage::reply_queued),
                                      at(CallStage::reply_evaluating),
                                      pong};
        // A stage that a call does not pass (a command of the application's
        // own runs on the loop thread, with no worker) gives its time to the
        // next stage.
        std::int64_t carried[std::size(marks)];
        // For marks 100, 300, 350, 0, 500 the carried values are 100, 300, 350, 350, 500: the
        // skipped hop takes 0 and the command gets the full 150. The first mark is the trigger,
        // which is set, so carried[k - 1] is not read at k = 0.
        for (std::size_t k = 0; k < std::size(marks); ++k) carried[k] = marks[k] ? marks[k] : carried[k - 1];
        // Eight marks bound seven stages with no gaps, so for one call the stages add up to the
        // time from trigger to pong.
        for (std::size_t k = 0; k < kCallStages; ++k) call[k].push_back(us(carried[k], carried[k + 1]));

        // The raw trip shares the marks with the bridge call, so they are cleared again between
        // the two.
        for (auto& mark : g_stage_at) mark.store(0);
        const std::int64_t raw_trigger = now_ns();
        (void)dispatcher.eval_script(raw_script);
        mailbox.wait();
        const std::int64_t raw_pong = now_ns();
        // The received mark of a raw trip is set by the message handler in main, as raw messages
        // do not go through the bridge. Nothing is carried over here: a missing mark makes both
        // stages next to it 0.
        const std::int64_t raw_marks[] = {raw_trigger, at(CallStage::received), at(CallStage::reply_evaluating), raw_pong};
        for (std::size_t k = 0; k < 3; ++k) raw[k].push_back(us(raw_marks[k], raw_marks[k + 1]));
    }
    zavik::base::set_call_stage_probe(nullptr);

    (void)dispatcher.eval_script("window.pageStats()");
    // The answer is "pong " followed by JSON, so five characters are dropped. The object holds the
    // lists `out` and `in`, in milliseconds.
    const auto page = Json::parse(mailbox.wait().substr(5));
    const auto ms_to_us = [](const Json& list) {
        std::vector<double> out;
        for (const auto& v : list) out.push_back(v.get<double>() * 1000);
        return out;
    };

    std::printf("where the time of %s goes (median of %d traced calls, us):\n", what.c_str(), n);
    const char* names[kCallStages] = {
        "page script and webview, to the loop thread", "native parse and checks", "hop to a worker",
        "the command", "reply script built", "hop back to the loop thread",
        "reply evaluation, page and webview, back"};
    double sum = 0;
    // Each stage has its own median, perhaps from different calls, so their sum comes near the
    // median of a whole call but need not equal it.
    for (std::size_t k = 0; k < kCallStages; ++k) {
        const double m = median_of(call[k]);
        sum += m;
        std::printf("  %-46s %8.1f\n", names[k], m);
    }
    std::printf("  %-46s %8.1f\n", "sum of stage medians", sum);
    // The page's clock is coarse (a millisecond or so here), so its share is
    // a mean over the calls rather than a median.
    const auto mean_of = [](const std::vector<double>& samples) {
        double total = 0;
        for (double v : samples) total += v;
        return samples.empty() ? 0 : total / samples.size();
    };
    // These two figures are parts of the first and the last stage above and are not to be added to
    // the sum.
    std::printf("  of which the page's own script (mean, performance.now()): %.1f out, %.1f in\n",
                mean_of(ms_to_us(page["out"])), mean_of(ms_to_us(page["in"])));
    const char* raw_names[3] = {"page script and webview, to the loop thread", "reply script posted, to evaluation",
                                "evaluation, page and webview, back"};
    std::printf("the raw trip's stages (us):\n");
    double raw_sum = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const double m = median_of(raw[k]);
        raw_sum += m;
        std::printf("  %-46s %8.1f\n", raw_names[k], m);
    }
    std::printf("  %-46s %8.1f\n", "sum of stage medians", raw_sum);
}

}  // namespace

int main(int argc, char** argv) {
    // The number of measured trips of each small kind, and of traced small calls; the large
    // replies use a fixed count of 5.
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench_bridge: %s (run it under scripts/gui-env)\n", loop.error().c_str());
        return 2;
    }
    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};
    // The configured windows are dropped, leaving the bench window made below. Both changes come
    // before the copy in `settings`, which the scheme handler uses, so it sees them too.
    context.settings.windowConfigs.clear();
    const auto settings = std::make_shared<zavik::config::AppSettings>(context.settings);

    auto builder = core::new_application_builder();
    core::AppSchemeHandler scheme{"zavik://localhost", settings, std::make_shared<PageAssets>(), {}};
    // The lambda keeps its own copy of `scheme`, whose shared pointers keep the settings and the
    // page assets alive as long as the protocol is registered.
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(scheme, request);
            if (!response) {
                return std::unexpected(zavik::base::BoxedError(response.error().message()));
            }
            return std::move(*response);
        });
    // Answers the page's `big` command with a string of n letters; it does not look at the command
    // name. A call without n gets an empty string.
    builder.invoke_handler = [](core::IpcCall call) {
        const auto size = call.arguments.value("n", std::size_t{0});
        core::reply_with_result(std::move(call.reply), Json(std::string(size, 'x')));
    };
    auto app = core::build_application(std::move(builder), std::move(context), std::move(*loop));
    if (!app) {
        std::fprintf(stderr, "bench_bridge: %s\n", app.error().message().c_str());
        return 1;
    }
    // Shared, because both the window's handler and the detached measuring thread hold on to it.
    auto mailbox = std::make_shared<Mailbox>();
    auto request = zavik::runtime::new_window_request({}, {}, "bench");
    auto prepared = core::prepare_window_request(*app->handle.manager(), app->handle, std::move(*request), {"bench"},
                                                 core::make_held_ipc_handler);
    if (!prepared) {
        std::fprintf(stderr, "bench_bridge: %s\n", prepared.error().message().c_str());
        return 1;
    }
    // Messages that are not calls go to the mailbox; calls take their road.
    // The bridge's entry is the held handler (the plain one stays unset).
    if (!prepared->held_ipc_handler) {
        std::fprintf(stderr, "bench_bridge: the prepared window has no page-call entry\n");
        return 1;
    }
    // The bridge's handler is moved out first, so that the wrapper assigned next can call it.
    auto bridge = std::move(*prepared->held_ipc_handler);
    prepared->held_ipc_handler = [bridge, mailbox](const zavik::runtime::CreatedWindow& window,
                                                   zavik::platform::toolkit::PageMessageRead message) {
        // Bridge calls arrive as JSON objects and so start with a brace, while the bench's own
        // messages start with a plain word. Failed reads carry no text to look at, and they go to
        // the bridge as well.
        if (!message || message->value.starts_with('{')) {
            bridge(window, std::move(message));
            return;
        }
        std::string text = std::move(message->value);
        if (text == "fresh") {
            // The raw trip again, with a reply script text never seen before,
            // as every bridge reply is (its callback number differs): what
            // the webview's compiling of a new script costs.
            static std::uint64_t replies = 0;
            (void)window.dispatcher.eval_script("window.rawReply(null) // " + std::to_string(++replies));
            return;
        }
        // Stands in for the bridge: it answers a message with a script that calls rawReply(),
        // which posts the pong.
        if (text.starts_with("raw ")) {
            // Marked by hand, since this message does not reach the bridge; print_stages() needs
            // it to split the raw trip.
            zavik::base::mark_call_stage(zavik::base::CallStage::received);
            // Built here, as the bridge builds its reply script per call.
            const auto size = std::strtoull(text.c_str() + 4, nullptr, 10);
            // "raw 0" gives rawReply(null), the small trip; "raw 1048576" gives a string literal
            // of that many letters.
            const std::string argument = size ? zavik::base::to_script_json(Json(std::string(size, 'x'))) : "null";
            (void)window.dispatcher.eval_script("window.rawReply(" + argument + ")");
            return;
        }
        {
            // The inner block releases the lock before notify_one(), so the woken thread does not
            // at once block on it.
            std::lock_guard lock(mailbox->mutex);
            mailbox->messages.push_back(std::move(text));
        }
        mailbox->cv.notify_one();
    };
    auto created = zavik::runtime::create_window_on_loop_thread(app->runtime, std::move(*prepared));
    if (!created) {
        std::fprintf(stderr, "bench_bridge: window: %s\n", created.error().message().c_str());
        return 1;
    }
    auto window = core::attach_window(*app->handle.manager(), app->handle, *created);

    // The measuring needs a thread of its own: wait() on the loop thread would hold up the very
    // messages it waits for. The thread is detached because it ends the process itself when it is
    // done.
    std::thread([mailbox, dispatcher = window.dispatcher(), n] {
        mailbox->wait();  // ready
        // Runs one trip: it evaluates a script and blocks until the page answers. Only one trip is
        // under way at a time, so the next message in the mailbox belongs to it.
        auto time_one = [&](const std::string& script) {
            const auto start = Clock::now();
            (void)dispatcher.eval_script(script);
            auto answer = mailbox->wait();
            // A failed bridge call posts "error ..." instead; its time would mean nothing, so the
            // run ends there.
            if (answer.rfind("pong", 0) != 0) {
                std::fprintf(stderr, "bench_bridge: unexpected answer: %s\n", answer.substr(0, 200).c_str());
                std::_Exit(1);
            }
            return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        };
        std::vector<double> full, raw, fresh;
        // These times are thrown away, so first-use costs on either side stay out of the figures.
        for (int i = 0; i < 20; ++i) {  // warm-up
            time_one("window.fullCall()");
            time_one("window.rawCall()");
            time_one("window.freshCall()");
        }
        // The three kinds take turns, so a slow spell of the machine weighs on each of them and
        // distorts the ratios less.
        for (int i = 0; i < n; ++i) {
            full.push_back(time_one("window.fullCall()"));
            raw.push_back(time_one("window.rawCall()"));
            fresh.push_back(time_one("window.freshCall()"));
        }
        const auto f = stats(full), r = stats(raw), fr = stats(fresh);
        std::printf("bridge call (event emit), %d calls: median %.1f us, p99 %.1f us\n", n, f.median_us, f.p99_us);
        std::printf("raw round trip,            %d trips: median %.1f us, p99 %.1f us\n", n, r.median_us, r.p99_us);
        std::printf("raw trip, new reply text,  %d trips: median %.1f us, p99 %.1f us\n", n, fr.median_us, fr.p99_us);
        // Both ratios put the bridge on top, so 1.50 means a bridge call takes half as long again
        // as a raw trip.
        std::printf("ratio bridge/raw: median %.2f, p99 %.2f\n", f.median_us / r.median_us, f.p99_us / r.p99_us);
        // 1,048,576 and 10,485,760 letters. With five trips of each, the median is the third
        // fastest.
        for (std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
            std::vector<double> bridged, evaluated;
            for (int i = 0; i < 5; ++i) {
                bridged.push_back(time_one(fmt::format("window.bigCall({})", size)));
                evaluated.push_back(time_one(fmt::format("window.rawCall({})", size)));
            }
            const auto b = stats(bridged), e = stats(evaluated);
            std::printf("%2zu MB reply: bridge median %.1f ms, raw median %.1f ms, ratio %.2f\n", size >> 20,
                        b.median_us / 1000, e.median_us / 1000, b.median_us / e.median_us);
        }
        // Tracing comes after the plain timings, since the probe and the wrapped transformCallback
        // add work to a call.
        print_stages(dispatcher, *mailbox, n, "a small call", "window.fullCall()", "window.rawCall()");
        // The big command is the application's own and runs on the loop thread, so its hop to a
        // worker comes out as 0.
        print_stages(dispatcher, *mailbox, 5, "a 10 MB reply", fmt::format("window.bigCall({})", 10 << 20),
                     fmt::format("window.rawCall({})", 10 << 20));
        // _Exit() does not flush stdio, so without this a redirected output could lose its last
        // lines.
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    // Runs the loop that the measuring thread depends on. A finished measurement ends the process
    // from that thread, not by a return from here.
    core::run_application(std::move(*app));
    return 0;
}

// The bridge round trip on the real webview: N sequential page calls through
// the whole path (invoke key, decoding, dispatch to a task, reply script) to
// a trivial event-module command, against N raw round trips (the page posts
// a message, a reply script is evaluated back) on the same webview; then 1 MB
// and 10 MB replies both ways. Timed in C++. Run it under scripts/gui-env.
#include <algorithm>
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
#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/bridge/reply.hpp"
#include "core/application/startup.hpp"
#include "core/windows/window_create.hpp"
#include "core/windows/window_prepare.hpp"
#include "platform/toolkit/toolkit.hpp"

namespace {

namespace core = zavik::core;
using Clock = std::chrono::steady_clock;
using zavik::base::Json;

constexpr std::string_view kPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.fullCall = () => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: 'Event',
  message: { cmd: 'emit', event: 'bench', windowLabel: 'nobody', payload: null } })
  .then(() => window.ipc.postMessage('pong'), (e) => window.ipc.postMessage('error ' + e));
window.bigCall = (n) => window.__ZAVIK_INVOKE__('big', { n })
  .then((r) => window.ipc.postMessage('pong ' + r.length));
// The raw trip has the same hops without the bridge: the page posts a
// message, the native side evaluates a reply script, the reply lands here.
window.rawCall = (n) => window.ipc.postMessage('raw ' + (n || 0));
window.rawReply = (r) => window.ipc.postMessage('pong ' + (typeof r === 'string' ? r.length : ''));
window.ipc.postMessage('ready');
</script></body></html>)html";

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
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::string wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !messages.empty(); });
        auto message = std::move(messages.front());
        messages.erase(messages.begin());
        return message;
    }
};

struct Stats {
    double median_us;
    double p99_us;
};
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    auto loop = zavik::platform::toolkit::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench_bridge: %s (run it under scripts/gui-env)\n", loop.error().c_str());
        return 2;
    }
    auto context = zavik::config::generated_context();
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{};
    context.settings.windowConfigs.clear();
    const auto settings = std::make_shared<zavik::config::AppSettings>(context.settings);

    auto builder = core::new_application_builder();
    core::AppSchemeHandler scheme{"zavik://localhost", settings, std::make_shared<PageAssets>(), {}};
    builder.uri_scheme_protocols["zavik"] = std::make_shared<core::UriSchemeProtocol>(
        [scheme](const core::ApplicationHandle&, const zavik::runtime::SchemeRequest& request)
            -> std::expected<zavik::runtime::SchemeResponse, zavik::base::BoxedError> {
            auto response = core::serve_app_asset(scheme, request);
            if (!response) {
                return std::unexpected(zavik::base::BoxedError(response.error().message()));
            }
            return std::move(*response);
        });
    builder.invoke_handler = [](core::IpcCall call) {
        const auto size = call.arguments.value("n", std::size_t{0});
        core::reply_with_result(std::move(call.reply), Json(std::string(size, 'x')));
    };
    auto app = core::build_application(std::move(builder), std::move(context), std::move(*loop));
    if (!app) {
        std::fprintf(stderr, "bench_bridge: %s\n", app.error().message().c_str());
        return 1;
    }
    auto mailbox = std::make_shared<Mailbox>();
    auto request = zavik::runtime::new_window_request({}, {}, "bench");
    auto prepared = core::prepare_window_request(*app->handle.manager(), app->handle, std::move(*request), {"bench"});
    if (!prepared) {
        std::fprintf(stderr, "bench_bridge: %s\n", prepared.error().message().c_str());
        return 1;
    }
    // Messages that are not calls go to the mailbox; calls take their road.
    auto bridge = std::move(*prepared->ipc_handler);
    prepared->ipc_handler = [bridge, mailbox](const zavik::runtime::CreatedWindow& window, std::string text) {
        if (text.starts_with('{')) {
            bridge(window, std::move(text));
            return;
        }
        if (text.starts_with("raw ")) {
            // Built here, as the bridge builds its reply script per call.
            const auto size = std::strtoull(text.c_str() + 4, nullptr, 10);
            const std::string argument = size ? zavik::base::to_script_json(Json(std::string(size, 'x'))) : "null";
            (void)window.dispatcher.eval_script("window.rawReply(" + argument + ")");
            return;
        }
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->messages.push_back(std::move(text));
        }
        mailbox->cv.notify_one();
    };
    auto created = zavik::runtime::create_window_on_loop_thread(app->runtime, std::move(*prepared));
    if (!created) {
        return 1;
    }
    auto window = core::attach_window(*app->handle.manager(), app->handle, *created);

    std::thread([mailbox, dispatcher = window.dispatcher(), n] {
        mailbox->wait();  // ready
        auto time_one = [&](const std::string& script) {
            const auto start = Clock::now();
            (void)dispatcher.eval_script(script);
            auto answer = mailbox->wait();
            if (answer.rfind("pong", 0) != 0) {
                std::printf("unexpected answer: %s\n", answer.substr(0, 200).c_str());
            }
            return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        };
        std::vector<double> full, raw;
        for (int i = 0; i < 20; ++i) {  // warm-up
            time_one("window.fullCall()");
            time_one("window.rawCall()");
        }
        for (int i = 0; i < n; ++i) {
            full.push_back(time_one("window.fullCall()"));
            raw.push_back(time_one("window.rawCall()"));
        }
        const auto f = stats(full), r = stats(raw);
        std::printf("bridge call (event emit), %d calls: median %.1f us, p99 %.1f us\n", n, f.median_us, f.p99_us);
        std::printf("raw round trip,            %d trips: median %.1f us, p99 %.1f us\n", n, r.median_us, r.p99_us);
        std::printf("ratio bridge/raw: median %.2f, p99 %.2f\n", f.median_us / r.median_us, f.p99_us / r.p99_us);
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
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    core::run_application(std::move(*app));
    return 0;
}

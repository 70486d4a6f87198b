// Throughput of the asset scheme as a real page sees it, beside a plain
// loopback HTTP server serving the same file, and the process's peak memory
// while the file is served. Run through scripts/gui-env:
//   scripts/gui-env build/bench/bench_asset_page [megabytes]
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/url.hpp"
#include "core/protocols/asset_protocol.hpp"
#include "core/scope/fs_scope.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/window_creation.hpp"

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The kernel keeps ru_maxrss as a high-water mark, in KiB on Linux. It does not fall while the
// process runs, so a later reading includes the peaks of the earlier phases.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Counts the bytes of each fetch without keeping them, so the page's own
// memory plays no part.
constexpr std::string_view kPageScript = R"js(
async function count(url, range) {
  const r = await fetch(url, range ? { headers: { Range: range } } : {});
  if (!r.ok) throw new Error('status ' + r.status);
  const reader = r.body.getReader();
  let n = 0;
  for (;;) { const { done, value } = await reader.read(); if (done) break; n += value.length; }
  return n;
}
async function run(name, url, ranged) {
  window.ipc.postMessage('start:' + name);
  let n = 0;
  if (ranged) {
    for (let off = 0; off < BENCH.size; off += BENCH.step) {
      n += await count(url, 'bytes=' + off + '-' + (Math.min(off + BENCH.step, BENCH.size) - 1));
    }
  } else {
    n = await count(url);
  }
  window.ipc.postMessage('done:' + name + ':' + n);
}
(async () => {
  try {
    await run('asset-ranges', BENCH.asset, true);
    await run('asset-whole', BENCH.asset, false);
    await run('http-ranges', BENCH.http, true);
    await run('http-whole', BENCH.http, false);
    window.ipc.postMessage('finished');
  } catch (e) { window.ipc.postMessage('error:' + e); }
})();
)js";

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::uint64_t size = megabytes * 1000 * 1000;
    // With the default of 200 MB the page asks for 200 ranges, the first being bytes=0-999999. The
    // file is written in chunks of this same size, so its length is exactly `size`.
    constexpr std::uint64_t kStep = 1000 * 1000;  // under the asset scheme's span limit

    char folder_template[] = "/tmp/zavik-asset-bench-XXXXXX";
    if (!::mkdtemp(folder_template)) {
        std::perror("mkdtemp");
        return 2;
    }
    const stdfs::path root = folder_template;
    const std::string file = (root / "big.bin").string();
    {
        // The enclosing block closes the stream, and so flushes it, before anything serves the
        // file.
        std::string chunk(kStep, '\0');
        // 31 is odd, so the pattern runs through all 256 byte values before it repeats.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t i = 0; i < megabytes; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }

    // The comparison server: the same file by offset, Range handled by the
    // library for content providers.
    httplib::Server server;
    server.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
        // Each request opens its own stream, so two requests cannot move each other's read
        // position. The provider runs after this handler has returned, and the shared pointer it
        // holds keeps the stream open until then.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content_provider(size, "application/octet-stream",
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // One call sends at most 64 KiB; the library calls again with
                                     // the advanced offset until the whole length is out.
                                     std::vector<char> buffer(std::min<std::size_t>(length, 65536));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                     return sink.write(buffer.data(), static_cast<std::size_t>(in->gcount()));
                                 });
    });
    // Answers the preflight that a webview may send because the ranged fetches carry a Range
    // header.
    server.Options("/big.bin", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Access-Control-Allow-Headers", "range");
    });
    // Binding comes before the thread starts, since the page needs the port in its URL.
    // listen_after_bind() blocks until stop(), hence a thread of its own.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread server_thread([&] { server.listen_after_bind(); });

    zavik::core::FsAccessScope scope;
    if (!zavik::core::grant_directory(scope, root, true)) {
        std::fprintf(stderr, "grant failed\n");
        return 2;
    }
    zavik::base::Json bench = {
        {"asset", std::string(zavik::core::kAssetPrefix) + zavik::base::percent_encode_component(file)},
        {"http", fmt::format("http://127.0.0.1:{}/big.bin", port)},
        {"size", size},
        {"step", kStep}};
    // BENCH must be defined ahead of the page script, which starts its runs as soon as it is
    // evaluated.
    std::string page = "<!doctype html><html><body><script>const BENCH = " + bench.dump() + ";" +
                       std::string(kPageScript) + "</script></body></html>";

    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "bench: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));
    zavik::config::WindowConfig config;
    config.title = "Zavik Asset Bench";
    auto request = rt::window_request_from_config(config, rt::webview_attributes_from_config(config), "main");
    request->url = "zavik://localhost/index.html";
    // The handler keeps its own copy of the page and gives it for whatever path is asked under the
    // scheme.
    rt::add_scheme_handler(*request, "zavik",
                           [page](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
                               auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
                               return *rt::response_builder_body(std::move(builder), {page.begin(), page.end()});
                           });
    rt::add_scheme_handler(*request, "asset", zavik::core::asset_scheme_handler(scope, "zavik://localhost"));

    // Read before the window exists, so the rise from here to rss_loaded is what the window and
    // its page add to the peak.
    const long rss_before = peak_rss_kib();
    long rss_loaded = 0;
    std::map<std::string, Clock::time_point> started;
    std::map<std::string, double> seconds;
    int status = 0;
    // Captures main's locals by reference, which holds because main stays inside run_event_loop()
    // until this handler ends the process. The page posts start: and done: around a run, and last
    // either finished or error:.
    request->ipc_handler = [&](const rt::CreatedWindow&, std::string text) {
        auto now = Clock::now();
        if (text.starts_with("start:")) {
            // The page awaits one run before it starts the next, so the map is empty only at the
            // first start message.
            if (started.empty()) {
                rss_loaded = peak_rss_kib();  // the page is up, nothing served yet
            }
            started[text.substr(6)] = now;
        } else if (text.starts_with("done:")) {
            // From done:asset-whole:200000000 this leaves asset-whole:200000000, which splits at
            // its colon into the name and the byte count.
            auto rest = text.substr(5);
            auto name = rest.substr(0, rest.find(':'));
            auto bytes = std::strtoull(rest.substr(rest.find(':') + 1).c_str(), nullptr, 10);
            // Both ends are clocked here as the messages arrive, so the time includes the page's
            // read loop and the message delivery.
            double s = std::chrono::duration<double>(now - started[name]).count();
            seconds[name] = s;
            std::printf("%-13s %llu bytes in %.3f s: %.1f MB/s   peak RSS %ld KiB\n", name.c_str(),
                        static_cast<unsigned long long>(bytes), s, static_cast<double>(bytes) / s / 1e6, peak_rss_kib());
            if (bytes != size) {
                std::printf("  short: expected %llu bytes\n", static_cast<unsigned long long>(size));
                status = 1;
            }
        } else {
            // Other text, such as an error from the page, still goes on to the shared cleanup
            // below, but with status 1.
            if (text != "finished") {
                std::printf("page: %s\n", text.c_str());
                status = 1;
            } else {
                // Both sources move the same bytes, so the inverse ratio of the times is the ratio
                // of the speeds: 1.0 s over HTTP against 0.5 s by asset prints 2.00.
                std::printf("ratio asset/http: whole %.2f, 1 MB ranges %.2f (throughput, >1 = asset faster)\n",
                            seconds["http-whole"] / seconds["asset-whole"], seconds["http-ranges"] / seconds["asset-ranges"]);
                std::printf("peak RSS: before the window %ld KiB, page loaded %ld KiB, after %llu MB whole and by "
                            "ranges (both sources) %ld KiB\n",
                            rss_before, rss_loaded, static_cast<unsigned long long>(megabytes), peak_rss_kib());
            }
            std::fflush(stdout);
            // stop() makes listen_after_bind() return, which lets the join finish; the folder is
            // removed only once the server no longer reads from it.
            server.stop();
            server_thread.join();
            std::error_code ignored;
            stdfs::remove_all(root, ignored);
            // Ends the process from inside the callback. The return after the event loop is
            // reached only when the loop ends before the page has reported.
            std::exit(status);
        }
        std::fflush(stdout);
    };
    auto created = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!created) {
        std::fprintf(stderr, "window: %s\n", created.error().message().c_str());
        return 1;
    }
    rt::run_event_loop(std::move(runtime), {});
    return 1;
}

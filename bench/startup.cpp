// Launch to first paint: the client's own start-up sequence against a bare
// GTK window holding a WebKitGTK webview, both loading the same loopback
// page, launched in interleaved pairs in one run. The page reports its first
// painted frame (two animation frames after load) to the loopback server,
// which takes the time. Run it under scripts/gui-env.
//
//   scripts/gui-env ./build/bench/bench_startup [pairs]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/toolkit.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPage = R"html(<!doctype html><html><head><meta charset="utf-8"><title>start</title></head>
<body><h1>Prescriptions</h1><script>
requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted')));
</script></body></html>)html";

// The client as it starts, with its front end at the loopback page.
int run_client(const std::string& url) {
    auto context = zavik::config::generated_context();
    auto parsed = zavik::base::Url::parse(url);
    if (!parsed) return 1;
    context.settings.frontEnd.appUrl = zavik::config::AppUrl{zavik::config::ExternalUrl{*parsed}};
    zavik::core::run_startup(zavik::core::new_application_builder(), std::move(context),
                             zavik::platform::toolkit::make_event_loop);
    return 0;
}

// The floor: a window and a webview, nothing else.
int run_bare(const std::string& url) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

struct Painted {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;
};

// Milliseconds from spawn to the page's first painted frame, or none.
std::optional<double> launch(const char* mode, const std::string& url, Painted& painted) {
    {
        std::lock_guard lock(painted.mutex);
        painted.at.reset();
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, mode, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    std::optional<double> ms;
    {
        std::unique_lock lock(painted.mutex);
        if (painted.cv.wait_for(lock, std::chrono::seconds(30), [&] { return painted.at.has_value(); })) {
            ms = std::chrono::duration<double, std::milli>(*painted.at - start).count();
        }
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "client") == 0) return run_client(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "bare") == 0) return run_bare(argv[2]);
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 10;

    // Both start with empty profile folders of their own.
    char dir_template[] = "/tmp/bench-startup-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 1;
    const std::filesystem::path home(dir_template);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        std::filesystem::create_directories(home / name);
        ::setenv(name, (home / name).c_str(), 1);
    }

    Painted painted;
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/painted", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(painted.mutex);
            if (!painted.at) painted.at = Clock::now();
        }
        painted.cv.notify_all();
        res.set_content("", "text/plain");
    });
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    // One launch of each to warm the file cache.
    (void)launch("client", url, painted);
    (void)launch("bare", url, painted);
    std::vector<double> client, bare;
    for (int i = 0; i < pairs; ++i) {
        if (auto ms = launch("client", url, painted)) client.push_back(*ms);
        if (auto ms = launch("bare", url, painted)) bare.push_back(*ms);
    }
    server.stop();
    serving.join();
    std::filesystem::remove_all(home);

    if (client.empty() || bare.empty()) {
        std::fprintf(stderr, "bench_startup: no first paint seen (run it under scripts/gui-env)\n");
        return 1;
    }
    const double c = median(client), b = median(bare);
    std::printf("launch to first paint, %d interleaved pairs:\n", pairs);
    std::printf("  the client               median %7.1f ms (%zu launches)\n", c, client.size());
    std::printf("  bare GTK window+webview  median %7.1f ms (%zu launches)\n", b, bare.size());
    std::printf("  ratio client/bare: %.2f\n", c / b);
    return 0;
}

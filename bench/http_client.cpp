// Requests per second and MB/s of one HTTP client against a loopback server,
// for 1 KB and 10 MB bodies, beside the curl command-line tool fetching the
// same URLs in the same run (one curl process for all of a size's requests,
// so that it reuses its connection as our client does).
//
// Then the time of a quick task (what any other page call needs) while 600
// requests wait for a server that never answers, beside the same on an idle
// client.
//
//   ./build/bench/bench_http_client [requests_1k] [requests_10m]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/application/async_runtime.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/services/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace services = zavik::core::services;
namespace http = zavik::core::endpoints::http;

struct Figure {
    double seconds = 0;
    std::size_t requests = 0;
    std::size_t bytes = 0;
    double per_second() const { return requests / seconds; }
    double mb_per_second() const { return bytes / seconds / 1e6; }
};

Figure run_client(const services::HttpClient& client, const std::string& url, std::size_t requests) {
    Figure f;
    f.requests = requests;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < requests; ++i) {
        services::HttpClientRequest request;
        request.url = *zavik::base::Url::parse(url);
        auto response = client.send(std::move(request));
        if (!response) {
            std::fprintf(stderr, "request failed: %s\n", response.error().message().c_str());
            std::exit(1);
        }
        f.bytes += response->body.size();
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

// Through the page's encoding and reading, with the body read as text.
Figure run_module_path(const services::HttpClient& client, const std::string& url, std::size_t requests) {
    Figure f;
    f.requests = requests;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < requests; ++i) {
        auto builder = http::new_http_request_builder("get", url);
        builder->responseType = http::ResponseType::Text;
        auto response = http::http_client_send(client, std::move(*builder));
        if (!response) std::exit(1);
        auto data = http::http_response_read(std::move(*response));
        if (!data) std::exit(1);
        f.bytes += data->data.get_ref<const std::string&>().size();
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

Figure run_curl(const std::string& url, std::size_t requests, std::size_t body_bytes) {
    const auto config = std::filesystem::temp_directory_path() / ("bench-curl-" + std::to_string(::getpid()) + ".cfg");
    {
        std::ofstream out(config);
        for (std::size_t i = 0; i < requests; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    Figure f;
    f.requests = requests;
    f.bytes = requests * body_bytes;
    // --compressed: our client offers the encodings it decodes, and so does
    // this curl, so the server compresses both alike.
    const std::string command =
        "curl --silent --show-error --fail --compressed --noproxy '*' --config " + config.string();
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::filesystem::remove(config);
    if (status != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", status);
        std::exit(1);
    }
    return f;
}

void print(const char* what, const Figure& f) {
    std::printf("  %-28s %9.1f req/s %9.1f MB/s  (%zu requests, %.3f s)\n", what, f.per_second(), f.mb_per_second(),
                f.requests, f.seconds);
}

// The median time of a task started and run to its end, over `rounds`.
double quick_task_seconds(int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        std::promise<void> ran;
        const auto start = Clock::now();
        zavik::core::start_task([&] { ran.set_value(); });
        ran.get_future().wait();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void stalled_requests_row() {
    // Takes connections and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(silent, 4096) != 0) return;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stall";

    const double idle = quick_task_seconds(200);
    std::vector<services::HttpClient> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(*services::http_client_build({}));
    std::atomic<int> ended{0};
    for (int i = 0; i < 600; ++i) {
        services::HttpClientRequest request;
        request.url = *zavik::base::Url::parse(url);
        request.timeout = std::chrono::seconds(10);
        clients[static_cast<std::size_t>(i) % clients.size()].send_async(std::move(request), [&](auto) { ++ended; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto counts = services::http_transfer_counts();
    const double stalled = quick_task_seconds(200);
    std::printf("a quick task (any other call): %.1f us idle, %.1f us while 600 requests stall (%zu on the wire, %zu queued)\n",
                idle * 1e6, stalled * 1e6, counts.running, counts.queued);
    while (ended < 600) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(silent);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t small_requests = argc > 1 ? std::stoul(argv[1]) : 2000;
    const std::size_t large_requests = argc > 2 ? std::stoul(argv[2]) : 30;
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");

    const std::string small(1024, 's');
    const std::string large(10 * 1024 * 1024, 'L');
    httplib::Server server;
    // Headers and body leave in separate writes: without this, each small
    // answer waits on the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // A type that the server does not compress: the figures are the
    // clients', not the server's compressor's.
    server.Get("/1k", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(small, "application/octet-stream");
    });
    server.Get("/10m", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(large, "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    auto client = services::http_client_build({});
    if (!client) return 1;
    // Warm the connection and the server once.
    run_client(*client, base + "/1k", 10);

    struct Size {
        const char* name;
        std::string path;
        std::size_t requests;
        std::size_t bytes;
    };
    for (const Size& size : {Size{"1 KB", "/1k", small_requests, small.size()},
                             Size{"10 MB", "/10m", large_requests, large.size()}}) {
        const std::string url = base + size.path;
        std::printf("%s bodies:\n", size.name);
        // The allocator and the connection settle on bodies of this size
        // before anything is timed: until a larger block has been freed, glibc
        // maps and unmaps every block of this size afresh, and whichever run
        // came first was measured at about half its steady speed.
        run_module_path(*client, url, 3);
        (void)run_client(*client, url, size.requests);
        Figure ours = run_client(*client, url, size.requests);
        Figure module = run_module_path(*client, url, size.requests);
        Figure curl = run_curl(url, size.requests, size.bytes);
        print("our client", ours);
        print("our client, page encoding", module);
        print("curl (command line)", curl);
        std::printf("  ratio ours/curl: %.2f (req/s), with page encoding %.2f\n", ours.per_second() / curl.per_second(),
                    module.per_second() / curl.per_second());
    }

    server.stop();
    serving.join();
    stalled_requests_row();
    return 0;
}

// The peak memory of one http module request (a page's client, made by
// createClient with no options) to a loopback server whose body never
// ends, as chunks or under a Content-Length of 1 TiB, or whose chunked body
// ends and is followed by trailer lines without end; and of one update
// package download from such servers. Each request runs in a child process
// of its own with its address space limited, so that a body held without
// bound ends the child instead of the machine; the peak is the child's
// maximum resident set, and the answer is what the page (or the updater)
// would get.
//
//   bench_http_body_peak [--limit-gib=N] [--timeout=SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bench/resident_size.hpp"
#include "config/generated_context.hpp"
#include "core/endpoints/http.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/http_scope.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/headless/headless_toolkit.hpp"
#include "updater/download.hpp"
#include "updater/update_check.hpp"

namespace {

namespace http = zavik::core::endpoints::http;
using zavik::base::Json;

enum class Framing { chunked, huge_length, trailers };
enum class Reader { page, download };

// Serves one answer per connection: the head, then body bytes until the
// client goes.
class EndlessServer {
public:
    explicit EndlessServer(Framing framing) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        std::thread([fd = fd_, framing] { serve(fd, framing); }).detach();  // lives as long as the child
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/endless", port_); }

private:
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }
    static void serve(int listener, Framing framing) {
        const std::string piece(256 * 1024, 'e');
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        std::string trailer_lines;
        for (int i = 0; trailer_lines.size() < piece.size(); ++i) trailer_lines += fmt::format("x-t{}: vvvvvvvvvvvvvvvv\r\n", i);
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            std::array<char, 4096> buffer{};
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer.data(), buffer.size());
                if (got <= 0) break;
                request.append(buffer.data(), static_cast<std::size_t>(got));
            }
            const bool chunked = framing != Framing::huge_length;
            const std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             : "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
            if (framing == Framing::trailers) {
                // A short body, its last chunk, then trailer lines for ever.
                if (send_all(client, head) && send_all(client, "2\r\nok\r\n0\r\n")) {
                    while (send_all(client, trailer_lines)) {
                    }
                }
            } else if (send_all(client, head)) {
                while (send_all(client, chunked ? std::string_view(chunk) : std::string_view(piece))) {
                }
            }
            ::close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
};

long rss_kib() { return zavik::bench::resident_kib(); }

// The page's (or the updater's) text, shortened to its last part: the reason.
void print_result(std::string text, bool failed) {
    if (auto colon = text.rfind(": "); colon != std::string::npos && failed) text = "error: ..." + text.substr(colon);
    fmt::print("{}\n", text);
    std::fflush(stdout);
}

// In the child: one package download as the updater makes it, on an
// application of the headless backend; prints as run_request does.
void run_download(Framing framing) {
    EndlessServer server(framing);
    auto app = zavik::core::build_application(zavik::core::new_application_builder(), zavik::config::generated_context(),
                                              std::make_unique<zavik::platform::toolkit::headless::HeadlessEventLoop>());
    if (!app) {
        fmt::print("0 the application failed to build: {}\n", app.error().debug());
        return;
    }
    zavik::updater::UpdateOffer offer{app->handle, "linux-x86_64", "/opt", true, "36.71.0", std::nullopt,
                                      *zavik::base::Version::parse("36.70.7"), *zavik::base::Url::parse(server.url()),
                                      std::nullopt, "unsigned", false, std::nullopt, {}};
    fmt::print("{} ", rss_kib());
    std::fflush(stdout);
    auto result = zavik::updater::download_and_install_update(offer, "", {}, {});
    print_result(result ? std::string("installed") : "error: " + result.error().message(), !result);
}

// In the child: the request as a page makes it; prints the resident set
// before it and the page's answer (or error), shortened.
void run_request(Framing framing) {
    EndlessServer server(framing);
    zavik::core::AccessScopes scopes{zavik::core::IpcScope({}), zavik::core::FsAccessScope(), zavik::core::FsAccessScope(),
                                     zavik::core::HttpAccessScope()};
    scopes.http = zavik::core::http_scope_from_allowlist({*zavik::base::Url::parse(server.url())});
    auto created = http::http_cmd_run(http::CreateClient{}, scopes);
    if (!created) {
        fmt::print("0 createClient failed: {}\n", created.error().render());
        return;
    }
    // The resident set before the request, sent first: a child that the
    // request ends still reports it.
    fmt::print("{} ", rss_kib());
    std::fflush(stdout);
    http::HttpRequest request;
    request.client = created->value.get<std::uint32_t>();
    request.options.method = "GET";
    request.options.url = *zavik::base::Url::parse(server.url());
    request.options.responseType = http::ResponseType::Text;
    auto answer = http::http_cmd_run(http::Cmd{std::move(request)}, scopes);
    print_result(answer ? fmt::format("answer of {} bytes", answer->value.dump().size()) : "error: " + answer.error().render(),
                 !answer);
}

struct Outcome {
    long peak_kib = 0;
    long before_kib = 0;
    std::string result;
};

Outcome measure(Reader reader, Framing framing, long limit_gib, double timeout) {
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0, "pipe failed"};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        const rlim_t bytes = static_cast<rlim_t>(limit_gib) << 30;
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
        if (reader == Reader::page) {
            run_request(framing);
        } else {
            run_download(framing);
        }
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::string text;
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
        std::array<char, 4096> buffer{};
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        if (got <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome out;
    out.peak_kib = usage.ru_maxrss;
    char* end = nullptr;
    out.before_kib = std::strtol(text.c_str(), &end, 10);
    std::string rest = end ? std::string(end) : std::string();
    while (!rest.empty() && (rest.front() == ' ')) rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (timed_out) {
        out.result = fmt::format("still running after {} s", timeout);
    } else if (WIFSIGNALED(status)) {
        out.result = fmt::format("child ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
        out.result = rest.empty() ? "no answer" : rest;
    }
    return out;
}

std::string mib(long kib) { return fmt::format("{:.0f} MiB", static_cast<double>(kib) / 1024); }

}  // namespace

int main(int argc, char** argv) {
    long limit_gib = 3;
    double timeout = 120;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--limit-gib=")) {
            limit_gib = std::strtol(std::string(arg.substr(12)).c_str(), nullptr, 10);
        } else if (arg.starts_with("--timeout=")) {
            timeout = std::strtod(std::string(arg.substr(10)).c_str(), nullptr);
        } else {
            fmt::print(stderr, "usage: {} [--limit-gib=N] [--timeout=SECONDS]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    fmt::print("address space of each child limited to {} GiB\n", limit_gib);
    fmt::print("{:<44} {:>10} {:>10}  {}\n", "row", "before", "peak", "result");
    struct Row {
        const char* name;
        Reader reader;
        Framing framing;
    };
    const Row rows[] = {
        {"endless chunked body", Reader::page, Framing::chunked},
        {"endless body under Content-Length 1 TiB", Reader::page, Framing::huge_length},
        {"trailers without end", Reader::page, Framing::trailers},
        {"package download: endless chunked body", Reader::download, Framing::chunked},
        {"package download: trailers without end", Reader::download, Framing::trailers},
    };
    for (const auto& [name, reader, framing] : rows) {
        const Outcome o = measure(reader, framing, limit_gib, timeout);
        fmt::print("{:<44} {:>10} {:>10}  {}\n", name, mib(o.before_kib), mib(o.peak_kib), o.result);
        std::fflush(stdout);
    }
    return 0;
}

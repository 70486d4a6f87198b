#pragma once
// Loopback servers for the HTTP client's tests: cpp-httplib for well-formed
// exchanges (plain and TLS), a raw socket server for malformed answers, cut
// bodies and a proxy, and a throwaway CA made with openssl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// A cpp-httplib server on 127.0.0.1 with a port of its own, serving until
// the object goes.
class Loopback {
public:
    Loopback() : server_(std::make_unique<httplib::Server>()) {}
    Loopback(const std::string& cert, const std::string& key)
        : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}
    ~Loopback() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return *server_; }
    // Starts serving; the routes must be set before.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop that comes before the loop runs is lost, and the join in the
        // destructor would wait for ever: start returns once it serves.
        for (int waited = 0; port_ > 0 && !server_->is_running() && waited < 10000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A server that reads one request per connection (head and a
// content-length body) and answers with whatever its handler returns, as
// raw bytes; the connection is closed after the answer. With `keep_alive`
// it goes on reading requests from the same connection, one after the
// other as a server of persistent connections does, until the client
// closes it or is quiet for a second.
class RawServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;
    explicit RawServer(Handler handler, bool keep_alive = false)
        : handler_(std::move(handler)), keep_alive_(keep_alive) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("raw server: bind failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // A client that keeps its connection open must not hold the
            // server up: reads give up after a second.
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string pending;
            for (;;) {
                std::string request = read_request(fd, pending);
                if (keep_alive_ && request.empty()) break;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                std::string answer = handler_(request);
                std::size_t sent = 0;
                while (sent < answer.size()) {
                    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                if (!keep_alive_) break;
            }
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }
    }
    // Takes the next request out of `data`, reading more as it needs; what
    // follows that request stays in `data`.
    static std::string read_request(int fd, std::string& data) {
        char buffer[4096];
        std::size_t need = std::string::npos;
        for (;;) {
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                std::string lower = data.substr(0, end);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
                }
                need = end + 4 + length;
            }
            if (need != std::string::npos && data.size() >= need) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t take = std::min(need, data.size());
        std::string request = data.substr(0, take);
        data.erase(0, take);
        return request;
    }

    Handler handler_;
    bool keep_alive_ = false;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made by
// openssl in a fresh folder, plus a second, unrelated self-signed one.
struct TestCa {
    std::filesystem::path dir;
    std::string ca_cert, server_cert, server_key, stranger_cert, stranger_key;

    TestCa() {
        dir = std::filesystem::temp_directory_path() / ("zavik-ca-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        auto p = [&](const char* name) { return (dir / name).string(); };
        ca_cert = p("ca.pem");
        server_cert = p("server.pem");
        server_key = p("server.key");
        stranger_cert = p("stranger.pem");
        stranger_key = p("stranger.key");
        {
            std::ofstream ext(p("ext.cnf"));
            ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
        }
        const std::string d = dir.string();
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zavik-test-ca -keyout " + d +
            "/ca.key -out " + ca_cert);
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + server_key + " -out " + d +
            "/server.csr");
        run("openssl x509 -req -in " + d + "/server.csr -CA " + ca_cert + " -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + server_cert);
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout " +
            stranger_key + " -out " + stranger_cert);
    }
    ~TestCa() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
};

// A server that takes connections and never answers: every request to it
// stalls until its own time runs out.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4096) != 0) {
            throw std::runtime_error("silent server: bind failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Threads of this process now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace httptest

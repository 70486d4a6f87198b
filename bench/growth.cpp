// Growth of the cost of page inputs with their size. Each row times one
// input shape at n, 4n and 16n and prints the time per unit (part, header,
// variable, byte, key, element): linear code gives flat rows, a quadratic
// cost a per-unit time that grows about 4x from one size to the next.
//
// Every measurement runs in a child process of its own, so that an input
// that stalls today's code is stopped at its time limit ("> 10 s") instead
// of holding the run; a size whose predicted time is far past the limit is
// skipped. The time is the best of repeated calls (see call_again); the
// ratio is the per-unit time over that of the row's first size.
//
//   bench_growth [--filter=TEXT] [--timeout=SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/decode_parse.hpp"
#include "base/glob.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/url.hpp"
#include "config/generated_context.hpp"
#include "config/settings.hpp"
#include "core/bridge/invoke_payload.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/http_cmd.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/endpoints/path.hpp"
#include "core/paths/base_directory.hpp"
#include "core/scope/fs_scope.hpp"
#include "core/scope/http_scope.hpp"
#include "core/services/child_process.hpp"
#include "core/services/http_client.hpp"
#include "tests/support/std_hash_collisions.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zavik::base::Json;
namespace http = zavik::core::endpoints::http;
namespace path = zavik::core::endpoints::path;

// What one size of a row measured.
struct Sample {
    double seconds = 0;
    std::size_t units = 0;  // the input's size in the row's unit
    std::string result;     // a short form of the answer, to compare runs
};

// Builds the input of size n (untimed) and times the call.
using Measure = std::function<Sample(std::size_t n)>;

struct Row {
    std::string name;
    std::string unit;
    std::size_t n;
    Measure measure;
};

// Whether another call is worth its time: calls are repeated for 0.3 s and
// at least three times (the first calls of a size also pay for fresh memory), but
// a call of a second or more is made once, so that it cannot run into the
// time limit twice.
bool call_again(double spent, double first, int calls) {
    if (first >= 1.0 || calls >= 1000) return false;
    return spent < 0.3 || calls < 3;
}

// The best time of repeated calls.
template <class F>
double best_time(F&& call) {
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        const auto start = Clock::now();
        call();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return best;
}

std::string shorten(std::string text, std::size_t most = 40) {
    if (text.size() > most) text = text.substr(0, most - 3) + "...";
    return text;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An object of n entries in the given order. Appended to the object's
// storage directly: inserting by key searches the entries made so far.
Json wide_object(std::size_t n, const std::function<std::pair<std::string, Json>(std::size_t)>& entry) {
    Json object = Json::object();
    auto& storage = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    storage.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto [key, value] = entry(i);
        storage.emplace_back(std::move(key), std::move(value));
    }
    return object;
}

// ---- path module ------------------------------------------------------

struct PathApp {
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    PathApp() { settings.bundle.appId = "com.vemra.bench"; }
    zavik::core::PathEnv path_env() const { return {settings, package, env}; }
};

std::string path_reply(const std::expected<Json, zavik::core::ChainedError>& reply) {
    if (!reply) return "error: " + reply.error().render();
    if (reply->is_string()) return fmt::format("{} bytes", reply->get_ref<const std::string&>().size());
    return shorten(reply->dump());
}

Sample run_path(const path::Cmd& cmd, std::size_t units) {
    PathApp app;
    const auto env = app.path_env();
    std::expected<Json, zavik::core::ChainedError> reply;
    const double seconds = best_time([&] { reply = path::path_cmd_run(cmd, env); });
    return {seconds, units, path_reply(reply)};
}

std::vector<std::string> up_and_down_list(std::size_t n) {
    std::vector<std::string> parts(n, "a");
    parts.insert(parts.end(), n, "..");
    return parts;
}

// ---- HTTP -------------------------------------------------------------

// A loopback server on its own thread: each connection gets one request
// read to the end of its head and one answer, then is closed. "/h/<n>"
// answers with n distinct header lines; anything else with an empty 200.
class HeaderServer {
public:
    HeaderServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 16);
        std::thread([fd = fd_] { serve(fd); }).detach();  // lives as long as the measuring process
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

private:
    static void serve(int listener) {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            std::array<char, 65536> buffer{};
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer.data(), buffer.size());
                if (got <= 0) break;
                request.append(buffer.data(), static_cast<std::size_t>(got));
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n";
            const auto space = request.find(' ');
            const std::string_view target = space == std::string::npos
                                                 ? std::string_view()
                                                 : std::string_view(request).substr(space + 1, request.find(' ', space + 1) - space - 1);
            if (target.starts_with("/h/")) {
                const std::size_t n = std::strtoul(std::string(target.substr(3)).c_str(), nullptr, 10);
                // Short lines: libcurl refuses a response head past 300 KB.
                for (std::size_t i = 0; i < n; ++i) answer += fmt::format("{:x}:v\r\n", i);
            }
            answer += "\r\n";
            std::size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t put = ::write(client, answer.data() + sent, answer.size() - sent);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
            ::close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
};

std::string header_name(std::size_t i) { return fmt::format("x-h{}", i); }

std::vector<std::pair<std::string, std::string>> distinct_headers(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) headers.emplace_back(header_name(i), "v");
    return headers;
}

http::HttpRequestBuilder builder_with_headers(std::string_view url, std::size_t n) {
    auto builder = http::new_http_request_builder("GET", url);
    builder->headers = distinct_headers(n);
    builder->responseType = http::ResponseType::Text;
    return std::move(*builder);
}

std::string api_error(const zavik::core::ApiError& error) { return "error: " + shorten(error.message()); }

Sample http_decode(std::size_t n) {
    Json options = Json::object();
    options["method"] = "GET";
    options["url"] = "http://127.0.0.1:1/";
    options["headers"] = wide_object(n, [](std::size_t i) { return std::pair(header_name(i), Json("v")); });
    Json call = Json::object();
    call["cmd"] = "httpRequest";
    call["client"] = 0;
    call["options"] = std::move(options);
    std::string result;
    const double seconds = best_time([&] {
        auto cmd = http::decode_http_cmd(call);
        if (!cmd) {
            result = "error: " + cmd.error().message;
        } else {
            const auto& headers = std::get<http::HttpRequest>(*cmd).options.headers;
            result = fmt::format("{} headers", headers ? headers->size() : 0);
        }
    });
    return {seconds, n, result};
}

Sample http_encode(std::size_t n) {
    const auto builder = builder_with_headers("http://127.0.0.1:1/", n);
    std::string result;
    // The copy of the builder that the call takes is made outside the clock.
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        auto copy = builder;
        const auto start = Clock::now();
        auto request = http::encode_http_request(std::move(copy));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        result = request ? fmt::format("{} headers", request->headers.size()) : api_error(request.error());
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return {best, n, result};
}

Sample http_send(std::size_t n) {
    HeaderServer server;
    const auto builder = builder_with_headers(server.url("/"), n);
    auto client = zavik::core::services::http_client_build({});
    std::string result;
    const double seconds = best_time([&] {
        auto response = http::http_client_send(*client, builder);
        result = response ? fmt::format("status {}", response->response.head.status) : api_error(response.error());
    });
    return {seconds, n, result};
}

Sample http_response(std::size_t n) {
    HeaderServer server;
    const auto builder = builder_with_headers(server.url(fmt::format("/h/{}", n)), 0);
    auto client = zavik::core::services::http_client_build({});
    std::string result;
    const double seconds = best_time([&] {
        auto response = http::http_client_send(*client, builder);
        if (!response) {
            result = api_error(response.error());
            return;
        }
        auto data = http::http_response_read(std::move(*response));
        result = data ? fmt::format("{} headers", data->headers.size()) : api_error(data.error());
    });
    return {seconds, n, result};
}

// A copy of an input for one timed call: what holds room in the budget
// (a Reservation) is not copied, only what the call reads.
template <typename T>
T copy_of(const T& input) {
    return input;
}
http::ResponseData copy_of(const http::ResponseData& data) {
    http::ResponseData copy;
    copy.url = data.url;
    copy.status = data.status;
    copy.headers = data.headers;
    copy.raw_headers = data.raw_headers;
    copy.data = data.data;
    return copy;
}
http::Response copy_of(const http::Response& response) {
    http::Response copy;
    copy.type = response.type;
    copy.response.head = response.response.head;
    copy.response.body = response.response.body;
    return copy;
}

Sample http_reply(std::size_t n) {
    http::ResponseData data;
    data.url = "http://127.0.0.1:1/";
    data.status = 200;
    data.data = "";
    for (std::size_t i = 0; i < n; ++i) {
        data.headers.emplace_back(header_name(i), "v");
        data.raw_headers.emplace_back(header_name(i), std::vector<std::string>{"v"});
    }
    std::string result;
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        auto copy = copy_of(data);
        const auto start = Clock::now();
        Json reply = http::response_data_to_reply(std::move(copy));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        result = fmt::format("{} headers", reply["headers"].size());
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return {best, n, result};
}

// ---- child environment ------------------------------------------------

Sample child_environment(std::size_t n) {
    zavik::core::services::ChildCommand command("/bin/true");
    for (std::size_t i = 0; i < n; ++i) command.env.emplace_back(fmt::format("PAGE_VAR_{}", i), "x");
    std::size_t size = 0;
    const double seconds = best_time([&] { size = zavik::core::services::to_os_command(command).environment.size(); });
    return {seconds, n, fmt::format("{} variables", size)};
}

// ---- scope patterns ---------------------------------------------------

// The fs scope's options on this host.
constexpr zavik::base::GlobMatchOptions kFsOptions{
    .case_sensitive = true, .require_literal_separator = true, .require_literal_leading_dot = false};

Sample glob_match(std::string_view pattern_text, const std::string& text) {
    auto pattern = zavik::base::GlobPattern::compile(pattern_text);
    bool matched = false;
    const double seconds = best_time([&] { matched = pattern->matches(text, kFsOptions); });
    return {seconds, text.size(), matched ? "match" : "no match"};
}

// A part of n bytes inside the folder: the stars stop at the separator, so
// every way of splitting the part is tried (at the text's end the matcher
// gives up at once).
Sample glob_stars(std::size_t n) { return glob_match("/g/*a*a*a*a*b", "/g/" + repeat("a", n) + "/x"); }

Sample glob_recursive(std::size_t n) {
    const std::string part = repeat("-", n);
    return glob_match("/g/**/*-*-*-*.log", "/g/" + part + "/" + part + "/" + part + "/" + part);
}

Sample http_scope(std::size_t n) {
    const auto scope = zavik::core::http_scope_from_allowlist({*zavik::base::Url::parse("https://*.s3.*.amazonaws.com/*")});
    auto url = zavik::base::Url::parse("https://" + repeat("x.s3.", n) + "@evil.amazonaws.com/");
    if (!url) return {0, 0, "error: the URL does not parse"};
    bool allowed = false;
    const double seconds = best_time([&] { allowed = zavik::core::http_scope_is_allowed(scope, *url); });
    return {seconds, url->str().size(), allowed ? "allowed" : "refused"};
}

// ---- scope patterns on long paths, and walks down deep chains ---------

// A path of n bytes below the app's data folder, in parts of 16 bytes, that
// each of the scope shapes below matches.
std::string scope_path(std::size_t n) {
    std::string text = "/home/user/.local/share/app.example/";
    const std::string last = "notes.txt";
    for (std::size_t i = 0; text.size() + 16 + last.size() <= n; ++i) text += fmt::format("folder-{:08}/", i);
    text += std::string(n - std::min(n, text.size() + last.size()), 'n');
    return text + last;
}

Sample glob_scope(std::string_view pattern, std::size_t n) { return glob_match(pattern, scope_path(n)); }

// What reading the path costs at all: a copy, and a count of its separators.
Sample plain_pass(std::size_t n) {
    const std::string text = scope_path(n);
    std::string copy;
    std::size_t separators = 0;
    const double seconds = best_time([&] {
        copy.assign(text);
        separators = static_cast<std::size_t>(std::count(copy.begin(), copy.end(), '/'));
    });
    return {seconds, text.size(), fmt::format("{} separators", separators)};
}

// A chain of n nested folders with names of 16 bytes under a folder of its
// own in memory (where the system has one), made through descriptors, as
// its paths pass the system's limit.
std::string make_name_chain(std::size_t n) {
    std::string place = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string top = place + "/zavik-bench-chain-XXXXXX";
    if (::mkdtemp(top.data()) == nullptr) return {};
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < n && fd >= 0; ++i) {
        const std::string name = fmt::format("chain-folder-{:03}", i % 1000);
        ::mkdirat(fd, name.c_str(), 0700);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
    return top;
}

// The page's removeDir with "recursive" of such a chain, in a scope that
// grants the folder above it; each call gets a chain of its own, made
// outside the clock.
Sample chain_removal(std::size_t n) {
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    const zavik::core::PathEnv path_env{settings, package, env};
    std::string result;
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        const std::string top = make_name_chain(n);
        if (top.empty()) return {0, 0, "error: no folder for the chain"};
        zavik::core::FsAccessScope scope;
        (void)zavik::core::grant_directory(scope, top, true);
        const std::string chain = top + "/chain-folder-000";
        const auto start = Clock::now();
        auto reply = zavik::core::endpoints::fs::fs_cmd_run(
            zavik::core::endpoints::fs::RemoveDir{chain, zavik::core::endpoints::fs::DirOperationOptions{true, 0}},
            path_env, scope);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        result = reply ? reply->dump() : "error: " + shorten(reply.error().render());
        ::rmdir(top.c_str());
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return {best, n, result};
}

std::vector<Row> scope_rows() {
    return {
        {"glob /home/user/.local/share/app.example/**", "byte", 4096,
         [](std::size_t n) { return glob_scope("/home/user/.local/share/app.example/**", n); }},
        {"glob **/*.txt", "byte", 4096, [](std::size_t n) { return glob_scope("**/*.txt", n); }},
        {"glob /home/user/.local/share/app.example/**/*.txt", "byte", 4096,
         [](std::size_t n) { return glob_scope("/home/user/.local/share/app.example/**/*.txt", n); }},
        {"glob /home/*/.local/share/*/**", "byte", 4096,
         [](std::size_t n) { return glob_scope("/home/*/.local/share/*/**", n); }},
        {"control: copy a path, count separators", "byte", 4096, plain_pass},
        // No literal tail to decide it early: the position set does the work.
        {"glob /g/*a*a*a*a*b*/x vs /g/a*n/x", "byte", 4096,
         [](std::size_t n) { return glob_match("/g/*a*a*a*a*b*/x", "/g/" + repeat("a", n) + "/x"); }},
        {"fs removeDir recursive, chain of n folders", "folder", 500, chain_removal},
    };
}

// ---- shell patterns ---------------------------------------------------

Sample regex_unanchored(std::size_t n) {
    auto regex = zavik::base::Regex::compile(R"(\w+@\w+\.com)");
    const std::string subject = repeat("a", n) + "@.com";
    std::string result;
    const double seconds = best_time([&] {
        auto matched = regex->is_match(subject);
        result = matched ? (*matched ? "match" : "no match") : "error: " + matched.error().message;
    });
    return {seconds, subject.size(), result};
}

// ---- JSON -------------------------------------------------------------

// The keys that a call message holds once at most, as the bridge reads it.
constexpr std::array<std::string_view, 5> kCallKeys = {"cmd", "__zavikModule", "__ZAVIK_INVOKE_KEY__", "callback",
                                                       "error"};

std::string call_with_keys(std::size_t n) {
    std::string text = R"({"cmd":"x","callback":11,"error":13)";
    for (std::size_t i = 0; i < n; ++i) text += fmt::format(R"(,"k{}":0)", i);
    text += '}';
    return text;
}

std::string call_with_array(std::size_t n) {
    std::string text = R"({"cmd":"x","callback":11,"error":13,"a":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += '0';
    }
    text += "]}";
    return text;
}

std::string json_array(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += '0';
    }
    text += ']';
    return text;
}

std::string decoded_size(const zavik::base::Decoded<Json>& value) {
    if (!value) return "error: " + shorten(value.error().message);
    return fmt::format("{} entries", value->size());
}

// The tree read is dropped outside the clock: the reading is measured, and
// the JSON library's teardown of a million values is bound by memory alone.
template <class Parse>
Sample json_read(Parse parse, std::size_t units) {
    std::string result;
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        std::optional<zavik::base::Decoded<Json>> tree;
        const auto start = Clock::now();
        tree.emplace(parse());
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        result = decoded_size(*tree);
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return {best, units, result};
}

Sample json_unique_keys(const std::string& text, std::size_t units) {
    return json_read([&] { return zavik::base::parse_json_unique_keys(text, kCallKeys); }, units);
}

Sample json_plain(const std::string& text, std::size_t units) {
    return json_read([&] { return zavik::base::parse_json(text); }, units);
}

Sample invoke_payload(std::size_t n) {
    const std::string text = call_with_keys(n);
    std::string result;
    const double seconds = best_time([&] {
        auto payload = zavik::core::decode_invoke_payload(text);
        result = payload ? fmt::format("{} arguments", payload->arguments.size())
                         : "error: " + shorten(payload.error().message);
    });
    return {seconds, n, result};
}

// ---- keys chosen to collide --------------------------------------------

// Keys of 80 bytes, plain letters, digits and "_": all with one value under
// the standard string hash (see tests/support), or ordinary ones of the same
// length. A table keyed by the standard hash compares each colliding key with
// all before it; the rows beside each other show whether ours does.
const std::vector<std::string>& colliding_keys() {
    static const auto keys = zavik::testing::std_hash_colliding_keys(8, 5);  // 32,768 keys
    return keys;
}

std::string ordinary_key(std::size_t i) { return fmt::format("k{:079}", i); }

using KeyOf = std::string (*)(std::size_t);
std::string colliding_key(std::size_t i) { return colliding_keys().at(i); }

std::string call_with_named_keys(std::size_t n, KeyOf key, std::string_view end) {
    std::string text = R"({"cmd":"x","callback":11,"error":13)";
    for (std::size_t i = 0; i < n; ++i) {
        text += ",\"";
        text += key(i);
        text += "\":0";
    }
    text += '}';
    text += end;
    return text;
}

// A call message of n keys through the bridge's reader; with a stray byte
// after it, the text is read again by the library's reader for its error.
Sample invoke_payload_keys(std::size_t n, KeyOf key, std::string_view end) {
    const std::string text = call_with_named_keys(n, key, end);
    std::string result;
    const double seconds = best_time([&] {
        auto payload = zavik::core::decode_invoke_payload(text);
        result = payload ? fmt::format("{} arguments", payload->arguments.size())
                         : "error: " + shorten(payload.error().message);
    });
    return {seconds, n, result};
}

Sample http_decode_keys(std::size_t n, KeyOf key) {
    Json options = Json::object();
    options["method"] = "GET";
    options["url"] = "http://127.0.0.1:1/";
    options["headers"] = wide_object(n, [&](std::size_t i) { return std::pair(key(i), Json("v")); });
    Json call = Json::object();
    call["cmd"] = "httpRequest";
    call["client"] = 0;
    call["options"] = std::move(options);
    std::string result;
    const double seconds = best_time([&] {
        auto cmd = http::decode_http_cmd(call);
        if (!cmd) {
            result = "error: " + shorten(cmd.error().message);
        } else {
            const auto& headers = std::get<http::HttpRequest>(*cmd).options.headers;
            result = fmt::format("{} headers", headers ? headers->size() : 0);
        }
    });
    return {seconds, n, result};
}

// The best time of repeated calls that each consume a fresh copy of the
// input, made outside the clock.
template <class Input, class F>
double best_time_on_copies(const Input& input, F&& call) {
    double best = std::numeric_limits<double>::infinity();
    double spent = 0;
    double first = 0;
    int calls = 0;
    do {
        auto copy = copy_of(input);
        const auto start = Clock::now();
        call(std::move(copy));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (calls == 0) first = took;
        best = std::min(best, took);
        spent += took;
        ++calls;
    } while (call_again(spent, first, calls));
    return best;
}

Sample http_encode_keys(std::size_t n, KeyOf key) {
    auto builder = http::new_http_request_builder("GET", "http://127.0.0.1:1/");
    std::vector<std::pair<std::string, std::string>> headers;
    for (std::size_t i = 0; i < n; ++i) headers.emplace_back(key(i), "v");
    builder->headers = std::move(headers);
    builder->responseType = http::ResponseType::Text;
    std::string result;
    const double seconds = best_time_on_copies(*builder, [&](http::HttpRequestBuilder copy) {
        auto request = http::encode_http_request(std::move(copy));
        result = request ? fmt::format("{} headers", request->headers.size()) : api_error(request.error());
    });
    return {seconds, n, result};
}

// An answer's head as the client hands it on, collected for the page.
Sample http_response_keys(std::size_t n, KeyOf key) {
    http::Response response;
    response.type = http::ResponseType::Text;
    response.response.head.url = *zavik::base::Url::parse("http://127.0.0.1:1/");
    response.response.head.status = 200;
    for (std::size_t i = 0; i < n; ++i) response.response.head.headers.emplace_back(key(i), "v");
    std::string result;
    const double seconds = best_time_on_copies(response, [&](http::Response copy) {
        auto data = http::http_response_read(std::move(copy));
        result = data ? fmt::format("{} headers", data->headers.size()) : api_error(data.error());
    });
    return {seconds, n, result};
}

Sample child_environment_keys(std::size_t n, KeyOf key) {
    zavik::core::services::ChildCommand command("/bin/true");
    for (std::size_t i = 0; i < n; ++i) command.env.emplace_back(key(i), "x");
    std::size_t size = 0;
    const double seconds = best_time([&] { size = zavik::core::services::to_os_command(command).environment.size(); });
    return {seconds, n, fmt::format("{} variables", size)};
}

// ---- linear controls --------------------------------------------------

Sample url_parse(std::size_t n) {
    const std::string text = "https://user@example.com/" + repeat("abcdefghijklmno/", n / 32) + "?q=" + repeat("b", n / 2) + "#f";
    std::string result;
    const double seconds = best_time([&] {
        auto url = zavik::base::Url::parse(text);
        result = url ? fmt::format("{} bytes", url->str().size()) : "error";
    });
    return {seconds, text.size(), result};
}

std::vector<Row> rows() {
    constexpr std::uint16_t kResource = static_cast<std::uint16_t>(zavik::core::BaseDirectory::Resource);
    return {
        {"path normalize a/*n ../*n", "part", 512,
         [](std::size_t n) { return run_path(path::Normalize{repeat("a/", n) + repeat("../", n)}, 2 * n); }},
        {"path join [a]*n [..]*n", "part", 512,
         [](std::size_t n) { return run_path(path::Join{up_and_down_list(n)}, 2 * n); }},
        {"path resolve one path a/*n", "part", 16000,
         [](std::size_t n) { return run_path(path::Resolve{{repeat("a/", n)}}, n); }},
        {"path resolve [a]*n", "part", 4000,
         [](std::size_t n) { return run_path(path::Resolve{std::vector<std::string>(n, "a")}, n); }},
        {"path resolvePath Resource a/*n", "part", 16000,
         [](std::size_t n) { return run_path(path::ResolvePath{repeat("a/", n), kResource}, n); }},
        {"http request decode, n headers", "header", 2000, http_decode},
        {"http request encode, n headers", "header", 2000, http_encode},
        {"http request sent, n headers", "header", 2000, http_send},
        {"http response collected, n headers", "header", 2000, http_response},
        {"http response reply, n headers", "header", 2000, http_reply},
        {"child environment, n page variables", "variable", 4000, child_environment},
        {"glob /g/*a*a*a*a*b vs /g/a*n/x", "byte", 16, glob_stars},
        {"glob /g/**/*-*-*-*.log vs 4 parts of n", "byte", 16, glob_recursive},
        {"http scope *.s3.* vs userinfo (x.s3.)*n", "byte", 1000, http_scope},
        {"regex \\w+@\\w+\\.com vs a*n@.com", "byte", 10000, regex_unanchored},
        {"json call, n keys: parse_json_unique_keys", "key", 4000,
         [](std::size_t n) { return json_unique_keys(call_with_keys(n), n); }},
        {"json call, n keys: parse_json", "key", 4000,
         [](std::size_t n) { return json_plain(call_with_keys(n), n); }},
        {"json call, n keys: decode_invoke_payload", "key", 4000, invoke_payload},
        {"json call, array of n: parse_json_unique_keys", "element", 65536,
         [](std::size_t n) { return json_unique_keys(call_with_array(n), n); }},
        {"json array of n: parse_json", "element", 65536,
         [](std::size_t n) { return json_plain(json_array(n), n); }},
        {"json call, n 80-byte keys: decode_invoke_payload", "key", 2000,
         [](std::size_t n) { return invoke_payload_keys(n, ordinary_key, ""); }},
        {"json call, n colliding keys: decode_invoke_payload", "key", 2000,
         [](std::size_t n) { return invoke_payload_keys(n, colliding_key, ""); }},
        {"json call, n 80-byte keys, stray byte: library reader", "key", 2000,
         [](std::size_t n) { return invoke_payload_keys(n, ordinary_key, "x"); }},
        {"json call, n colliding keys, stray byte: library reader", "key", 2000,
         [](std::size_t n) { return invoke_payload_keys(n, colliding_key, "x"); }},
        {"http request decode, n 80-byte headers", "header", 2000,
         [](std::size_t n) { return http_decode_keys(n, ordinary_key); }},
        {"http request decode, n colliding headers", "header", 2000,
         [](std::size_t n) { return http_decode_keys(n, colliding_key); }},
        {"http request encode, n 80-byte headers", "header", 2000,
         [](std::size_t n) { return http_encode_keys(n, ordinary_key); }},
        {"http request encode, n colliding headers", "header", 2000,
         [](std::size_t n) { return http_encode_keys(n, colliding_key); }},
        {"http response collected, n 80-byte headers", "header", 2000,
         [](std::size_t n) { return http_response_keys(n, ordinary_key); }},
        {"http response collected, n colliding headers", "header", 2000,
         [](std::size_t n) { return http_response_keys(n, colliding_key); }},
        {"child environment, n 80-byte variables", "variable", 2000,
         [](std::size_t n) { return child_environment_keys(n, ordinary_key); }},
        {"child environment, n colliding variables", "variable", 2000,
         [](std::size_t n) { return child_environment_keys(n, colliding_key); }},
        {"control: url parse, n bytes", "byte", 65536, url_parse},
        {"control: path normalize a/*n", "part", 16000,
         [](std::size_t n) { return run_path(path::Normalize{repeat("a/", n)}, n); }},
    };
}

std::vector<Row> all_rows() {
    std::vector<Row> out = rows();
    for (auto& row : scope_rows()) out.push_back(std::move(row));
    return out;
}

// ---- running each size in a child -------------------------------------

struct Outcome {
    enum class Kind { Done, TimedOut, Failed } kind = Kind::Failed;
    Sample sample;
    std::string failure;
};

Outcome measure_in_child(const Measure& measure, std::size_t n, double timeout_seconds) {
    int fds[2];
    if (::pipe(fds) != 0) return {Outcome::Kind::Failed, {}, "pipe failed"};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return {Outcome::Kind::Failed, {}, "fork failed"};
    if (pid == 0) {
        ::close(fds[0]);
        // Freed memory stays with the process, so that repeated calls are
        // timed warm: a page fault for fresh memory costs microseconds on a
        // virtual machine and would swamp the linear rows.
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        Sample s = measure(n);
        const std::string line = fmt::format("{:.9e} {} {}\n", s.seconds, s.units, s.result);
        std::size_t put = 0;
        while (put < line.size()) {
            const ssize_t w = ::write(fds[1], line.data() + put, line.size() - put);
            if (w <= 0) break;
            put += static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::string text;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
    ::waitpid(pid, &status, 0);
    if (timed_out) return {Outcome::Kind::TimedOut, {}, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        return {Outcome::Kind::Failed, {},
                WIFSIGNALED(status) ? fmt::format("crashed (signal {})", WTERMSIG(status)) : "no result"};
    }
    Outcome out{Outcome::Kind::Done, {}, {}};
    char* end = nullptr;
    out.sample.seconds = std::strtod(text.c_str(), &end);
    out.sample.units = std::strtoull(end, &end, 10);
    std::string rest(end);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    out.sample.result = rest;
    return out;
}

std::string duration_text(double seconds) {
    if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
    if (seconds >= 1e-6) return fmt::format("{:.2f} us", seconds * 1e6);
    return fmt::format("{:.1f} ns", seconds * 1e9);
}

void print_row(const Row& row, double timeout) {
    double first_per_unit = 0;
    std::vector<double> per_unit;  // of the sizes measured so far
    double last_seconds = 0;
    bool stopped = false;
    for (std::size_t scale : {1, 4, 16}) {
        const std::size_t n = row.n * scale;
        std::string units;
        std::string total;
        std::string unit_time;
        std::string ratio;
        std::string result;
        // The next size's time if the per-unit time grows as it did last.
        std::optional<double> predicted;
        if (per_unit.size() >= 2) predicted = last_seconds * 4 * std::max(1.0, per_unit.back() / per_unit[per_unit.size() - 2]);
        if (stopped) {
            total = "skipped";
        } else if (predicted && *predicted > 3 * timeout) {
            total = "skipped";
            result = fmt::format("predicted ~{}", duration_text(*predicted));
            stopped = true;
        } else {
            const Outcome outcome = measure_in_child(row.measure, n, timeout);
            if (outcome.kind == Outcome::Kind::TimedOut) {
                total = fmt::format("> {} s", timeout);
                stopped = true;
            } else if (outcome.kind == Outcome::Kind::Failed) {
                total = "failed";
                result = outcome.failure;
                stopped = true;
            } else {
                const Sample& s = outcome.sample;
                const double each = s.seconds / static_cast<double>(std::max<std::size_t>(s.units, 1));
                if (per_unit.empty()) first_per_unit = each;
                per_unit.push_back(each);
                last_seconds = s.seconds;
                units = std::to_string(s.units);
                total = duration_text(s.seconds);
                unit_time = duration_text(each) + "/" + row.unit;
                ratio = fmt::format("{:.2f}", first_per_unit > 0 ? each / first_per_unit : 0.0);
                result = s.result;
            }
        }
        fmt::print("{:<46} {:>8} {:>8} {:>10} {:>18} {:>7}  {}\n", row.name, n, units, total, unit_time, ratio, result);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string filter;
    double timeout = 10;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--filter=")) {
            filter = arg.substr(9);
        } else if (arg.starts_with("--timeout=")) {
            timeout = std::strtod(std::string(arg.substr(10)).c_str(), nullptr);
        } else {
            fmt::print(stderr, "usage: {} [--filter=TEXT] [--timeout=SECONDS]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    fmt::print("{:<46} {:>8} {:>8} {:>10} {:>18} {:>7}  {}\n", "row", "n", "units", "total", "per unit", "ratio", "result");
    for (const auto& row : all_rows()) {
        if (!filter.empty() && row.name.find(filter) == std::string::npos) continue;
        print_row(row, timeout);
    }
    return 0;
}

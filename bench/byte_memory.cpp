// Peak memory of byte contents on their way through the bridge: a readFile
// answer and a binary HTTP answer through the reply handle up to the loop
// message that carries their script to the webview, and a page's writeFile
// call from its text to the disk and its answer. Each row runs in a fresh child
// process (this program again), which reports how far its peak resident size
// (getrusage ru_maxrss) grew over what it held once its input was ready: the
// file on the disk, the server's body, the call text.
//
//   ./build/bench/bench_byte_memory [MiB ...]      (sizes, default 8 32)
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/generated_context.hpp"
#include "config/settings.hpp"
#include "core/bridge/invoke_payload.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/endpoints/module_message.hpp"
#include "core/pages/reply.hpp"
#include "core/services/http_client.hpp"
#include "runtime/loop_message.hpp"

extern char** environ;

namespace {

namespace fs = zavik::core::endpoints::fs;
namespace http = zavik::core::endpoints::http;
namespace services = zavik::core::services;
using zavik::base::Json;

constexpr std::size_t kMiB = std::size_t{1} << 20;

long peak_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_byte_memory: %s\n", what.c_str());
    std::exit(1);
}

// A folder for one row, removed afterwards.
struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zavik-bytes-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
        path = std::filesystem::canonical(pattern);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// What path resolution and the fs scope need, with the folder granted.
struct FsSetting {
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    zavik::core::FsAccessScope scope;
    explicit FsSetting(const std::filesystem::path& folder) {
        settings.bundle.appId = "com.vemra.bench";
        if (!zavik::core::grant_directory(scope, folder, true)) die("grant");
    }
    zavik::core::PathEnv path_env() const { return {settings, package, env}; }
};

// Answers a call as the running program does: through a reply handle and
// the window responder, into the loop message that the loop thread would
// hand to the webview (kept here, as the loop's queue keeps it).
struct Answering {
    std::vector<zavik::runtime::LoopMessage> queued;
    std::shared_ptr<const zavik::core::ReplyResponder> responder =
        zavik::core::make_window_responder([this](zavik::core::ReplyWindowId window, std::string script) {
            using zavik::runtime::LoopMessage;
            using zavik::runtime::PageMessage;
            queued.push_back(
                LoopMessage{LoopMessage::ForPage{window, PageMessage{PageMessage::RunScript{std::move(script)}}}});
        });

    void answer(Json value) {
        zavik::core::reply_with_result(zavik::core::ReplyHandle(responder, 1, 2, 3),
                                       zavik::core::CallReply(std::move(value)));
        if (queued.empty()) die("no answer");
    }
};

std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 256) % 256); }

// readFile of a file of `bytes`, then the script that answers the page.
long read_file_row(std::size_t bytes) {
    Folder folder;
    const auto path = folder.path / "in.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> chunk(kMiB);
        for (std::size_t done = 0; done < bytes; done += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(byte_at(done + i));
            out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
        }
    }
    FsSetting setting(folder.path);
    Answering answering;
    const long before = peak_kib();
    auto answer = fs::fs_cmd_run(fs::ReadFile{path, std::nullopt}, setting.path_env(), setting.scope);
    if (!answer) die("readFile: " + answer.error().render());
    answering.answer(std::move(*answer));
    return peak_kib() - before;
}

// A GET answered with `bytes` of body, read as binary, then its reply script.
long http_binary_row(std::size_t bytes) {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    std::string body(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(byte_at(i));
    httplib::Server server;
    // Served from the one body, in pieces, so that the server holds no copy.
    server.Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     sink.write(body.data() + offset, std::min<std::size_t>(length, 65536));
                                     return true;
                                 });
    });
    server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto client = services::http_client_build({});
    if (!client) die("client");
    auto send = [&](const std::string& url) {
        auto builder = http::new_http_request_builder("GET", url);
        if (!builder) die("builder");
        builder->responseType = http::ResponseType::Binary;
        auto response = http::http_client_send(*client, std::move(*builder));
        if (!response) die("request failed");
        return response;
    };
    (void)send(base + "/small");  // the client's and the server's own set-up
    Answering answering;
    const long before = peak_kib();
    long grown = 0;
    {
        auto response = send(base + "/body");
        auto data = http::http_response_read(std::move(*response));
        if (!data) die("read");
        answering.answer(http::response_data_to_reply(std::move(*data)));
        grown = peak_kib() - before;
    }
    server.stop();
    serving.join();
    return grown;
}

// A page's writeFile call with `bytes` of contents: read, decoded and run,
// as the IPC entry and the dispatcher do it.
long write_file_row(std::size_t bytes) {
    Folder folder;
    FsSetting setting(folder.path);
    const std::string head = R"({"cmd":"zavik","callback":1,"error":2,"__zavikModule":"Fs","message":{"cmd":"writeFile","path":)" +
                             Json((folder.path / "out.bin").native()).dump() + R"(,"contents":[)";
    const std::string tail = "]}}";
    std::string text;
    text.reserve(head.size() + bytes * 4 + tail.size());
    text += head;
    char number[8];
    for (std::size_t i = 0; i < bytes; ++i) {
        const int n = std::snprintf(number, sizeof number, i ? ",%u" : "%u", static_cast<unsigned>(byte_at(i)));
        text.append(number, static_cast<std::size_t>(n));
    }
    text += tail;
    Answering answering;
    const long before = peak_kib();
    {
        auto payload = zavik::core::decode_invoke_payload(text);
        if (!payload) die("payload: " + payload.error().message);
        auto module = zavik::core::endpoints::decode_page_module_call("Fs", payload->arguments);
        if (!module) die("decode: " + module.error().message);
        auto& cmd = std::get<fs::Cmd>(*module);
        auto done = fs::fs_cmd_run(std::move(cmd), setting.path_env(), setting.scope);
        if (!done) die("writeFile: " + done.error().render());
        answering.answer(std::move(*done));
    }
    const long grown = peak_kib() - before;
    if (std::filesystem::file_size(folder.path / "out.bin") != bytes) die("writeFile wrote a different size");
    return grown;
}

struct Row {
    const char* name;
    const char* what;
    long (*run)(std::size_t bytes);
};

constexpr Row kRows[] = {
    {"read-file", "fs readFile, answered", &read_file_row},
    {"http-binary", "http binary answer, answered", &http_binary_row},
    {"write-file", "writeFile call: read, decode, run", &write_file_row},
};

// Runs one row in a fresh process of this program; its growth in KiB.
long in_child(const char* row, std::size_t mib) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string size = std::to_string(mib);
    char* argv[] = {const_cast<char*>("bench_byte_memory"), const_cast<char*>("--row"), const_cast<char*>(row),
                    const_cast<char*>(size.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) die(std::string("row ") + row + " failed");
    return std::stol(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--row") {
        const std::size_t bytes = std::stoul(argv[3]) * kMiB;
        for (const Row& row : kRows) {
            if (row.name == std::string_view(argv[2])) {
                std::printf("%ld\n", row.run(bytes));
                return 0;
            }
        }
        die("no such row");
    }
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {8, 32};
    std::printf("%-36s %8s %12s %8s\n", "step (fresh process per row)", "bytes", "peak growth", "x bytes");
    for (const Row& row : kRows) {
        for (std::size_t mib : sizes) {
            const long kib = in_child(row.name, mib);
            std::printf("%-36s %5zu MiB %8.1f MiB %8.1f\n", row.what, mib, kib / 1024.0, kib / 1024.0 / mib);
            std::fflush(stdout);
        }
    }
    return 0;
}

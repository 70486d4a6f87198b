// What many calls, children and requests at once make the client hold,
// beside what its memory budget counted. One row a run:
//   read N MiB     N `readFile` at once of one file of MiB mebibytes;
//   run N MiB      N `executeAndReturn` at once, each of a child writing MiB
//                  mebibytes of letters;
//   decode MiB     one `executeAndReturn` of a child writing MiB mebibytes of
//                  0xE9, read as windows-1252 (each byte two in UTF-8);
//   json MiB       one HTTP answer of MiB mebibytes of JSON `[0,0,...]` from
//                  a loopback server, read as JSON (the default type);
//   stall N MiB    N requests to a loopback server that announces MiB
//                  mebibytes, sends 1 KiB and waits; 8 quick `readFile`s
//                  of 1 MiB meanwhile show whether other calls still go;
//   form N         N form requests (a file field by path) while the budget
//                  is full; the descriptors and queue they hold, then the
//                  budget is freed and each gets its answer;
//   flood N [S]    N children writing lines of control bytes without end
//                  into a page that has stopped running scripts, S seconds
//                  (5 by default);
//   emit MiB N     one emit of a MiB-mebibyte text to N windows whose pages
//                  hold the scripts (they never run them).
// Answers reach a page that holds each 0.2 s before running it. Every row
// prints the client's resident growth (the peak resident size, VmHWM, after
// it was reset through /proc/self/clear_refs when the calls start) beside
// the budget's peak, the calls refused, and the target: growth at most 1.25
// times the budget's capacity plus 48 MiB. With no row, every row runs once
// with small sizes, each in a process of its own.
//
//   ./build/bench/bench_budget_memory read 1000 16        (budget 1 GiB)
//   ./build/bench/bench_budget_memory read 16 64
//   ./build/bench/bench_budget_memory run 8 200           (budget 128 MiB)
//   ./build/bench/bench_budget_memory decode 16           (budget 128 MiB)
//   ./build/bench/bench_budget_memory json 8
//   ./build/bench/bench_budget_memory stall 16 64
//   ./build/bench/bench_budget_memory form 300
//   ./build/bench/bench_budget_memory flood 200           (budget 128 MiB)
//   ./build/bench/bench_budget_memory emit 40 8
// BUDGET_MIB=256 sets the budget's capacity, as a deployment's setting does
// (the row's own default otherwise).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_budget.hpp"
#include "config/allowed_commands.hpp"
#include "config/settings.hpp"
#include "core/endpoints/event.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/http.hpp"
#include "core/endpoints/shell.hpp"
#include "core/events/event.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/reply.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/shell_scope.hpp"
#include "runtime/page_listener_table.hpp"

extern char** environ;

namespace {

namespace shell = zavik::core::endpoints::shell;
namespace fs = zavik::core::endpoints::fs;
namespace http = zavik::core::endpoints::http;
namespace event = zavik::core::endpoints::event;
using zavik::base::Json;
using zavik::platform::toolkit::EvaluationDone;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What the client may hold beside the budget's bytes: code, heaps, stacks.
constexpr std::uint64_t kFixedMiB = 48;
// No row waits longer than this for its answers.
constexpr auto kRowDeadline = 180s;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

// The peak resident size from now on: VmHWM is set back to the present
// VmRSS, so that what the row's set-up held does not count.
class ResidentPeak {
public:
    ResidentPeak() {
        std::ofstream("/proc/self/clear_refs") << "5";
        base_kib_ = status_kib("VmRSS");
        zavik::base::client_budget().reset_peak();
    }
    long growth_mib() const { return (status_kib("VmHWM") - base_kib_) / 1024; }

private:
    long base_kib_ = 0;
};

void report(const std::string& row, const ResidentPeak& peak, int refused, const std::string& more = {}) {
    auto& budget = zavik::base::client_budget();
    const std::uint64_t capacity = budget.capacity() / kMiB;
    const long growth = peak.growth_mib();
    const auto target = static_cast<long>(capacity + capacity / 4 + kFixedMiB);
    std::printf("%-26s resident +%5ld MiB  budget peak %5llu MiB of %5llu  refused %4d  target <= %5ld MiB: %s%s%s\n",
                row.c_str(), growth, static_cast<unsigned long long>(budget.peak() / kMiB),
                static_cast<unsigned long long>(capacity), refused, target, growth <= target ? "pass" : "FAIL",
                more.empty() ? "" : "  ", more.c_str());
    std::fflush(stdout);
}

// The budget as the program sets it up from its limits, at the row's
// capacity unless BUDGET_MIB says otherwise.
void set_up_budget(std::uint64_t row_mib) {
    const zavik::config::LimitsSettings limits;
    std::uint64_t capacity = row_mib * kMiB;
    if (const char* text = std::getenv("BUDGET_MIB")) capacity = std::strtoull(text, nullptr, 10) * kMiB;
    auto& budget = zavik::base::client_budget();
    budget.set_capacity(capacity);
    budget.set_floor(limits.budgetFloorBytes);
    budget.set_small_bytes(limits.smallAnswerBytes);
    budget.set_wait_limit(std::chrono::milliseconds(limits.budgetWaitMillis));
    zavik::core::set_page_share_bytes(limits.pageShareBytes);
    (void)zavik::core::set_page_guarantee_bytes(limits.pageGuaranteeBytes, limits.maxWindows,
                                                limits.clientGuaranteeBytes);
}

bool is_refusal(const std::string& script) {
    return script.size() < 4096 && script.find("has no room for") != std::string::npos;
}

zavik::core::ShellAccessScope sh_scope() {
    auto commands = zavik::config::decode_allowed_commands(Json::parse(R"({"sh": {"cmd": "/bin/sh", "args": true}})"));
    return zavik::core::build_shell_access_scope(zavik::config::AppSettings{}, zavik::config::AppPackageInfo{},
                                                 zavik::config::LaunchEnv{}, std::move(*commands), std::nullopt);
}

// A page that has stopped running scripts: it keeps every one.
struct StoppedPage {
    std::mutex mutex;
    std::vector<std::pair<std::string, EvaluationDone>> kept;
    shell::ScriptDelivery deliver() {
        return [this](std::string script, EvaluationDone done) {
            std::lock_guard lock(mutex);
            kept.emplace_back(std::move(script), std::move(done));
            return true;
        };
    }
};

// The answers as the client sends them to the page, which holds each 0.2 s.
// Counts the answers, the refusals for room and the other errors.
class SlowPage {
public:
    ~SlowPage() {
        for (auto& t : holders_) t.join();
    }
    void answer(std::expected<Json, zavik::core::ChainedError> result) {
        if (!result) return answer(std::expected<zavik::core::HeldValue, zavik::core::ChainedError>(
                         std::unexpect, std::move(result.error())));
        answer(std::expected<zavik::core::HeldValue, zavik::core::ChainedError>(
            zavik::core::HeldValue{std::move(*result), {}}));
    }
    // As the client answers: the room the value's bytes hold goes on into
    // its script.
    void answer(std::expected<zavik::core::HeldValue, zavik::core::ChainedError> result) {
        if (!result) note_error(result.error().render());
        const bool failed = !result;
        zavik::base::Reservation carried;
        zavik::core::CallReply reply;
        if (result) {
            carried = std::move(result->held);
            reply = zavik::core::CallReply(std::move(result->value));
        } else {
            reply = zavik::core::CallReply(std::unexpect, Json(result.error().render()));
        }
        zavik::core::respond_in_window_held(
            [this, failed](zavik::core::ReplyWindowId, std::string script, zavik::base::Reservation held) {
                take(std::move(script), failed, std::move(held));
            },
            1, std::move(reply), 2, 3, zavik::core::kMaxScriptBytes, nullptr, std::move(carried));
    }
    // Waits until `n` answers came, or the row's deadline.
    int wait_for(int n, Clock::duration limit = kRowDeadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return answered_ >= n; });
        return answered_;
    }
    int answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    int refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    int failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    std::string first_error() {
        std::lock_guard lock(mutex_);
        return first_error_;
    }

private:
    void note_error(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (first_error_.empty()) first_error_ = text.substr(0, 160);
    }
    void take(std::string script, bool failed, zavik::base::Reservation held) {
        std::lock_guard lock(mutex_);
        ++answered_;
        if (is_refusal(script)) {
            ++refused_;
        } else if (failed) {
            ++failed_;
        }
        cv_.notify_all();
        holders_.emplace_back([script = std::move(script), held = std::move(held)]() mutable {
            std::this_thread::sleep_for(200ms);
            script = {};
            held.release();
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> holders_;
    int answered_ = 0;
    int refused_ = 0;
    int failed_ = 0;
    std::string first_error_;
};

std::string answers_note(SlowPage& page, int calls) {
    std::string note;
    if (page.answered() < calls) note += "unanswered " + std::to_string(calls - page.answered()) + "; ";
    if (page.failed() > 0) note += "other errors " + std::to_string(page.failed()) + " (" + page.first_error() + ")";
    if (note.ends_with("; ")) note.resize(note.size() - 2);
    return note;
}

// A folder of the row's files, removed at the end.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("bench-budget-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path file(const std::string& name, std::uint64_t mib) const {
        const auto at = path / name;
        std::ofstream out(at, std::ios::binary);
        const std::string chunk(kMiB, 'a');
        for (std::uint64_t i = 0; i < mib; ++i) out << chunk;
        return std::filesystem::canonical(at);
    }
};

// The fs module as a page with the folder in its scope calls it.
struct FsPage {
    zavik::config::AppSettings settings;
    zavik::config::AppPackageInfo package;
    zavik::config::LaunchEnv env;
    zavik::core::FsAccessScope scope;
    explicit FsPage(const TempDir& dir) {
        (void)zavik::core::grant_directory(scope, std::filesystem::canonical(dir.path), true);
    }
    std::expected<zavik::core::HeldValue, zavik::core::ChainedError> read(const std::filesystem::path& file) {
        return fs::fs_cmd_run_held(fs::ReadFile{file, std::nullopt}, zavik::core::PathEnv{settings, package, env},
                                   scope);
    }
};

// --- rows -------------------------------------------------------------------

void reads(int calls, std::uint64_t mib) {
    TempDir dir;
    const auto file = dir.file("big.bin", mib);
    FsPage fs_page(dir);
    ResidentPeak peak;
    std::string note;
    int refused = 0;
    {
        SlowPage page;
        std::vector<std::thread> callers;
        for (int i = 0; i < calls; ++i) callers.emplace_back([&] { page.answer(fs_page.read(file)); });
        for (auto& t : callers) t.join();
        page.wait_for(calls);
        refused = page.refused();
        note = answers_note(page, calls);
    }
    report("read " + std::to_string(calls) + " x " + std::to_string(mib) + " MiB", peak, refused, note);
}

// `executeAndReturn` of `script` by `calls` callers at once.
void runs(const std::string& row, int calls, const std::string& script, std::optional<std::string> encoding) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    StoppedPage unused;
    shell::ShellContext context{scope, settings, unused.deliver()};
    ResidentPeak peak;
    std::string note;
    int refused = 0;
    {
        SlowPage page;
        shell::CommandOptions options;
        options.encoding = std::move(encoding);
        for (int i = 0; i < calls; ++i) {
            shell::execute_and_return_held(
                shell::ExecuteAndReturn{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", script}}, options},
                context, [&page](std::expected<zavik::core::HeldValue, zavik::core::ChainedError> result) {
                    page.answer(std::move(result));
                });
        }
        page.wait_for(calls);
        refused = page.refused();
        note = answers_note(page, calls);
    }
    report(row, peak, refused, note);
}

std::string bytes_of(std::uint64_t mib, const char* octal) {
    return "head -c " + std::to_string(mib * kMiB) + " /dev/zero | tr '\\0' '" + octal + "'";
}

// A cpp-httplib server on 127.0.0.1, on a port of its own, with threads
// enough for every request of the row at once.
class Loopback {
public:
    explicit Loopback(int threads) {
        server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    }
    ~Loopback() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return server_; }
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; port_ > 0 && !server_.is_running() && i < 10000; ++i) std::this_thread::sleep_for(1ms);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

struct HttpPage {
    zavik::core::AccessScopes scopes{zavik::core::IpcScope({}), zavik::core::FsAccessScope(),
                                     zavik::core::FsAccessScope(), zavik::core::HttpAccessScope()};
    std::uint32_t client = 0;
    explicit HttpPage(const Loopback& server) {
        scopes.http = zavik::core::http_scope_from_allowlist({*zavik::base::Url::parse(server.url("/*"))});
        auto created = http::http_cmd_run(http::CreateClient{}, scopes);
        if (created) client = created->value.get<std::uint32_t>();
    }
    http::Cmd request(const Loopback& server, const std::string& path, const std::string& method = "GET") const {
        http::HttpRequest request;
        request.client = client;
        request.options.method = method;
        request.options.url = *zavik::base::Url::parse(server.url(path));
        return request;
    }
};

void json_answer(std::uint64_t mib) {
    std::string body = "[";
    while (body.size() + 2 < mib * kMiB) body += "0,";
    body += "0]";
    Loopback server(4);
    server.server().Get("/json", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    server.start();
    HttpPage http_page(server);
    ResidentPeak peak;
    std::string note;
    int refused = 0;
    {
        SlowPage page;
        auto cmd = http_page.request(server, "/json");
        std::get<http::HttpRequest>(cmd).options.responseType = http::ResponseType::Json;
        http::http_cmd_start(std::move(cmd), http_page.scopes, {},
                             [&page](std::expected<zavik::core::HeldValue, zavik::core::ChainedError> r) {
                page.answer(std::move(r));
            });
        page.wait_for(1);
        refused = page.refused();
        note = answers_note(page, 1);
    }
    report("json " + std::to_string(mib) + " MiB", peak, refused, note);
}

void stall(int requests, std::uint64_t mib) {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> stalled{0};
    Loopback server(requests + 8);
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            static_cast<std::size_t>(mib * kMiB), "application/octet-stream",
            [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0) {
                    const std::string first(1024, 's');
                    sink.write(first.data(), first.size());
                    ++stalled;
                }
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return released; });
                return false;  // the connection ends short of its length
            });
    });
    server.start();
    HttpPage http_page(server);
    TempDir dir;
    const auto quick_file = dir.file("quick.bin", 1);
    FsPage fs_page(dir);
    ResidentPeak peak;
    std::string note;
    int refused = 0;
    {
        SlowPage page;
        for (int i = 0; i < requests; ++i) {
            http::http_cmd_start(http_page.request(server, "/stall"), http_page.scopes, {},
                                 [&page](std::expected<zavik::core::HeldValue, zavik::core::ChainedError> r) {
                page.answer(std::move(r));
            });
        }
        for (int i = 0; i < 500 && stalled.load() < requests; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        const auto reserved_mib = zavik::base::client_budget().reserved() / kMiB;
        // Other calls while the transfers stall: they should still go.
        SlowPage quick;
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) callers.emplace_back([&] { quick.answer(fs_page.read(quick_file)); });
        const int quick_answered = quick.wait_for(8, 3s);
        const int quick_refused = quick.refused();
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        for (auto& t : callers) t.join();
        page.wait_for(requests);
        refused = page.refused();
        // Every request ends short once the server lets go; only refusals count.
        note = "stalled " + std::to_string(stalled.load()) + ", reserved while stalled " + std::to_string(reserved_mib) +
               " MiB; quick reads answered " + std::to_string(quick_answered) + " of 8 in 3 s, refused " +
               std::to_string(quick_refused);
        if (page.answered() < requests) note += "; unanswered " + std::to_string(requests - page.answered());
    }
    report("stall " + std::to_string(requests) + " x " + std::to_string(mib) + " MiB", peak, refused, note);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void forms(int requests) {
    Loopback server(8);
    server.server().Post("/form", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.start();
    HttpPage http_page(server);
    TempDir dir;
    const auto field_file = dir.file("field.bin", 1);
    (void)zavik::core::grant_directory(http_page.scopes.fs, std::filesystem::canonical(dir.path), true);
    auto& budget = zavik::base::client_budget();
    const std::size_t fds_before = open_descriptors();
    ResidentPeak peak;
    std::string note;
    int refused = 0;
    {
        SlowPage page;
        // All the room there is is held, as by other pages' answers.
        std::optional<zavik::base::Reservation> full;
        for (std::uint64_t keep : {std::uint64_t{0}, budget.floor()}) {
            const std::uint64_t used = budget.reserved() + keep;
            if (!full && budget.capacity() > used) full = budget.try_reserve(budget.capacity() - used);
        }
        for (int i = 0; i < requests; ++i) {
            auto cmd = http_page.request(server, "/form", "POST");
            http::FormBody form;
            form.emplace_back("file", http::FormPart{http::FileField{http::FilePart{field_file}, std::nullopt, std::nullopt}});
            std::get<http::HttpRequest>(cmd).options.body = http::Body{std::move(form)};
            std::get<http::HttpRequest>(cmd).options.responseType = http::ResponseType::Text;
            http::http_cmd_start(std::move(cmd), http_page.scopes, {},
                                 [&page](std::expected<zavik::core::HeldValue, zavik::core::ChainedError> r) {
                page.answer(std::move(r));
            });
        }
        std::this_thread::sleep_for(1s);
        const std::size_t fds_full = open_descriptors();
        const std::size_t queued = budget.queued();
        const int answered_full = page.answered();
        const int refused_full = page.refused();
        if (full) full->release();
        page.wait_for(requests);
        refused = page.refused();
        note = "while full: " + std::to_string(fds_full > fds_before ? fds_full - fds_before : 0) +
               " descriptors more, " + std::to_string(queued) + " queued, " + std::to_string(answered_full) +
               " answered (" + std::to_string(refused_full) + " refused)";
        if (auto more = answers_note(page, requests); !more.empty()) note += "; " + more;
    }
    report("form " + std::to_string(requests), peak, refused, note);
}

void flood(int children, int seconds) {
    auto scope = sh_scope();
    zavik::config::AppSettings settings;
    StoppedPage page;
    shell::ShellContext context{scope, settings, page.deliver()};
    ResidentPeak peak;
    std::vector<std::uint32_t> pids;
    int refused = 0;
    for (int i = 0; i < children; ++i) {
        auto pid = shell::shell_cmd_run(
            shell::Execute{"sh", shell::ExecuteArgs{std::vector<std::string>{"-c", "exec tr '\\0' '\\1' </dev/zero"}}, 1, {}},
            context);
        if (pid) {
            pids.push_back(pid->get<std::uint32_t>());
        } else if (pid.error().render().find("has no room for") != std::string::npos) {
            ++refused;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::size_t kept = 0;
    {
        std::lock_guard lock(page.mutex);
        for (const auto& [script, done] : page.kept) kept += script.size();
    }
    report("flood " + std::to_string(children), peak, refused,
           std::to_string(pids.size()) + " children ran; the page holds " + std::to_string(page.kept.size()) +
               " scripts, " + std::to_string(kept / kMiB) + " MiB");
    for (auto pid : pids) (void)shell::shell_cmd_run(shell::KillChild{pid}, context);
    std::fflush(stdout);
    std::_Exit(0);  // the stopped page never lets its children's forwarders end
}

void emit(std::uint64_t mib, int windows) {
    struct HeldPage {
        std::mutex mutex;
        std::vector<std::pair<std::string, EvaluationDone>> kept;
    };
    auto pages = std::vector<HeldPage>(static_cast<std::size_t>(windows));
    std::vector<zavik::core::PageWindow> table;
    for (int i = 0; i < windows; ++i) {
        auto* held = &pages[static_cast<std::size_t>(i)];
        zavik::core::PageWindow window{"w" + std::to_string(i), std::make_shared<zavik::runtime::PageListenerTable>(),
                                       [](std::string) -> std::expected<void, zavik::runtime::RuntimeError> { return {}; }};
        window.deliver_tracked = [held](std::string script,
                                        EvaluationDone done) -> std::expected<void, zavik::runtime::RuntimeError> {
            std::lock_guard lock(held->mutex);
            held->kept.emplace_back(std::move(script), std::move(done));
            return {};
        };
        table.push_back(std::move(window));
    }
    const event::EventContext context{zavik::core::new_event_listeners(), table[0], [&table] { return table; }};
    Json payload(std::string(mib * kMiB, 'e'));
    ResidentPeak peak;
    auto sent = event::event_cmd_run(event::Emit{"big", std::nullopt, std::move(payload)}, context);
    payload = Json();
    std::size_t scripts = 0;
    std::size_t bytes = 0;
    for (auto& page : pages) {
        scripts += page.kept.size();
        for (const auto& [script, done] : page.kept) bytes += script.size();
    }
    const auto reserved = zavik::base::client_budget().reserved() / kMiB;
    const bool refused = !sent && sent.error().render().find("has no room for") != std::string::npos;
    std::string note = std::to_string(scripts) + " of " + std::to_string(windows) + " pages hold " +
                       std::to_string(bytes / kMiB) + " MiB of scripts, the budget " + std::to_string(reserved) + " MiB";
    if (!sent && !refused) note += "; error: " + sent.error().render().substr(0, 160);
    report("emit " + std::to_string(mib) + " MiB to " + std::to_string(windows), peak, refused ? 1 : 0, note);
    for (auto& page : pages) {
        for (auto& [script, done] : page.kept) done.finish();
    }
}

// Every row once, small, each in a process of its own (the peak and the
// budget are the process's).
int all_rows(const char* self) {
    const std::vector<std::vector<std::string>> rows = {
        {"read", "100", "4"}, {"read", "4", "16"},  {"run", "4", "16"},    {"decode", "4"},  {"json", "2"},
        {"stall", "4", "4"},  {"form", "30"},       {"flood", "10", "1"}, {"emit", "4", "8"},
    };
    int failed = 0;
    for (const auto& row : rows) {
        std::vector<char*> argv{const_cast<char*>(self)};
        for (const auto& arg : row) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "%s: could not start a row\n", self);
            return 1;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed == 0 ? 0 : 1;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [read N MiB | run N MiB | decode MiB | json MiB | stall N MiB | form N | flood N [S] | "
                 "emit MiB N]\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return all_rows(argv[0]);
    const std::string row = argv[1];
    const long a = argc > 2 ? std::atol(argv[2]) : 0;
    const long b = argc > 3 ? std::atol(argv[3]) : 0;
    if (row == "read" && a > 0 && b > 0) {
        set_up_budget(1024);
        reads(static_cast<int>(a), static_cast<std::uint64_t>(b));
    } else if (row == "run" && a > 0 && b > 0) {
        set_up_budget(128);
        runs("run " + std::to_string(a) + " x " + std::to_string(b) + " MiB", static_cast<int>(a),
             bytes_of(static_cast<std::uint64_t>(b), "a"), std::nullopt);
    } else if (row == "decode" && a > 0) {
        set_up_budget(128);
        runs("decode " + std::to_string(a) + " MiB of 0xE9", 1, bytes_of(static_cast<std::uint64_t>(a), "\\351"),
             "windows-1252");
    } else if (row == "json" && a > 0) {
        set_up_budget(1024);
        json_answer(static_cast<std::uint64_t>(a));
    } else if (row == "stall" && a > 0 && b > 0) {
        set_up_budget(1024);
        stall(static_cast<int>(a), static_cast<std::uint64_t>(b));
    } else if (row == "form" && a > 0) {
        set_up_budget(1024);
        forms(static_cast<int>(a));
    } else if (row == "flood" && a > 0) {
        set_up_budget(128);
        flood(static_cast<int>(a), b > 0 ? static_cast<int>(b) : 5);
    } else if (row == "emit" && a > 0 && b > 0) {
        set_up_budget(1024);
        emit(static_cast<std::uint64_t>(a), static_cast<int>(b));
    } else {
        return usage(argv[0]);
    }
    return 0;
}

// Allocation failures on a call's way, from the message the page posts to
// the script that answers it: every call gets its one answer and the
// process goes on. operator new is replaced in this program only (see
// alloc_failure.hpp), so the other test programs keep the sanitizers' own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/generated_context.hpp"
#include "platform/os/open_action.hpp"
#include "core/scope/shell_scope.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/endpoints/fs.hpp"
#include "core/pages/reply.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/ipc_scope.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using Json = base::Json;
namespace stdfs = std::filesystem;

// The scripts that the default responder hands to the page.
struct Scripts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;

    std::shared_ptr<const core::ReplyResponder> responder() {
        return core::make_window_responder([this](core::ReplyWindowId, std::string script) {
            std::lock_guard lock(mutex);
            list.push_back(std::move(script));
            changed.notify_all();
        });
    }
    std::string wait(std::size_t n) {
        std::unique_lock lock(mutex);
        bool arrived = changed.wait_for(lock, std::chrono::seconds(120), [&] { return list.size() >= n; });
        EXPECT_TRUE(arrived);
        return arrived ? list[n - 1] : "<no answer>";
    }
};

// A core over a headless runtime with one window on the app URL, the given
// folder granted to the fs scope.
struct Core {
    runtime::testing::Harness harness;
    Scripts scripts;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> window;

    explicit Core(const std::string& granted, std::shared_ptr<const core::ReplyResponder> responder = nullptr) {
        config::GeneratedContext context = config::generated_context();
        auto builder = core::new_application_builder();
        builder.responder = responder ? std::move(responder) : scripts.responder();
        builder.state->manage(core::ipc_scope_from_settings(context.settings));
        builder.state->manage(config::LaunchEnv{});
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(harness.runtime, manager));
        core::FsAccessScope fs;
        EXPECT_TRUE(core::grant_directory(fs, granted, true));
        auto shipped = config::generated_context();
        manager->state()->manage(core::AccessScopes{
            core::IpcScope({}), std::move(fs), core::FsAccessScope(), core::HttpAccessScope(),
            core::build_shell_access_scope(shipped.settings, shipped.packageInfo, config::LaunchEnv{},
                                           shipped.allowedCommands, shipped.shellOpenPattern,
                                           std::make_shared<platform::os::FakeOpenAction>())});
        auto request = runtime::testing::test_request("main");
        request.url = std::string(core::app_url(*manager->settings()).str());
        request.ipc_handler = core::make_ipc_handler(*app);
        window = *runtime::create_window_on_loop_thread(harness.runtime, std::move(request));
        manager->insert_window(core::WindowHandle(*window, *app));
    }

    std::string message(Json fs_message) {
        return Json{{"cmd", "x"},
                    {"callback", 1},
                    {"error", 2},
                    {"__zavikModule", "Fs"},
                    {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()},
                    {"message", std::move(fs_message)}}
            .dump();
    }
    // As the webview hands the page's text to the core.
    void post(std::string text) { harness.loop->webview(harness.native(window->dispatcher.window_id()))->simulate_ipc(std::move(text)); }
    std::vector<std::string> console() {
        return harness.loop->webview(harness.native(window->dispatcher.window_id()))->scripts_run();
    }
};

struct TempDir {
    std::string path = [] {
        std::string top = (stdfs::temp_directory_path() / "zavik-oom-XXXXXX").native();
        EXPECT_NE(::mkdtemp(top.data()), nullptr);
        return top;
    }();
    ~TempDir() { stdfs::remove_all(path); }
};

void write_sparse(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

}  // namespace

// Memory that runs out while the answer's script is written still answers
// the error function once, with the fixed text.
TEST(AllocationFailure, AnAnswerThatCannotBeWrittenAnswersWithTheFixedText) {
    using namespace zavik::core;
    const Json bytes = base::byte_array(std::vector<std::uint8_t>(1 << 20, 200));
    auto scripts = std::make_shared<std::vector<std::string>>();
    scripts->reserve(4);
    auto responder = make_window_responder([scripts](ReplyWindowId, std::string script) { scripts->push_back(std::move(script)); });
    CallReply reply(bytes);
    const std::size_t before = alloc_failure::refused();
    {
        alloc_failure::FailAllocationsFrom guard(1 << 20);  // the 4 MiB script cannot be had
        reply_with_result(ReplyHandle(responder, 1, 2, 3), std::move(reply));
    }
    EXPECT_GT(alloc_failure::refused(), before);
    ASSERT_EQ(scripts->size(), 1u);
    EXPECT_EQ((*scripts)[0], callback_script_text(3, kAnswerOutOfMemoryText).value());
}

// 8 MiB, within what an answer holds, but the memory gives no 8 MiB: the
// read says so with the file's size.
TEST(AllocationFailure, AFileTheMemoryCannotHoldSaysSoWithItsSize) {
    using namespace zavik::core::endpoints::fs;
    fstest::Home home;
    fstest::App app;
    core::FsAccessScope scope;
    const std::string data = home.dir.str("data");
    stdfs::create_directories(data);
    ASSERT_TRUE(core::grant_directory(scope, data, true));
    const std::string big = data + "/big.bin";
    write_sparse(big, off_t{8} << 20);
    std::string read_file;
    std::string read_text;
    {
        alloc_failure::FailAllocationsFrom guard(4 << 20);
        auto bytes = fs_cmd_run(ReadFile{big, std::nullopt}, app.path_env(), scope);
        auto text = fs_cmd_run(ReadTextFile{big, std::nullopt}, app.path_env(), scope);
        read_file = bytes ? std::string("answered") : bytes.error().render();
        read_text = text ? std::string("answered") : text.error().render();
    }
    EXPECT_EQ(read_file, "path: " + big + ": the file is too large to hold in memory: 8388608 bytes");
    EXPECT_EQ(read_text, "path: " + big + ": the file is too large to hold in memory: 8388608 bytes");
}

// A readFile whose answer cannot be built for want of memory is answered on
// the whole call path: the page's error function gets the fixed text, not
// silence until its own time runs out.
TEST(AllocationFailure, AnAnswerThatCannotBeBuiltStillAnswersTheCall) {
    TempDir top;
    const std::string file = top.path + "/big.bin";
    {
        std::string contents(2 << 20, '\xC8');  // 200: three digits and a comma each, 8 MiB of script
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), out);
        std::fclose(out);
    }
    Core core(top.path);
    const std::string expected = core::callback_script_text(2, core::kAnswerOutOfMemoryText).value();
    std::string answer;
    {
        const std::string text = core.message({{"cmd", "readFile"}, {"path", file}});
        alloc_failure::FailAllocationsFrom guard(4 << 20);
        core.post(text);
        answer = core.scripts.wait(1);
    }
    EXPECT_EQ(answer, expected);
    // The same call with the memory back is answered with the bytes.
    core.post(core.message({{"cmd", "readFile"}, {"path", file}}));
    const std::string whole = core.scripts.wait(2);
    EXPECT_TRUE(whole.starts_with("\n    if (window[\"_1\"])")) << whole.substr(0, 40);
    EXPECT_GT(whole.size(), std::size_t{8} << 20);
}

// A call that the memory cannot hold while the loop reads it: its error
// function hears of it (by the ids read from its text) and the process goes
// on to the next call. An 8 MiB writeFile, with
// every allocation from 64 MiB down to 64 KiB on failing in turn, so that
// the failure meets each step of the way (the message, the tree, the
// command, its answer).
TEST(AllocationFailure, ACallThatCannotBeReadOrDecodedIsReportedAndTheLoopGoesOn) {
    TempDir top;
    const std::string file = top.path + "/out.bin";
    Core core(top.path);
    const std::string text = core.message(
        {{"cmd", "writeFile"}, {"path", file}, {"contents", Json::array()}, {"options", nullptr}});
    std::string big = text;
    {
        // 8 MiB of contents: "200," two million times.
        Json message = Json::parse(text);
        message["message"]["contents"] = Json(std::vector<int>(2 << 20, 200));
        big = message.dump();
    }
    for (std::size_t from = std::size_t{64} << 20; from >= (std::size_t{1} << 16); from /= 2) {
        std::size_t answers = 0;
        {
            std::lock_guard lock(core.scripts.mutex);
            answers = core.scripts.list.size();
        }
        const std::size_t console = core.console().size();
        {
            std::string posted = big;
            alloc_failure::FailAllocationsFrom guard(from);
            core.post(std::move(posted));
            // Answered by its command's way, or, when it could not even be
            // read, by its notice through the same error function; never
            // both, never neither.
            const std::size_t told = core.console().size() - console;
            if (told == 0) {
                const std::string answer = core.scripts.wait(answers + 1);
                EXPECT_THAT(answer, ::testing::AnyOf(::testing::HasSubstr(std::string(core::kAnswerOutOfMemoryText)),
                                                     ::testing::HasSubstr("window[\"_1\"](null)")))
                    << from;
                ++answers;
            } else {
                EXPECT_EQ(told, 1u) << from;
                EXPECT_EQ(core.console().back(),
                          core::callback_script_text(2, "out of memory while reading the call").value())
                    << from;
            }
        }
        // The next call goes through.
        core.post(core.message({{"cmd", "exists"}, {"path", top.path}}));
        EXPECT_EQ(core.scripts.wait(answers + 1), core::callback_script(1, true).value()) << from;
    }
    EXPECT_GT(alloc_failure::refused(), 0u);
}

// Memory that runs out after the call's ids are known (here, turning its
// 2 MiB of bytes into the plain JSON that the application's handler reads)
// answers that call's error function with the fixed text.
TEST(AllocationFailure, ACallThatFailsOnItsWayIsAnsweredWithTheFixedText) {
    TempDir top;
    Core core(top.path);
    Json message = {{"cmd", "hello"}, {"callback", 1}, {"error", 2},
                    {"__ZAVIK_INVOKE_KEY__", core.manager->invoke_key()},
                    {"bytes", std::vector<int>(2 << 20, 200)}};
    std::string text = message.dump();
    {
        alloc_failure::FailAllocationsFrom guard(8 << 20);
        core.post(std::move(text));
        EXPECT_EQ(core.scripts.wait(1), core::callback_script_text(2, core::kAnswerOutOfMemoryText).value());
    }
    EXPECT_TRUE(core.console().empty());
}

namespace {

// Answers whose scripts the page "runs" at once: each script goes before
// its room does, as a webview lets go of a script it has run.
struct HeldScripts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> heads;  // the first bytes of each script

    std::shared_ptr<const core::ReplyResponder> responder() {
        return core::make_window_responder(
            core::HeldScriptSink([this](core::ReplyWindowId, std::string script, base::Reservation held) {
                std::string head = script.substr(0, 400);
                script = std::string();
                held.release();
                std::lock_guard lock(mutex);
                heads.push_back(std::move(head));
                changed.notify_all();
            }));
    }
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return heads.size() >= n; }));
        return heads;
    }
};

}  // namespace

// What a file's answer holds on its way from the read to the page is
// reserved all the way: 16 readFiles at once against a budget that holds
// about two of them never hold more than the budget counts (the file's
// bytes while their script is written beside them, then the script), and
// the ones that find no room are refused with the budget's text.
TEST(BudgetCounting, ReadFilesHoldNoMoreThanTheBudgetCounts) {
    TempDir top;
    const std::string file = top.path + "/four.bin";
    {
        std::string contents(4 << 20, 'x');  // 120: three digits and a comma each, 16 MiB of script
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), out);
        std::fclose(out);
    }
    HeldScripts scripts;
    // The default responder's way, with the page's share, into a held sink.
    Core core(top.path, scripts.responder());
    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    budget.set_capacity(budget.reserved() + (44u << 20));
    // As a deployment has it: a call's short message is always read.
    budget.set_small_bytes(64 << 10);
    const std::uint64_t reserved_before = budget.reserved();
    const std::size_t live_before = alloc_failure::large_live_bytes();
    budget.reset_peak();
    alloc_failure::reset_large_peak();

    const std::string text = core.message({{"cmd", "readFile"}, {"path", file}});
    constexpr std::size_t kCalls = 16;
    std::vector<std::string> heads;
    std::int64_t most_unreserved = 0;
    {
        alloc_failure::WatchBudget watch(budget);
        for (std::size_t i = 0; i < kCalls; ++i) core.post(text);
        heads = scripts.wait(kCalls);
        most_unreserved = watch.most_unreserved();
    }
    const std::size_t live_peak = alloc_failure::large_live_peak() - live_before;
    const std::uint64_t reserved_peak = budget.peak() - reserved_before;
    budget.set_capacity(capacity);
    budget.set_small_bytes(0);

    std::size_t answered = 0;
    std::size_t refused = 0;
    for (const auto& head : heads) {
        if (head.starts_with("\n    if (window[\"_1\"])")) {
            ++answered;
        } else if (head.find("the client's memory budget of") != std::string::npos) {
            ++refused;
        }
    }
    EXPECT_EQ(answered + refused, kCalls);
    EXPECT_GE(answered, 1u);
    EXPECT_GE(refused, 1u) << "16 answers of 20 MiB each do not fit 44 MiB at once";
    // Blocks round up to pages: a little over what was asked is no fault.
    EXPECT_LE(most_unreserved, 256 << 10) << "large blocks were ahead of the budget by " << most_unreserved;
    EXPECT_LE(live_peak, reserved_peak + (256u << 10))
        << "held at most " << reserved_peak << " counted bytes, but " << live_peak << " were live";
    EXPECT_GE(live_peak, 16u << 20) << "the answers were held";
    EXPECT_EQ(budget.reserved(), reserved_before);
}

// Built-in module calls: decoding failures answered at once with their
// texts, accepted calls answered by a task on the task runtime.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/application/app.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/bridge/dispatch.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "config/platform.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/access_scopes.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using core::CallReply;
using Json = base::Json;
namespace stdfs = std::filesystem;

struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<CallReply, std::thread::id>> list;

    std::shared_ptr<const core::ReplyResponder> responder() {
        return std::make_shared<const core::ReplyResponder>(
            [this](core::ReplyWindowId, CallReply reply, core::CallbackFn, core::CallbackFn) {
                std::lock_guard lock(mutex);
                list.emplace_back(std::move(reply), std::this_thread::get_id());
                changed.notify_all();
            });
    }
    // Waits for the n-th answer (the tasks run on workers).
    std::pair<CallReply, std::thread::id> wait(std::size_t n = 1) {
        std::unique_lock lock(mutex);
        bool arrived = changed.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= n; });
        EXPECT_TRUE(arrived);
        if (!arrived) return {CallReply(std::unexpect, Json("<no answer>")), {}};
        return list[n - 1];
    }
};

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
    // Waits for the n-th script, `most` at the longest.
    std::string wait(std::size_t n, std::chrono::steady_clock::duration most = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        bool arrived = changed.wait_for(lock, most, [&] { return list.size() >= n; });
        EXPECT_TRUE(arrived);
        return arrived ? list[n - 1] : "<no answer>";
    }
};

struct Core {
    runtime::testing::Harness harness;
    Replies replies;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> window;

    explicit Core(std::shared_ptr<const core::ReplyResponder> responder = nullptr) {
        config::GeneratedContext context = config::generated_context();
        auto builder = core::new_application_builder();
        builder.responder = responder ? std::move(responder) : replies.responder();
        builder.state->manage(core::ipc_scope_from_settings(context.settings));
        builder.state->manage(config::LaunchEnv{});
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(harness.runtime, manager));
        auto request = runtime::testing::test_request("main");
        request.url = std::string(core::app_url(*manager->settings()).str());
        auto created = runtime::create_window_on_loop_thread(harness.runtime, std::move(request));
        window = *created;
        manager->insert_window(core::WindowHandle(*window, *app));
    }

    void call(std::string module, Json arguments) {
        Json message = {{"cmd", "x"}, {"callback", 1}, {"error", 2}, {"__zavikModule", module},
                        {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()}};
        for (auto& [k, v] : arguments.items()) message[k] = v;
        core::handle_ipc_message(*app, *window, message.dump());
    }
};

// The shipped shell scope beside the given fs scope, managed as the program
// manages its scopes.
void manage_scopes(Core& core, core::FsAccessScope fs,
                   std::shared_ptr<platform::os::FakeOpenAction> opener =
                       std::make_shared<platform::os::FakeOpenAction>()) {
    auto shipped = config::generated_context();
    core.manager->state()->manage(core::AccessScopes{
        core::IpcScope({}), std::move(fs), core::FsAccessScope(), core::HttpAccessScope(),
        core::build_shell_access_scope(shipped.settings, shipped.packageInfo, config::LaunchEnv{},
                                       shipped.allowedCommands, shipped.shellOpenPattern, std::move(opener))});
}

std::string text_of(const CallReply& reply) {
    const Json& value = reply ? *reply : reply.error();
    return (reply ? "ok " : "err ") + (value.is_string() ? value.get<std::string>() : value.dump());
}

TEST(ModuleDispatch, DecodingFailuresAreAnsweredWithTheirTexts) {
    const std::string not_enabled = " module is not enabled. You must enable one of its APIs in the allowlist.";
    struct Row {
        std::string module;
        Json arguments;
        std::string expected;
    };
    std::vector<Row> rows{
        {"Updater", {{"message", {{"cmd", "check"}}}}, "err The `Updater`" + not_enabled},
        {"fs", {{"message", {{"cmd", "readFile"}}}}, "err The `fs`" + not_enabled},
        {"Fs", {{"message", {{"cmd", "Fs"}}}}, "err The `Fs`" + not_enabled},
        {"Os", {{"message", {{"cmd", "kernel"}}}},
         "err unknown variant `kernel`, expected one of `platform`, `version`, `osType`, `arch`, `tempdir`, "
         "`locale`"},
        {"Os", Json::object(), "err missing field `message`"},
        {"Window", {{"message", {{"cmd", "manage"}, {"data", {{"cmd", {{"type", "setTitle2"}}}}}}}},
         "err 'window' not in the allowlist"},
        {"Window", {{"message", {{"cmd", "explode"}}}}, "err 'window' not in the allowlist"},
    };
    for (const auto& row : rows) {
        Core core;
        core.call(row.module, row.arguments);
        // Answered before the call returned, on the calling thread.
        ASSERT_EQ(core.replies.list.size(), 1u) << row.module;
        EXPECT_EQ(text_of(core.replies.list[0].first), row.expected) << row.module << " " << row.arguments.dump();
    }
}

TEST(ModuleDispatch, WindowAllowlistEntries) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* own :
         {"show", "hide", "close", "print", "center", "setSize", "setIcon", "setTitle", "maximize", "minimize",
          "unmaximize", "unminimize", "setMinSize", "setMaxSize", "setPosition", "setResizable", "setFullscreen",
          "setCursorGrab", "setCursorIcon", "startDragging", "setDecorations", "setAlwaysOnTop", "setSkipTaskbar",
          "setCursorVisible", "setCursorPosition", "setContentProtected", "requestUserAttention",
          "setIgnoreCursorEvents"}) {
        rows.emplace_back(own, std::string("window > ") + own);
    }
    rows.emplace_back("toggleMaximize", "window > maximize and window > unmaximize");
    rows.emplace_back("__toggleMaximize", "window > maximize and window > unmaximize");
    rows.emplace_back("__toggleDevtools", "devtools");
    // Everything else, by exact name: the getters, the switches without an
    // entry of their own, other spellings and other names.
    for (const char* other : {"isVisible", "innerSize", "title", "availableMonitors", "setFocus", "setClosable",
                              "setMaximizable", "setMinimizable", "createWebview", "manage", "settitle", "SetTitle",
                              "toggledevtools", "Physical", "critical", ""}) {
        rows.emplace_back(other, "window");
    }
    for (const auto& [name, entry] : rows) {
        auto error = core::window_allowlist_error(name);
        ASSERT_TRUE(error.is<core::CoreError::ApiNotAllowlisted>());
        EXPECT_EQ(error.get_if<core::CoreError::ApiNotAllowlisted>()->entry, entry) << name;
        EXPECT_EQ(error.message(), "'" + entry + "' not in the allowlist") << name;
    }
}

TEST(ModuleDispatch, AcceptedCallsAreAnsweredFromAWorker) {
    Core core;
    core.call("App", {{"message", {{"cmd", "getAppName"}}}, {"module", "Os"}});
    auto [reply, thread] = core.replies.wait();
    EXPECT_EQ(text_of(reply), "ok " + core.manager->package_info().name);
    EXPECT_NE(thread, std::this_thread::get_id());

    core.call("Os", {{"message", {{"cmd", "platform"}}}});
    EXPECT_EQ(text_of(core.replies.wait(2).first), "ok linux");
    core.call("App", {{"message", {{"cmd", "getZavikVersion"}}}});
    EXPECT_EQ(text_of(core.replies.wait(3).first), "ok 1.8.3");
}

TEST(ModuleDispatch, EventEmitReachesTheCoreListeners) {
    Core core;
    std::mutex mutex;
    std::optional<std::string> heard;
    core::add_event_listener(*core.manager->listeners(), "ping", std::nullopt, [&](const core::ListenerEvent& e) {
        std::lock_guard lock(mutex);
        heard = e.payload.value_or("<none>");
    });
    core.call("Event", {{"message", {{"cmd", "emit"}, {"event", "ping"}, {"payload", {{"n", 1}}}}}});
    EXPECT_EQ(text_of(core.replies.wait().first), "ok null");
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, R"({"n":1})");
}

// Byte contents on the whole call path, from the call's text to the script
// that answers it. A page writes every byte value and reads the same numbers
// back; an element that is no byte, at the start, in the middle or at the
// end of the contents, is refused with the decoders' own text, for writeFile
// as for http bodies, and nothing is written; an event's payload reaches the
// listeners with its arrays as the page wrote them.
TEST(ModuleDispatch, ByteContentsKeepTheirTextsOnTheWholeCallPath) {
    std::string top = (stdfs::temp_directory_path() / "zavik-bytes-XXXXXX").native();
    ASSERT_NE(::mkdtemp(top.data()), nullptr);
    struct Cleanup {
        std::string top;
        ~Cleanup() { stdfs::remove_all(top); }
    } cleanup{top};
    Scripts scripts;
    Core core(scripts.responder());
    core::FsAccessScope fs;
    ASSERT_TRUE(core::grant_directory(fs, top, true));
    manage_scopes(core, fs);
    std::size_t n = 0;
    auto answer = [&](std::string module, Json message) {
        core.call(std::move(module), {{"message", std::move(message)}});
        return scripts.wait(++n);
    };
    const std::string file = top + "/b.bin";

    // 20000 bytes: above the size from which a reply goes through JSON.parse.
    for (std::size_t size : {std::size_t{256}, std::size_t{1}, std::size_t{20000}}) {
        Json contents = Json::array();
        std::string numbers;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned b = size == 1 ? 255 : static_cast<unsigned>(i % 256);
            contents.push_back(b);
            numbers += (i ? "," : "") + std::to_string(b);
        }
        EXPECT_EQ(answer("Fs", {{"cmd", "writeFile"}, {"path", file}, {"contents", contents}}),
                  core::callback_script(1, nullptr).value());
        EXPECT_EQ(stdfs::file_size(file), size);
        EXPECT_EQ(answer("Fs", {{"cmd", "readFile"}, {"path", file}}),
                  core::callback_script(1, Json::parse("[" + numbers + "]")).value());
    }

    struct Wrong {
        Json element;
        std::string text;
    };
    const Wrong wrongs[] = {
        {256, "invalid value: integer `256`, expected u8"},
        {-1, "invalid value: integer `-1`, expected u8"},
        {1.5, "invalid type: floating point `1.5`, expected u8"},
        {"x", "invalid type: string \"x\", expected u8"},
        {nullptr, "invalid type: null, expected u8"},
    };
    const std::uintmax_t kept = stdfs::file_size(file);
    for (const auto& wrong : wrongs) {
        for (std::size_t at : {std::size_t{0}, std::size_t{500}, std::size_t{999}}) {
            Json bytes = Json::array();
            for (std::size_t i = 0; i < 1000; ++i) bytes.push_back(i == at ? wrong.element : Json(i % 256));
            const std::string label = wrong.text + " at " + std::to_string(at);
            EXPECT_EQ(answer("Fs", {{"cmd", "writeFile"}, {"path", file}, {"contents", bytes}}),
                      core::callback_script(2, Json(wrong.text)).value())
                << label;
            const Json request = {{"method", "POST"}, {"url", "http://127.0.0.1:9/"}};
            Json with_bytes = request;
            with_bytes["body"] = {{"type", "Bytes"}, {"payload", bytes}};
            EXPECT_EQ(answer("Http", {{"cmd", "httpRequest"}, {"client", 1}, {"options", with_bytes}}),
                      core::callback_script(2, Json(wrong.text)).value())
                << label;
            Json with_form = request;
            with_form["body"] = {{"type", "Form"}, {"payload", {{"f", {{"file", bytes}}}}}};
            EXPECT_EQ(answer("Http", {{"cmd", "httpRequest"}, {"client", 1}, {"options", with_form}}),
                      core::callback_script(2, Json("data did not match any variant of untagged enum FormPart")).value())
                << label;
        }
    }
    EXPECT_EQ(stdfs::file_size(file), kept);

    std::mutex mutex;
    std::optional<std::string> heard;
    core::add_event_listener(*core.manager->listeners(), "bytes", std::nullopt, [&](const core::ListenerEvent& e) {
        std::lock_guard lock(mutex);
        heard = e.payload.value_or("<none>");
    });
    const std::string payload = R"({"all":[0,1,127,128,255],"one":[7],"none":[],"mixed":[1,256],"deep":[[1,2],{"b":[3]}]})";
    EXPECT_EQ(answer("Event", {{"cmd", "emit"}, {"event", "bytes"}, {"payload", Json::parse(payload)}}),
              core::callback_script(1, nullptr).value());
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, payload);
}

TEST(ModuleDispatch, ProcessAndShellCallsReachTheirModules) {
    Core core;
    auto opener = std::make_shared<platform::os::FakeOpenAction>();
    manage_scopes(core, core::FsAccessScope(), opener);
    std::size_t n = 0;
    auto answer = [&](std::string module, Json message) {
        Json arguments = Json::object();
        arguments["message"] = std::move(message);
        core.call(std::move(module), std::move(arguments));
        return text_of(core.replies.wait(++n).first);
    };
    // The clipboard waits for the event loop, which this harness does not
    // run: its round trip is the GUI test's.
    EXPECT_EQ(answer("Shell", {{"cmd", "executeAndReturn"}, {"program", "sh"}, {"args", {"-c", "id"}}}),
              "err program not allowed on the configured shell scope: sh");
    EXPECT_EQ(answer("Shell", {{"cmd", "open"}, {"path", "https://example.org/help"}}), "ok null");
    EXPECT_EQ(opener->requests.size(), 1u);
    // Refused while decoding: the process goes on.
    EXPECT_EQ(answer("Process", {{"cmd", "exit"}}), "err missing field `exitCode`");
}

// Sets the soft limit of open files for the guard's lifetime.
class FileLimit {
public:
    FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;
    void set(rlim_t soft) {
        rlimit limit = saved_;
        limit.rlim_cur = std::min(soft, saved_.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    rlim_t hard() const { return saved_.rlim_max; }
    // Room for `more` descriptors beside those open now.
    void leave_room_for(rlim_t more) {
        rlim_t open = 0;
        for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++open;
        set(open + more);
    }

private:
    rlimit saved_{};
};

// A chain of folders "d", `depth` deep, below `top`, with "leaf.txt" at the
// bottom; made relative to a descriptor, as its paths are far longer than
// the system takes whole.
void make_chain(const std::string& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::close(fd);
}

// Removes what is left of such a chain, one level at a time: "top/d/d"
// takes the place of "top/d".
void remove_chain(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::renameat(fd, "d/d", fd, "next") == 0) {
        ::unlinkat(fd, "d/leaf.txt", 0);
        ::unlinkat(fd, "d", AT_REMOVEDIR);
        ::renameat(fd, "next", fd, "d");
    }
    ::unlinkat(fd, "d/leaf.txt", 0);
    ::unlinkat(fd, "d", AT_REMOVEDIR);
    ::close(fd);
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A page that may list and remove a folder recursively builds a tree
// thousands of levels deep (createDir and renameFile suffice) and lists and
// removes it. A walk that recursed once per level, or a writer of its
// answer that did, would overflow the worker's stack; one that held a
// folder open per level would run out of descriptors. Each call is
// answered in full, and the process goes on.
TEST(ModuleDispatch, DeepTreesAreListedAndRemovedWhole) {
    constexpr int kDepth = 10000;
    // As many descriptors as the system gives: a walk that held one per
    // level would get to the bottom, and the stack would have to hold it.
    FileLimit files;
    files.set(files.hard());
    // In memory where the system has a folder for it: a disk may take
    // milliseconds for each of the thousands of folders removed.
    std::string place = stdfs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                            ? std::string("/dev/shm")
                            : stdfs::temp_directory_path().native();
    std::string top = place + "/zavik-deep-XXXXXX";
    ASSERT_NE(::mkdtemp(top.data()), nullptr);
    top = stdfs::canonical(top).native();
    struct Cleanup {
        std::string top;
        ~Cleanup() {
            remove_chain(top);
            ::rmdir(top.c_str());
        }
    } cleanup{top};
    make_chain(top, kDepth);
    std::string leaf = top;
    for (int i = 0; i < kDepth; ++i) leaf += "/d";
    leaf += "/leaf.txt";

    Scripts scripts;
    Core core(scripts.responder());
    core::FsAccessScope fs;
    ASSERT_TRUE(core::grant_directory(fs, top, true));
    manage_scopes(core, fs);
    std::size_t n = 0;
    // The calls take seconds, and many times that in a build with the
    // sanitizers on a loaded machine: the wait only has to end a run that
    // hangs, and to end it within ctest's own limit (600 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(540);
    auto answer = [&](Json message) {
        core.call("Fs", {{"message", std::move(message)}});
        return scripts.wait(++n, deadline - std::chrono::steady_clock::now());
    };
    auto check_listing = [&](const std::string& script) {
        EXPECT_TRUE(script.starts_with("\n    if (window[\"_1\"])")) << script.substr(0, 300);
        EXPECT_EQ(count_of(script, R"("name":"d")"), std::size_t(kDepth));
        EXPECT_EQ(count_of(script, R"("children":[)"), std::size_t(kDepth));
        EXPECT_NE(script.find(R"("path":")" + leaf + R"(","name":"leaf.txt")"), std::string::npos);
    };
    const Json list = {{"cmd", "readDir"}, {"path", top}, {"options", {{"recursive", true}}}};
    check_listing(answer(list));

    // Far fewer descriptors than levels.
    files.leave_room_for(64);
    check_listing(answer(list));
    EXPECT_EQ(answer({{"cmd", "removeDir"}, {"path", top + "/d"}, {"options", {{"recursive", true}}}}),
              core::callback_script(1, nullptr).value());
    EXPECT_FALSE(stdfs::exists(top + "/d"));
    EXPECT_EQ(answer({{"cmd", "exists"}, {"path", top}}), core::callback_script(1, true).value());
}

TEST(ModuleDispatch, FailureWithCausesIsRenderedWhole) {
    EXPECT_EQ(core::ChainedError("inner").with_context("middle").with_context("outer").render(),
              "outer: middle: inner");
}

}  // namespace

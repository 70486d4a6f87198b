// Pages and their shares of the client's memory budget, through the whole
// call path on the headless backend: a page that stops running scripts
// meets its own share and every other window's calls go on; with the budget
// full, small answers still go, a command that ran is answered, and a call
// refused for room changes nothing.
#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/memory_budget.hpp"
#include "config/generated_context.hpp"
#include "config/limits.hpp"
#include "core/application/app.hpp"
#include "core/bridge/call_ids.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/events/event.hpp"
#include "core/events/page_share.hpp"
#include "core/pages/page_notices.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/scope/ipc_scope.hpp"
#include "core/scope/shell_scope.hpp"
#include "platform/os/open_action.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/core/pages/notice_scripts.hpp"
#include "tests/runtime/runtime_harness.hpp"

namespace {

using namespace zavik;
using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace headless = platform::toolkit::headless;
constexpr std::uint64_t kMiB = config::limits::kMiB;

// The client's budget as a deployment would set it, small enough for a
// test, and as it was afterwards.
struct BudgetSettings {
    base::MemoryBudget& budget = base::client_budget();
    std::uint64_t capacity = budget.capacity();
    std::uint64_t floor = budget.floor();
    std::uint64_t share = core::page_share_bytes();
    std::uint64_t guarantee = core::page_guarantee_bytes();

    // The room of `windows` windows of 96 MiB and the client's 32 MiB is
    // promised, as start-up promises it.
    BudgetSettings(std::uint64_t total, std::uint64_t floor_bytes, std::uint64_t share_bytes, std::uint64_t windows) {
        budget.set_capacity(budget.reserved() + total);
        budget.set_floor(floor_bytes);
        budget.set_small_bytes(config::limits::kSmallAnswerBytes);
        core::set_page_share_bytes(share_bytes);
        (void)core::set_page_guarantee_bytes(config::limits::kPageGuaranteeBytes, windows,
                                             config::limits::kClientGuaranteeBytes);
    }
    ~BudgetSettings() {
        (void)core::set_page_guarantee_bytes(guarantee, 0, 0);
        budget.set_capacity(capacity);
        budget.set_floor(floor);
        budget.set_small_bytes(0);
        core::set_page_share_bytes(share);
    }
};

struct PageShares : ::testing::Test {
    fstest::TempDir tmp;
    fstest::EnvGuard env;
    // Set before any window's share is made: four windows' rooms (384 MiB),
    // the client's (32 MiB) and the floor leave 80 MiB to borrow.
    BudgetSettings settings{512 * kMiB, 16 * kMiB, 128 * kMiB, 4};
    runtime::testing::Harness h;
    core::SharedCoreManager manager;
    std::optional<core::ApplicationHandle> app;
    std::optional<runtime::CreatedWindow> main, stopped;
    int next_call = 0;

    void SetUp() override {
        env.set("XDG_DATA_HOME", tmp.str("data"));
        config::GeneratedContext context = config::generated_context();
        auto builder = core::new_application_builder();
        builder.state->manage(core::ipc_scope_from_settings(context.settings));
        builder.state->manage(config::LaunchEnv{});
        manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
        app.emplace(core::make_application_handle(h.runtime, manager));
        core::FsAccessScope fs;
        ASSERT_TRUE(core::grant_directory(fs, tmp.str(), true));
        auto shipped = config::generated_context();
        manager->state()->manage(core::AccessScopes{
            core::IpcScope({}), std::move(fs), core::FsAccessScope(), core::HttpAccessScope(),
            core::build_shell_access_scope(shipped.settings, shipped.packageInfo, config::LaunchEnv{},
                                           shipped.allowedCommands, shipped.shellOpenPattern,
                                           std::make_shared<platform::os::FakeOpenAction>())});
        main = open("main");
        stopped = open("stopped");
    }

    void TearDown() override {
        // The table of shares outlives the test's windows: they close here.
        for (const auto& window : {main, stopped}) {
            if (window) core::forget_page_share(window->dispatcher.window_id());
        }
    }

    runtime::CreatedWindow open(std::string label) {
        auto request = runtime::testing::test_request(std::move(label));
        request.url = std::string(core::app_url(*manager->settings()).str());
        request.ipc_handler = core::make_ipc_handler(*app);
        auto created = *runtime::create_window_on_loop_thread(h.runtime, std::move(request));
        manager->insert_window(core::WindowHandle(created, *app));
        return created;
    }

    // Loop thread only.
    headless::HeadlessWebview& page(const runtime::CreatedWindow& window) {
        return *h.loop->webview(h.native(window.dispatcher.window_id()));
    }

    // From the worker: posts one module call as the page would and waits
    // for its answer in the page: "ok <script>" or "err <script>".
    std::string call(const runtime::CreatedWindow& window, std::string module, Json message) {
        const int id = ++next_call;
        const std::string ok = fmt::format("window[\"_{}\"]", 2 * id);
        const std::string err = fmt::format("window[\"_{}\"]", 2 * id + 1);
        const std::string text = Json{{"cmd", "x"},
                                      {"callback", 2 * id},
                                      {"error", 2 * id + 1},
                                      {"__zavikModule", std::move(module)},
                                      {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()},
                                      {"message", std::move(message)}}
                                     .dump();
        h.on_loop([&] { page(window).simulate_ipc(text); });
        for (int tries = 0; tries < 3000; ++tries) {
            std::string answer;
            h.on_loop([&] {
                for (const auto& script : page(window).scripts_run()) {
                    if (script.find(ok + "(") != std::string::npos) answer = "ok " + script;
                    if (script.find(err + "(") != std::string::npos) answer = "err " + script;
                }
            });
            if (!answer.empty()) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "<no answer>";
    }
    // A window the main page makes and closes, as a page does.
    std::optional<runtime::CreatedWindow> made(const std::string& label) {
        const std::string answer =
            call(*main, "Window", {{"cmd", "createWebview"}, {"data", {{"options", {{"label", label}}}}}});
        auto handle = manager->find_window(label);
        if (!answer.starts_with("ok ") || !handle) return std::nullopt;
        return runtime::CreatedWindow{handle->dispatcher(), handle->label(), handle->menu_ids(),
                                      handle->page_listeners()};
    }
    void close(const std::string& label) {
        EXPECT_THAT(call(*main, "Window", {{"cmd", "manage"}, {"data", {{"label", label}, {"cmd", {{"type", "close"}}}}}}),
                    ::testing::StartsWith("ok "));
        // The headless loop sends no Destroyed for it: the table forgets it
        // here, as it does when the window is gone.
        manager->remove_window(label);
    }
    std::string emit(const runtime::CreatedWindow& from, std::optional<std::string> to, const std::string& payload) {
        Json message{{"cmd", "emit"}, {"event", "big"}, {"payload", payload}};
        if (to) message["windowLabel"] = *to;
        return call(from, "Event", std::move(message));
    }
    std::size_t scripts_holding(const runtime::CreatedWindow& window, std::string_view text) {
        std::size_t n = 0;
        h.on_loop([&] {
            for (const auto& script : page(window).scripts_run()) n += script.find(text) != std::string::npos;
        });
        return n;
    }
};

constexpr std::string_view kBudgetText = "the client's memory budget of";

// One stopped page filled by emits of 8 MiB holds its share, no more; every
// other window's calls go on, and so do the stopped page's own small ones
// while its share has room for them.
TEST_F(PageShares, AStoppedPageMeetsItsShareAndEveryOtherWindowGoesOn) {
    fstest::write_file(tmp.path() / "small.txt", "hello");
    const std::string payload(8 * kMiB, 'p');
    h.run_worker([&] {
        h.on_loop([&] { page(*stopped).hold_evaluations = true; });
        const auto share = core::page_share(stopped->dispatcher.window_id());
        // The emitter is answered as for a delivered emit each time; the
        // stopped page gets what its share holds and misses the rest.
        for (int i = 0; i < 4; ++i) EXPECT_THAT(emit(*main, "stopped", payload), ::testing::StartsWith("ok ")) << i;
        const std::size_t delivered = scripts_holding(*stopped, "ppppppppppppppppppppppppp");
        // Each delivery costs its script several times over.
        const std::uint64_t cost = share->reserved() / std::max<std::size_t>(delivered, 1);
        EXPECT_GE(cost, config::limits::kEmitDeliveryCost * payload.size());
        EXPECT_EQ(delivered, 2u) << "a 128 MiB share holds two deliveries of 8 MiB at their cost";
        EXPECT_LE(share->peak(), share->capacity());

        // Everyone else goes on; so do the stopped page's small answers.
        const std::string small = (tmp.path() / "small.txt").native();
        struct Row {
            const char* what;
            const runtime::CreatedWindow* from;
            std::string module;
            Json message;
        };
        const std::vector<Row> rows{
            {"app name", &*main, "App", {{"cmd", "getAppName"}}},
            {"a path call", &*main, "Path", {{"cmd", "basename"}, {"path", "a/b.txt"}}},
            {"setTitle", &*main, "Window", {{"cmd", "manage"}, {"data", {{"cmd", {{"type", "setTitle"}, {"payload", "t"}}}}}}},
            {"title", &*main, "Window", {{"cmd", "manage"}, {"data", {{"cmd", {{"type", "title"}}}}}}},
            {"readFile", &*main, "Fs", {{"cmd", "readFile"}, {"path", small}}},
            {"listen", &*main, "Event", {{"cmd", "listen"}, {"event", "e"}, {"handler", 9}}},
            {"a small emit to all", &*main, "Event", {{"cmd", "emit"}, {"event", "e"}, {"payload", "x"}}},
            {"createWebview", &*main, "Window", {{"cmd", "createWebview"}, {"data", {{"options", {{"label", "third"}}}}}}},
            {"close", &*main, "Window", {{"cmd", "manage"}, {"data", {{"label", "third"}, {"cmd", {{"type", "close"}}}}}}},
            {"the stopped page's app name", &*stopped, "App", {{"cmd", "getAppName"}}},
        };
        for (const auto& row : rows) {
            EXPECT_THAT(call(*row.from, row.module, row.message), ::testing::StartsWith("ok ")) << row.what;
        }
        EXPECT_EQ(share->reserved() / cost, delivered) << "small answers and emits take what their scripts hold";

        // Once the page has run its scripts, its share is free again, and it
        // has been told of each event it missed.
        h.on_loop([&] { page(*stopped).finish_held_evaluations(); });
        EXPECT_LT(share->reserved(), cost);
        EXPECT_THAT(emit(*main, "stopped", payload), ::testing::StartsWith("ok "));
        h.on_loop([&] { page(*stopped).finish_held_evaluations(); });
        auto missed_told = [&] {
            std::uint64_t told = 0;
            h.on_loop([&] {
                for (const auto& script : page(*stopped).scripts_run()) {
                    for (std::uint64_t n = 1; n <= 2; ++n) {
                        if (script.find(core::missed_events_text(n)) != std::string::npos) told += n;
                    }
                }
            });
            return told;
        };
        for (int tries = 0; tries < 3000 && missed_told() < 2; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(missed_told(), 2u) << "four emits: two delivered, two missed and told";
    });
}

// Others hold all they can take: a window's ordinary calls are still
// answered with their results, from the room it keeps; a call refused for
// room changes nothing; no byte is counted past the capacity.
TEST_F(PageShares, WhateverOthersHoldAWindowsCallsGoFromTheRoomItKeeps) {
    fstest::write_file(tmp.path() / "large.bin", std::string(16 * kMiB, 'x'));
    core::SharedEventListeners listeners = manager->listeners();
    std::atomic<int> heard = 0;
    core::add_event_listener(*listeners, "big", std::nullopt, [&](const core::ListenerEvent&) { ++heard; });
    h.run_worker([&] {
        auto& budget = base::client_budget();
        budget.reset_peak();
        ASSERT_GT(core::page_share(main->dispatcher.window_id())->guarantee(), 0u);
        ASSERT_GE(budget.kept(), 2 * core::page_guarantee_bytes()) << "each open window keeps its room";
        // A holder outside every window takes what nobody keeps.
        std::vector<base::Reservation> hog;
        for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve(piece)) hog.push_back(std::move(*r));
        }
        ASSERT_FALSE(hog.empty());

        EXPECT_THAT(call(*main, "Window",
                         {{"cmd", "manage"}, {"data", {{"cmd", {{"type", "setTitle"}, {"payload", "full"}}}}}}),
                    ::testing::StartsWith("ok "));
        std::string title;
        h.on_loop([&] { title = h.window_of(*main).title(); });
        EXPECT_EQ(title, "full");
        const std::string file_answer =
            call(*main, "Fs", {{"cmd", "readFile"}, {"path", (tmp.path() / "large.bin").native()}});
        EXPECT_THAT(file_answer, ::testing::StartsWith("ok ")) << file_answer.substr(0, 200);
        // A small emit reaches every page; it costs each its own room.
        EXPECT_THAT(emit(*main, std::nullopt, "hello"), ::testing::StartsWith("ok "));
        EXPECT_EQ(heard.load(), 1);
        EXPECT_THAT(call(*main, "Window",
                         {{"cmd", "createWebview"}, {"data", {{"options", {{"label", "made"}}}}}}),
                    ::testing::StartsWith("ok "));
        EXPECT_THAT(call(*main, "Window",
                         {{"cmd", "manage"}, {"data", {{"label", "made"}, {"cmd", {{"type", "close"}}}}}}),
                    ::testing::StartsWith("ok "));

        // The main page's own share full: its next call is refused at the
        // door, through its error function, and nothing of it happens.
        const auto share = core::page_share(main->dispatcher.window_id());
        std::vector<base::Reservation> mine;
        for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve(piece, share)) mine.push_back(std::move(*r));
        }
        const std::string refused = call(*main, "Window",
                                         {{"cmd", "manage"}, {"data", {{"cmd", {{"type", "setTitle"}, {"payload", "no"}}}}}});
        EXPECT_THAT(refused, ::testing::StartsWith("err "));
        EXPECT_THAT(refused, HasSubstr(std::string(kBudgetText)));
        h.on_loop([&] { title = h.window_of(*main).title(); });
        EXPECT_EQ(title, "full");
        // The stopped window still keeps its own.
        EXPECT_THAT(call(*stopped, "App", {{"cmd", "getAppName"}}), ::testing::StartsWith("ok "));
        EXPECT_LE(budget.peak(), budget.capacity());
    });
}

// Windows stop and keep what they borrowed until they are refused, and a
// holder outside every window takes the rest: a window that opens after
// them, or after a dozen others opened, called and closed, finds its whole
// room, and its ordinary calls are answered with their results.
TEST_F(PageShares, AWindowOpenedAfterOthersBorrowedHasItsRoom) {
    fstest::write_file(tmp.path() / "small.txt", std::string(1024, 's'));
    fstest::write_file(tmp.path() / "one.bin", std::string(kMiB, 'o'));
    fstest::write_file(tmp.path() / "large.bin", std::string(16 * kMiB, 'x'));
    h.run_worker([&] {
        auto& budget = base::client_budget();
        budget.reset_peak();
        auto take_all = [&](const base::Share& share) {
            std::vector<base::Reservation> held;
            for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
                while (auto r = budget.try_reserve(piece, share)) held.push_back(std::move(*r));
            }
            return held;
        };
        auto borrowed = take_all(core::page_share(stopped->dispatcher.window_id()));
        auto hog = take_all({});
        ASSERT_FALSE(hog.empty());
        for (int i = 0; i < 12; ++i) {
            const std::string label = fmt::format("passing{}", i);
            auto passing = made(label);
            ASSERT_TRUE(passing) << label;
            EXPECT_THAT(call(*passing, "App", {{"cmd", "getAppName"}}), ::testing::StartsWith("ok ")) << label;
            close(label);
        }
        hog.clear();
        hog = take_all({});
        auto late = made("late");
        ASSERT_TRUE(late);
        const auto share = core::page_share(late->dispatcher.window_id());
        EXPECT_EQ(share->guarantee(), config::limits::kPageGuaranteeBytes);
        struct Row {
            const char* what;
            std::string module;
            Json message;
        };
        const std::vector<Row> rows{
            {"path normalize", "Path", {{"cmd", "normalize"}, {"path", "a/../b"}}},
            {"readTextFile 1 KiB", "Fs", {{"cmd", "readTextFile"}, {"path", (tmp.path() / "small.txt").native()}}},
            {"readFile 1 MiB", "Fs", {{"cmd", "readFile"}, {"path", (tmp.path() / "one.bin").native()}}},
            {"readFile 16 MiB", "Fs", {{"cmd", "readFile"}, {"path", (tmp.path() / "large.bin").native()}}},
            {"a small emit to all", "Event", {{"cmd", "emit"}, {"event", "e"}, {"payload", "x"}}},
        };
        for (const auto& row : rows) {
            const std::string answer = call(*late, row.module, row.message);
            EXPECT_THAT(answer, ::testing::StartsWith("ok ")) << row.what << ": " << answer.substr(0, 200);
        }
        EXPECT_LE(share->peak(), share->guarantee()) << "its ordinary calls fit its room alone";
        EXPECT_LE(budget.peak(), budget.capacity());
        close("late");
    });
}

// A page that runs no scripts is refused at its door once its share is
// full; the refusals wait at a fixed cost, one script of them at a time.
// Past the waiting ids, calls the bridge numbered wait in ranges of their
// numbers and are all answered; calls without a number are dropped and
// told. A page that stops again is told again.
TEST_F(PageShares, RefusalsAtTheDoorOfAStoppedPageCostAFixedFewBytesEach) {
    h.run_worker([&] {
        h.on_loop([&] { page(*stopped).hold_evaluations = true; });
        const auto id = stopped->dispatcher.window_id();
        const auto share = core::page_share(id);
        auto& budget = base::client_budget();
        std::vector<base::Reservation> full;
        for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve(piece, share)) full.push_back(std::move(*r));
        }
        const std::uint64_t held = share->reserved();
        const std::uint64_t floor_held = budget.reserved();
        const std::size_t calls = core::kMostWaitingRefusals + 3000;
        std::uint64_t next_error = 100001;
        for (const bool numbered : {true, false, true}) {
            SCOPED_TRACE(numbered ? "numbered" : "not numbered");
            std::size_t scripts_before = 0;
            h.on_loop([&] { scripts_before = page(*stopped).scripts_run().size(); });
            std::set<std::uint64_t> errors;
            for (std::size_t i = 0; i < calls; ++i) {
                const std::uint64_t error = next_error;
                next_error += 2;
                errors.insert(error);
                Json message{{"cmd", "x"},
                             {"callback", error - 1},
                             {"error", error},
                             {"__zavikModule", "Path"},
                             {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()},
                             {"message", {{"cmd", "basename"}, {"path", std::string(32 * 1024, 'a')}}}};
                // One past the last, as the bridge numbers them.
                if (numbered) message[core::kCallNumberKey] = error / 2;
                const std::string text = message.dump();
                h.on_loop([&] { page(*stopped).simulate_ipc(text); });
            }
            std::size_t scripts_after = 0;
            h.on_loop([&] { scripts_after = page(*stopped).scripts_run().size(); });
            // The first refusal went at once; the others wait for it to run.
            EXPECT_EQ(scripts_after - scripts_before, 1u);
            EXPECT_EQ(share->reserved(), held) << "nothing of a refused call stays in its page's share";
            const std::uint64_t past = calls - 1 - core::kMostWaitingRefusals;
            EXPECT_EQ(manager->notices().waiting(id), core::kMostWaitingRefusals + (numbered ? past : 0));
            EXPECT_EQ(manager->notices().dropped(id), numbered ? 0 : past);
            // Once it runs, the waiting ones go in one script.
            h.on_loop([&] { page(*stopped).finish_held_evaluations(); });
            std::vector<std::string> round;
            h.on_loop([&] {
                const auto& all = page(*stopped).scripts_run();
                round.assign(all.begin() + static_cast<std::ptrdiff_t>(scripts_before), all.end());
            });
            EXPECT_EQ(round.size(), 2u);
            const auto told = notices_test::Told::of(round);
            std::uint64_t in_ranges = 0;
            for (std::uint64_t error : errors) {
                if (told.answered.contains(error)) {
                    EXPECT_THAT(told.texts.at(error), HasSubstr(std::string(kBudgetText)));
                } else if (told.in_range(error / 2)) {
                    ++in_ranges;
                }
            }
            EXPECT_EQ(told.answered.size() + in_ranges + told.dropped, calls) << "each answered or told";
            EXPECT_EQ(told.dropped, numbered ? 0 : past);
            EXPECT_EQ(manager->notices().waiting(id), 0u);
            h.on_loop([&] { page(*stopped).finish_held_evaluations(); });
            EXPECT_EQ(budget.reserved(), floor_held) << "the notices' room is given back";
        }
    });
}

// A running page whose share is full while others hold the floor: a
// refused call and a message that is not a call wait, and go when room
// comes back, with no further word from the page.
TEST_F(PageShares, NoticesThatWaitForRoomGoWhenItComesBack) {
    h.run_worker([&] {
        const auto id = main->dispatcher.window_id();
        const auto share = core::page_share(id);
        auto& budget = base::client_budget();
        std::vector<base::Reservation> mine;
        for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve(piece, share)) mine.push_back(std::move(*r));
        }
        std::vector<base::Reservation> others;
        for (std::uint64_t piece = 16 * kMiB; piece > 0; piece /= 2) {
            while (auto r = budget.try_reserve_floor(piece)) others.push_back(std::move(*r));
        }
        const std::string call = Json{{"cmd", "x"},
                                      {"callback", 700},
                                      {"error", 701},
                                      {"__zavikModule", "App"},
                                      {"__ZAVIK_INVOKE_KEY__", manager->invoke_key()},
                                      {"message", {{"cmd", "getAppName"}}}}
                                     .dump();
        h.on_loop([&] {
            page(*main).simulate_ipc(call);
            page(*main).simulate_ipc("not a call");
        });
        EXPECT_EQ(scripts_holding(*main, "window[\"_701\"]("), 0u);
        EXPECT_TRUE(manager->notices().waiting_for(id).asking);
        others.clear();
        for (int tries = 0; tries < 3000 && scripts_holding(*main, "console.error") == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(scripts_holding(*main, "window[\"_701\"]("), 1u);
        // Not a call, refused at the door all the same: its text shows no ids.
        EXPECT_EQ(scripts_holding(*main, "console.error(\"the client's memory budget"), 1u);
        EXPECT_EQ(manager->notices().waiting(id), 0u);
    });
}

// A message that its page's room could not hold was read at its two ends
// only: its call is refused through its error function all the same, by
// the ids its ends show, wherever the bridge wrote them; one whose key is
// not the page's is told on the console.
TEST_F(PageShares, AMessageItsRoomCannotHoldIsRefusedByTheIdsAtItsEnds) {
    h.run_worker([&] {
        auto handler = core::make_held_ipc_handler(*app);
        const std::string filler(1 << 20, 'a');
        auto refuse = [&](int error, bool ids_first, const std::string& key) {
            const std::string ids = fmt::format(R"("callback":{},"error":{})", error - 1, error);
            const std::string args = R"("cmd":"x","__zavikModule":"Path","message":{"path":")" + filler + R"("})";
            const std::string keyed = R"("__ZAVIK_INVOKE_KEY__":")" + key + R"(")";
            const std::string text =
                ids_first ? "{" + ids + "," + args + "," + keyed + "}" : "{" + args + "," + ids + "," + keyed + "}";
            platform::toolkit::UnreadPageMessage unread{"not read", text.size(), text.substr(0, 4096),
                                                        text.substr(text.size() - 4096)};
            h.on_loop([&] { handler(*main, std::unexpected(std::move(unread))); });
        };
        auto answered = [&](std::string_view what) {
            for (int tries = 0; tries < 3000 && scripts_holding(*main, what) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return scripts_holding(*main, what);
        };
        refuse(501, true, manager->invoke_key());
        refuse(503, false, manager->invoke_key());
        for (int error : {501, 503}) {
            const std::string target = fmt::format("window[\"_{}\"](", error);
            ASSERT_EQ(answered(target), 1u) << error;
            h.on_loop([&] {
                for (const auto& script : page(*main).scripts_run()) {
                    if (script.find(target) != std::string::npos) {
                        EXPECT_THAT(script, HasSubstr(kBudgetText));
                    }
                }
            });
        }
        refuse(505, false, "not-the-key");
        EXPECT_EQ(answered("console.error"), 1u);
        EXPECT_EQ(scripts_holding(*main, "window[\"_505\"]("), 0u);
        // One past the message bound, or one that could not be converted,
        // is refused by the same ids, with its reason.
        const std::string reason = "the call has at least 1073741825 bytes, and a page message holds at most 1073741824";
        const std::string text = R"({"cmd":"x","callback":506,"error":507,"message":")" + filler +
                                 R"(","__ZAVIK_INVOKE_KEY__":")" + manager->invoke_key() + R"(","__ZAVIK_CALL__":9})";
        platform::toolkit::UnreadPageMessage unread{reason, 0, text.substr(0, 4096), text.substr(text.size() - 4096)};
        h.on_loop([&] { handler(*main, std::unexpected(std::move(unread))); });
        ASSERT_EQ(answered("window[\"_507\"]("), 1u);
        EXPECT_EQ(scripts_holding(*main, core::callback_script_text(507, reason).value()), 1u);
        // Without ends, or without ids in them, its page's console is told.
        platform::toolkit::UnreadPageMessage bare{reason, 0, {}, {}};
        h.on_loop([&] { handler(*main, std::unexpected(std::move(bare))); });
        EXPECT_EQ(answered("console.error(" + base::to_script_json(Json(reason)) + ")"), 1u);
    });
}

// A closed window's share is forgotten: what still holds it keeps it, and
// what still comes for the window is counted in the one share of pages
// without a window, which keeps nothing.
TEST_F(PageShares, AClosedWindowsShareIsForgotten) {
    const auto id = stopped->dispatcher.window_id();
    const auto share = core::page_share(id);
    EXPECT_EQ(core::page_share(id), share);
    EXPECT_EQ(share->guarantee(), core::page_guarantee_bytes());
    auto held = base::client_budget().try_reserve(10, share);
    ASSERT_TRUE(held);
    manager->remove_window("stopped");
    const auto closed = core::page_share(id);
    EXPECT_NE(closed, share);
    EXPECT_EQ(core::page_share(id), closed) << "no new share for each answer to a closed window";
    EXPECT_EQ(closed->guarantee(), 0u);
    // What it still holds stays its until it goes; the rest of its promise
    // went back at once.
    EXPECT_EQ(share->guarantee(), 10u);
    EXPECT_EQ(share->reserved(), 10u);
    held.reset();
    EXPECT_EQ(share->reserved(), 0u);
    EXPECT_EQ(share->guarantee(), 0u);
}

}  // namespace

// The update flows on a running headless application against a loopback
// update server: what the pages and the application are told, in order,
// and what is asked, downloaded and installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "core/application/async_runtime.hpp"
#include "core/events/event.hpp"
#include "core/services/child_process.hpp"
#include "tests/updater/updater_app.hpp"
#include "tests/updater/updater_test_util.hpp"
#include "updater/updater_start.hpp"

namespace {

using namespace zavik;
using namespace updatertest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Drives whole update flows: a loopback server hands out a manifest and a signed package, the flow
// runs against a headless application, and a recording script takes the place of msiexec. The
// fixture holds the manifest the server answers with, the questions the flow asked and the answers
// it gets. A test arranges settings, options and answers first, then calls `build()`, then `run()`
// with a body that acts as the pages would. Page events are collected only as `run()` ends, so
// they are read after it; notices can also be waited for from inside the body.
constexpr const char* kInstallRunning = "An update is already being installed; only one installation runs at a time";

// The length is spelled out: 8 escaped bytes and 12 of text make 20. The progress payload expected
// for this package repeats that number, so both change together.
const Bytes kMsi = bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi package", 20));

struct Question {
    std::string title;
    std::string message;
    bool parented = false;
};

struct FlowTest : ::testing::Test {
    // Declared before `app`, so it is destroyed after it and the application never outlives the
    // server it asks.
    LoopbackServer server;
    UpdaterApp app;
    SigningKey key = SigningKey::fixture();
    std::string manifest;
    std::mutex mutex;
    std::vector<Question> questions;
    std::vector<bool> answers;  // given in order; then No
    // Initialized from `app.machine`, so it has to stay below `app`. It names the same file
    // `configure(app)` gives the script; other applications record under their own machine folder.
    std::filesystem::path msiexec_record = app.machine.path() / "msiexec.record";
    // Read at each package request, so a test can set it after SetUp to keep an installation busy
    // for a while.
    int package_delay_ms = 0;

    void SetUp() override {
        // The notes hold JSON escapes inside a raw string: the flow sees a real quote and a real
        // newline once the manifest is parsed. The signature covers exactly `kMsi`, so the package
        // handler must send those bytes unchanged.
        manifest = R"({"version":"36.71.0","pub_date":"2024-03-05T08:07:06Z","notes":"Fixes \"x\"\nand y",)"
                   R"("platforms":{"windows-x86_64":{"url":")" +
                   server.url("/package") + R"(","signature":")" + key.sign(kMsi) + R"("}}})";
        // The handler reads `manifest` when a request arrives, so a test replaces the answer by
        // assigning the string.
        server.server().Get("/manifest", [this](const httplib::Request& request, httplib::Response& r) {
            server.record(request);
            r.set_content(manifest, "application/json");
        });
        server.server().Get("/package", [this](const httplib::Request& request, httplib::Response& r) {
            server.record(request);
            std::this_thread::sleep_for(std::chrono::milliseconds(package_delay_ms));
            r.set_content(std::string(kMsi.begin(), kMsi.end()), "application/octet-stream");
        });
        configure(app);
    }

    // The shipped updater settings against the loopback server, and a prompt
    // that records each question and answers from `answers`.
    void configure(UpdaterApp& target) {
        // Has to run before `build()`, which hands the context and the options to the application.
        auto& self = target.context.settings.selfUpdate;
        self.enabled = true;
        self.promptDialog = true;
        self.verifyKey = key.public_key_text();
        self.updateUrls = {*base::Url::parse(server.url("/manifest"))};
        // The installer is found under the target's own system root, so each application launches
        // its own script and fills its own record.
        write_recording_script(target.sysroot / "System32" / "msiexec.exe", target.machine.path() / "msiexec.record");
        target.options.ask = [this](const core::ApplicationHandle&, const core::WindowHandle* parent, std::string title,
                                    std::string message) {
            std::lock_guard lock(mutex);
            questions.push_back({std::move(title), std::move(message), parent != nullptr});
            // The question just added has index size - 1, and so has its answer. With answers
            // {true}, the first question gets Yes; at the second, 2 <= 1 fails and the result is
            // No without reading past the end.
            return questions.size() <= answers.size() && answers[questions.size() - 1];
        };
    }

    // Runs a flow on the worker; a launched installer ends it as the
    // process's end would.
    static void until_process_end(const std::function<void()>& flow) {
        // `ProcessEnded` must not leave the worker's function, as an uncaught exception there
        // would terminate the whole test program. Other exceptions still pass through.
        try {
            flow();
        } catch (const ProcessEnded&) {
        }
    }

    std::vector<std::string> page_event_names() { return page_event_names_of(app); }
    // Takes the application as an argument because several tests build further ones beside the
    // fixture's.
    static std::vector<std::string> page_event_names_of(UpdaterApp& of) {
        std::vector<std::string> names;
        for (const auto& e : of.page_events()) {
            if (e.event == "zavik://update-status") {
                names.push_back(base::Json::parse(e.payload)["status"].get<std::string>());
            } else if (e.event == "zavik://update-download-progress") {
                // How many chunks a download takes depends on the transfer, so neighbouring
                // progress events count as one: progress, progress, DOWNLOADED becomes progress,
                // DOWNLOADED.
                if (names.empty() || names.back() != "progress") names.push_back("progress");
            } else {
                names.push_back(e.event);
            }
        }
        return names;
    }
    // Folds progress as the page event names do, so both lists can be held against the same
    // expectation.
    std::vector<std::string> notice_names() {
        std::vector<std::string> names;
        for (auto& n : app.notice_texts()) {
            if (n == "progress" && !names.empty() && names.back() == "progress") continue;
            names.push_back(n);
        }
        return names;
    }

    // Goes straight to the manager's listeners under the window label "main"; no page script takes
    // part.
    void raise(const core::ApplicationHandle& handle, std::string_view event) {
        core::trigger_from_window(*handle.manager()->listeners(), "main", event, std::nullopt);
    }
};

TEST_F(FlowTest, PromptAnsweredYesDownloadsVerifiesAndLaunchesTheInstaller) {
    answers = {true};
    app.build();
    app.run([&](const core::ApplicationHandle& handle) { until_process_end([&] { updater::check_with_prompt(handle); }); });

    // One question only: the exit hook throws once the installer is launched, so the flow never
    // gets as far as asking about a restart.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "A new version of Vemra-AI is available! ");
    EXPECT_EQ(questions[0].message,
              "Vemra-AI 36.71.0 is now available -- you have 36.70.7.\n\nWould you like to install it now?\n\n"
              "Release Notes:\nFixes \"x\"\nand y");
    EXPECT_TRUE(questions[0].parented);
    EXPECT_EQ(app.exits, 1);
    // The prompting flow sends no announcement and no PENDING; those belong to the event-driven
    // flow.
    EXPECT_THAT(page_event_names(), ElementsAre("progress", "DOWNLOADED"));
    EXPECT_THAT(notice_names(), ElementsAre("progress", "DOWNLOADED"));
    // Byte-exact page payloads.
    ASSERT_FALSE(app.page_events().empty());
    EXPECT_EQ(app.page_events().front().payload, R"({"chunkLength":20,"contentLength":20})");
    EXPECT_EQ(app.page_events().back().payload, R"({"status":"DOWNLOADED","error":null})");

    // The script runs as a process of its own and may write after the flow has ended, so its
    // record is polled.
    auto runs = wait_for_records(msiexec_record, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][0], "/i");
    EXPECT_TRUE(runs[0][1].ends_with("/.tmp.msi"));
    EXPECT_EQ(runs[0][2], "/passive");
}

TEST_F(FlowTest, PromptOutcomesWithoutAnInstallation) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> events;
        std::size_t questions;
    };
    // The order of rows matters: the first uses the manifest from SetUp, and the later ones
    // replace it for good. The last may inherit any manifest, since without URLs none is fetched.
    const std::vector<Row> rows = {
        {"answer No", [] {}, {}, 1},
        {"nothing newer", [this] { manifest = R"({"version":"36.70.7","url":"https://h/a","signature":"s"})"; },
         {"UPTODATE"}, 0},
        {"check failed", [this] { manifest = "{}"; }, {"ERROR"}, 0},
        {"download failed",
         [this] {
             // Nothing serves this path, so the server answers 404 and the download ends before
             // the signature matters.
             answers = {true};
             manifest = R"({"version":"36.71.0","url":")" + server.url("/gone") + R"(","signature":"s"})";
         },
         {"ERROR"}, 1},
        {"no URLs", [] {}, {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before `arrange`, which may set a Yes of its own; otherwise that Yes would carry
        // over into the next row.
        answers.clear();
        questions.clear();
        // Each row needs a fresh application, because `run()` moves the built one away and the
        // kept events would add up.
        UpdaterApp local;
        configure(local);
        // Done here by name because the row's `arrange` cannot reach `local`.
        if (std::string_view(row.name) == "no URLs") local.context.settings.selfUpdate.updateUrls.clear();
        row.arrange();
        local.build();
        local.run([&](const core::ApplicationHandle& handle) { updater::check_with_prompt(handle); });
        EXPECT_EQ(page_event_names_of(local), row.events);
        EXPECT_EQ(questions.size(), row.questions);
        EXPECT_EQ(local.exits, 0);
    }
}

TEST_F(FlowTest, ErrorsCarryTheirTextAndAReleaseWithoutNotesEndsTheMessage) {
    manifest = R"({"version":"36.71.0","url":")" + server.url("/gone") + R"(","signature":"s"})";
    answers = {true};
    app.build();
    app.run([&](const core::ApplicationHandle& handle) { updater::check_with_prompt(handle); });
    ASSERT_EQ(questions.size(), 1u);
    // Without notes the heading stays and nothing follows it.
    EXPECT_TRUE(questions[0].message.ends_with("Release Notes:\n"));
    // The 404 comes before any chunk, so there is no progress event ahead of the error.
    ASSERT_EQ(app.page_events().size(), 1u);
    EXPECT_EQ(app.page_events()[0].payload,
              R"({"status":"ERROR","error":"Network error: Download request failed with status: 404 Not Found"})");
    EXPECT_THAT(notice_names(), ElementsAre("ERROR:Network error: Download request failed with status: 404 Not Found"));
}

TEST_F(FlowTest, EventDrivenFlowAnnouncesThenInstallsOnRequestOnce) {
    app.context.settings.selfUpdate.promptDialog = false;
    const auto& handle = app.build();
    // The listeners are in place before the loop runs, so the body's first event already finds
    // them.
    updater::start_updater(handle);
    app.run([&](const core::ApplicationHandle& h) {
        raise(h, "zavik://update-install");  // before any announcement: nothing
        raise(h, "zavik://update");
        // A failed assertion leaves only the body; `run()` still queues the message that quits the
        // loop, so the test fails instead of hanging.
        ASSERT_TRUE(app.wait_notices(1));
        // The install listener is registered just after the announcement:
        // ask until the installation has begun. Later asks find no listener.
        for (int i = 0; i < 200 && app.notices().size() < 2; ++i) {
            raise(h, "zavik://update-install");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(app.wait_notices(4));  // available, PENDING, progress, DOWNLOADED
        // The installer is launched after the DOWNLOADED notice, so the exit is waited for
        // separately, for about a second at most.
        for (int i = 0; i < 100 && app.exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        raise(h, "zavik://update-install");  // the listener is gone
        // Leaves a wrongly started second installation time to show up before the counts are
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(app.exits, 1);
    EXPECT_THAT(page_event_names(), ElementsAre("zavik://update-available", "PENDING", "progress", "DOWNLOADED"));
    EXPECT_THAT(notice_names(), ElementsAre("available", "PENDING", "progress", "DOWNLOADED"));
    EXPECT_EQ(app.page_events().front().payload,
              R"({"version":"36.71.0","date":"2024-03-05 8:07:06.0 +00:00:00","body":"Fixes \"x\"\nand y"})");
    const auto available = std::get<N::UpdateAvailable>(app.notices().front().value);
    EXPECT_EQ(available.version, "36.71.0");
    EXPECT_EQ(available.body, "Fixes \"x\"\nand y");
    EXPECT_TRUE(available.date);
}

TEST_F(FlowTest, OneInstallationAtATime) {
    app.context.settings.selfUpdate.promptDialog = false;
    // Keeps the first run downloading while the second tries to start; without the delay the first
    // could be over by then.
    package_delay_ms = 300;
    const auto& handle = app.build();
    updater::start_updater(handle);
    app.run([&](const core::ApplicationHandle& h) {
        raise(h, "zavik://update");
        ASSERT_TRUE(app.wait_notices(1));
        raise(h, "zavik://update");
        ASSERT_TRUE(app.wait_notices(2));
        // The second install listener is registered just after its notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Two announcements, two once-only listeners: one request starts two
        // runs; the one that finds the other running ends with an error.
        raise(h, "zavik://update-install");
        for (int i = 0; i < 300 && app.exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_EQ(app.exits, 1);
    std::vector<std::string> statuses;
    for (const auto& n : app.notice_texts()) {
        if (n != "progress" && n != "available") statuses.push_back(n);
    }
    // The two runs race, so the refusal may come before or after PENDING; only the set of statuses
    // is fixed.
    EXPECT_THAT(statuses, UnorderedElementsAre("PENDING", std::string("ERROR:") + kInstallRunning, "DOWNLOADED"));
    std::size_t package_requests = 0;
    // Each match adds one. The refused run must give up before it asks for the package, which
    // leaves a single request.
    for (const auto& path : server.paths()) package_requests += path == "/package";
    EXPECT_EQ(package_requests, 1u);
}

TEST_F(FlowTest, ARequestWhileAnInstallationRunsEndsWithAnError) {
    // An installation holds the slot for the whole test.
    app.options.installing->store(true);
    answers = {true};
    app.build();
    app.run([&](const core::ApplicationHandle& handle) { updater::check_with_prompt(handle); });
    ASSERT_EQ(questions.size(), 1u);  // the Yes came, and still nothing installs
    ASSERT_EQ(app.page_events().size(), 1u);
    // The text is pasted into the JSON as it stands, which works only while it holds nothing that
    // JSON would escape.
    EXPECT_EQ(app.page_events()[0].payload, std::string(R"({"status":"ERROR","error":")") + kInstallRunning + "\"}");

    // The same refusal again, now reached through the install listener instead of the prompt.
    UpdaterApp driven;
    configure(driven);
    driven.context.settings.selfUpdate.promptDialog = false;
    driven.options.installing->store(true);
    const auto& handle = driven.build();
    updater::start_updater(handle);
    driven.run([&](const core::ApplicationHandle& h) {
        raise(h, "zavik://update");
        ASSERT_TRUE(driven.wait_notices(1));
        for (int i = 0; i < 200 && driven.notices().size() < 2; ++i) {
            raise(h, "zavik://update-install");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(driven.wait_notices(2));
    });
    // PENDING is absent: a run that finds the slot taken ends before it reports that status.
    EXPECT_THAT(page_event_names_of(driven), ElementsAre("zavik://update-available", "ERROR"));
    EXPECT_THAT(driven.notice_texts(), ElementsAre("available", std::string("ERROR:") + kInstallRunning));
    for (const auto& path : server.paths()) EXPECT_NE(path, "/package");
    EXPECT_EQ(app.exits + driven.exits, 0);
}

// A manifest endpoint that holds every request until released (or a long
// while passes), then answers 204: nothing newer. Counts the requests it
// holds at once.
struct HeldEndpoint {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int open = 0;
    int most_open = 0;

    void hold(int fd) {
        {
            std::unique_lock lock(mutex);
            // Count and peak change under one lock, so two overlapping requests always leave a
            // peak of at least 2.
            most_open = std::max(most_open, ++open);
            changed.notify_all();
            // Once released, the flag stays set, so later requests pass straight through. The time
            // limit matters because `RawEndpoint` joins its handler threads when it goes.
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
            --open;
        }
        // Sent outside the lock, so a slow client does not hold up the other requests or the test.
        send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
    // Counts requests held at this moment, not all that ever came: `open` falls again as they
    // leave, so wait before calling `release()`.
    bool wait_open(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return open >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// The attack: a page raises "zavik://update" as fast as it can against an
// endpoint that answers slowly. One check runs; every request meanwhile is
// folded into one more after it, and the other tasks still find workers.
TEST_F(FlowTest, OneCheckAtATimeAndRequestsMeanwhileFoldIntoOneMore) {
    for (bool prompting : {false, true}) {
        SCOPED_TRACE(prompting ? "prompting" : "event-driven");
        auto held = std::make_shared<HeldEndpoint>();
        RawEndpoint endpoint([held](int fd, const std::string&) { held->hold(fd); });
        // Declared after `endpoint` and so destroyed before it: a request still held is let go
        // before the endpoint joins its threads. Otherwise a failed assertion could cost the full
        // 30 seconds.
        struct Release {
            HeldEndpoint& held;
            ~Release() { held.release(); }
        } release_at_end{*held};
        UpdaterApp local;
        configure(local);
        local.context.settings.selfUpdate.promptDialog = prompting;
        local.context.settings.selfUpdate.updateUrls = {*base::Url::parse(endpoint.url("/manifest"))};
        questions.clear();
        const auto& handle = local.build();
        updater::start_updater(handle);  // prompting: the start-up check runs now
        local.run([&](const core::ApplicationHandle& h) {
            // All of these are raised before the release. Event-driven, the first starts a check
            // and 599 fold into one more; prompting, the start-up check is already under way and
            // all 600 fold. Either way two checks run.
            for (int i = 0; i < 600; ++i) raise(h, "zavik://update");
            ASSERT_TRUE(held->wait_open(1));
            // Shared with the task, so the promise stays alive even if the wait below gives up
            // first.
            auto answered = std::make_shared<std::promise<void>>();
            auto future = answered->get_future();
            core::start_task([answered] { answered->set_value(); });
            EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            held->release();
            // The second check is not held, as the endpoint is already released; each 204 yields
            // one UPTODATE.
            ASSERT_TRUE(local.wait_notices(2));
        });
        EXPECT_EQ(held->most_open, 1);
        EXPECT_EQ(endpoint.paths().size(), 2u);
        EXPECT_THAT(local.notice_texts(), ElementsAre("UPTODATE", "UPTODATE"));
        EXPECT_TRUE(questions.empty());
    }
}

TEST_F(FlowTest, RestartAfterAnInstallationIsTheProcessModulesRelaunch) {
    // An installation that returns, as on a host whose installer does not
    // end the process; then Yes to the restart question.
    answers = {true, true};
    // Counts without throwing, unlike the hook the application starts with, so the flow goes on to
    // DONE and the restart question.
    app.options.install_host.exit_process = [this](int) { ++app.exits; };
    // Sleeps far longer than the 5 seconds the restart hook waits, so within that wait only the
    // kill can end it.
    auto tracked = core::services::spawn_child([] {
        core::services::ChildCommand sleeper("/bin/sleep");
        sleeper.args = {"30"};
        return sleeper;
    }());
    ASSERT_TRUE(tracked);
    const auto pid = tracked->handle.pid();
    std::vector<std::string> steps;
    app.options.process_actions = core::endpoints::process::ProcessActions{
        .kill_children = [&] { steps.push_back("kill"); core::services::kill_all_children(); },
        .exit = [](std::int32_t) { ADD_FAILURE() << "no exit expected"; },
        .restart = [&]() -> std::expected<void, base::IoError> {
            // The child was killed before the relaunch: its waiter sees its end.
            bool gone = false;
            for (int i = 0; i < 500 && !gone; ++i) {
                gone = !core::services::child_is_registered(pid);
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            steps.push_back(gone ? "restart after the child ended" : "restart with the child alive");
            // Returning an error keeps the test process alive and leads into the failure report;
            // ENOENT is what yields "os error 2" in the expected text.
            return std::unexpected(base::IoError::from_errno(ENOENT));
        },
    };
    app.build();
    testing::internal::CaptureStderr();
    app.run([&](const core::ApplicationHandle& handle) { updater::check_with_prompt(handle); });
    const std::string written = testing::internal::GetCapturedStderr();
    // Needed only if the flow did not kill the child: the loop below reads events until there are
    // no more, and would otherwise wait for the sleep to finish.
    if (core::services::child_is_registered(pid)) (void)core::services::ChildHandle::kill(tracked->handle);
    while (tracked->events.receive()) {
    }

    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1].title, "Ready to Restart");
    EXPECT_EQ(app.exits, 1);
    EXPECT_THAT(steps, ElementsAre("kill", "restart after the child ended"));
    // A relaunch that failed is reported as the process module reports it,
    // and the pages are told.
    EXPECT_THAT(written, ::testing::HasSubstr("failed to restart app: No such file or directory (os error 2)\n"));
    // The installation itself succeeded, so DONE is sent first and the failed relaunch adds an
    // ERROR after it.
    EXPECT_THAT(page_event_names(), ElementsAre("progress", "DOWNLOADED", "DONE", "ERROR"));
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    EXPECT_EQ(app.page_events().back().payload,
              R"x({"status":"ERROR","error":"failed to restart app: No such file or directory (os error 2)"})x");
}

TEST_F(FlowTest, StartModes) {
    // Shipped settings: one prompting check at start, one more per request.
    {
        const auto& handle = app.build();
        updater::start_updater(handle);
        app.run([&](const core::ApplicationHandle& h) {
            for (int i = 0; i < 500 && questions.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            raise(h, "zavik://update");
            for (int i = 0; i < 500 && questions.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // No answers are set, so both questions get No and the pages hear nothing.
        EXPECT_EQ(questions.size(), 2u);
        EXPECT_THAT(page_event_names(), IsEmpty());
    }
    // Disabled: neither event does anything.
    {
        UpdaterApp disabled;
        configure(disabled);
        disabled.context.settings.selfUpdate.enabled = false;
        // `questions` belongs to the fixture and every configured application adds to it, so the
        // earlier two have to go.
        questions.clear();
        const auto& handle = disabled.build();
        updater::start_updater(handle);
        disabled.run([&](const core::ApplicationHandle& h) {
            raise(h, "zavik://update");
            raise(h, "zavik://update-install");
            // There is no event to wait for when nothing should happen, so a fixed pause gives a
            // stray check the chance to appear.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        EXPECT_TRUE(questions.empty());
        EXPECT_TRUE(disabled.notices().empty());
        EXPECT_TRUE(disabled.page_events().empty());
    }
    // Event-driven without URLs: the check's text for a missing URL.
    {
        UpdaterApp no_urls;
        configure(no_urls);
        no_urls.context.settings.selfUpdate.promptDialog = false;
        // The prompting flow stays silent without URLs; the event-driven one reports an error.
        no_urls.context.settings.selfUpdate.updateUrls.clear();
        const auto& handle = no_urls.build();
        updater::start_updater(handle);
        no_urls.run([&](const core::ApplicationHandle& h) {
            raise(h, "zavik://update");
            ASSERT_TRUE(no_urls.wait_notices(1));
        });
        EXPECT_THAT(no_urls.notice_texts(),
                    ElementsAre("ERROR:Unable to prepare the updater: Unable to check update, `url` is required."));
    }
}

}  // namespace

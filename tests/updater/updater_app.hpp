#pragma once
// An application on the headless backend whose updater is set up by the
// test. `run` hands the main thread to the event loop, runs the body on a
// worker and ends the loop once the body is done and every message queued
// before has been carried out; the notices the application received and the
// page events every window was sent are kept.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/generated_context.hpp"
#include "core/application/app.hpp"
#include "core/startup/startup.hpp"
#include "platform/toolkit/headless/headless_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "tests/core/fs_test_util.hpp"
#include "updater/updater_events.hpp"
#include "updater/updater_options.hpp"

namespace updatertest {

namespace headless = zavik::platform::toolkit::headless;
using N = zavik::updater::UpdaterNotification;

// One page event as a window received it: name and payload JSON text.
struct PageEvent {
    std::string event;
    std::string payload;
    bool operator==(const PageEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PageEvent& e) { return os << e.event << " " << e.payload; }

// "UPTODATE", "ERROR:<text>", "progress", "available", ... for one notice.
inline std::string notice_text(const N& notice) {
    if (const auto* p = std::get_if<N::DownloadProgress>(&notice.value)) {
        (void)p;
        return "progress";
    }
    if (std::holds_alternative<N::UpdateAvailable>(notice.value)) return "available";
    if (const auto* e = std::get_if<N::Error>(&notice.value)) return "ERROR:" + e->message;
    return std::string(zavik::updater::update_status_name(notice));
}

// Thrown by the test's process exit: nothing after a launched installer runs.
struct ProcessEnded {};

class UpdaterApp {
public:
    fstest::TempDir data_home;
    fstest::EnvGuard env;
    zavik::config::GeneratedContext context = zavik::config::generated_context();
    zavik::updater::UpdaterOptions options = zavik::updater::windows_updater_options();
    headless::HeadlessEventLoop* loop = nullptr;
    // The machine: SYSTEMROOT and the temporary folder under `machine`.
    fstest::TempDir machine;
    std::filesystem::path sysroot = machine.path() / "Windows";
    std::filesystem::path temp = machine.path() / "temp";
    std::atomic<int> exits{0};

    UpdaterApp() {
        env.set("XDG_DATA_HOME", data_home.str());
        context.settings.selfUpdate.updateUrls.clear();
        std::filesystem::create_directories(temp);
        options.install_host.temp_dir = temp;
        options.install_host.system_root = [root = sysroot.native()] { return std::optional<std::string>(root); };
        options.install_host.exit_process = [this](int) {
            ++exits;
            throw ProcessEnded{};
        };
        options.process_actions = zavik::core::endpoints::process::ProcessActions{
            .kill_children = [] { ADD_FAILURE() << "no restart expected"; },
            .exit = [](std::int32_t) { ADD_FAILURE() << "no exit expected"; },
            .restart = []() -> std::expected<void, zavik::base::IoError> {
                ADD_FAILURE() << "no restart expected";
                return {};
            },
        };
    }

    // Builds the application with the context and options as the test left them.
    const zavik::core::ApplicationHandle& build() {
        auto owned = std::make_unique<headless::HeadlessEventLoop>();
        loop = owned.get();
        auto built = zavik::core::build_application(zavik::core::new_application_builder(), context, std::move(owned));
        EXPECT_TRUE(built) << built.error().debug();
        app_.emplace(std::move(*built));
        app_->handle.manager()->state()->manage(options);
        return app_->handle;
    }
    const zavik::core::ApplicationHandle& handle() const { return app_->handle; }

    // Waits, on the worker, until the application holds `count` notices.
    bool wait_notices(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return notices_.size() >= count; });
    }

    void run(std::function<void(const zavik::core::ApplicationHandle&)> body) {
        std::thread worker;
        auto handle = app_->handle;
        auto* headless_loop = loop;
        zavik::core::run_application(
            std::move(*app_),
            [&, handle, headless_loop](const zavik::core::ApplicationHandle&, const zavik::core::RunEvent& event) {
                if (event.is<zavik::core::RunEvent::Ready>()) {
                    worker = std::thread([&, handle, headless_loop] {
                        body(handle);
                        // Behind every message the body's flows queued.
                        (void)zavik::runtime::post_loop_message(
                            handle.loop(), zavik::runtime::LoopMessage(zavik::runtime::LoopMessage::Job{[&, headless_loop] {
                                collect_page_events(*headless_loop);
                                headless_loop->quit(0);
                            }}));
                    });
                }
                if (const auto* user = event.get_if<zavik::core::RunEvent::UserEvent>()) {
                    if (const auto* notice = std::any_cast<N>(&user->payload)) {
                        std::lock_guard lock(mutex_);
                        notices_.push_back(*notice);
                        changed_.notify_all();
                    }
                }
            },
            [](int) {});
        worker.join();
    }

    std::vector<N> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::vector<std::string> notice_texts() {
        std::vector<std::string> out;
        for (const auto& n : notices()) out.push_back(notice_text(n));
        return out;
    }
    // The updater's page events of the first window, in arrival order.
    const std::vector<PageEvent>& page_events() const { return page_events_; }

private:
    void collect_page_events(headless::HeadlessEventLoop& headless_loop) {
        static const std::regex pattern(
            R"re(fn\(\{event: "(zavik://update[^"]*)", windowLabel: null, payload: (.*)\}\) \}\)\(\)$)re");
        auto ids = headless_loop.windows();
        if (ids.empty()) return;
        for (const auto& script : headless_loop.webview(ids.front())->scripts_run()) {
            std::smatch match;
            if (std::regex_search(script, match, pattern)) page_events_.push_back({match[1], match[2]});
        }
    }

    std::optional<zavik::core::Application> app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<N> notices_;
    std::vector<PageEvent> page_events_;
};

}  // namespace updatertest

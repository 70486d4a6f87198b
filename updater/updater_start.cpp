/*
 * Runs update checks and carries a found release through to installation, reporting the steps to
 * the application's pages as notifications. Requests from start-up or from the update event pass
 * through the check gate and run as tasks; the prompting flow then asks the user and installs in
 * the same task, while the notifying flow announces the release and leaves a one-time listener
 * that installs when a page asks. Both routes download through the same helper and must first take
 * the shared install slot, because the listener's installation runs outside the gate. Listeners
 * hold the application weakly and do nothing once it is gone.
 */
#include "updater/updater_start.hpp"

#include <fmt/format.h>

#include "core/application/async_runtime.hpp"
#include "core/endpoints/process_actions.hpp"
#include "core/events/event.hpp"
#include "updater/download.hpp"
#include "updater/updater_events.hpp"
#include "updater/updater_options.hpp"

namespace zavik::updater {
namespace {

using N = UpdaterNotification;

void send(const core::ApplicationHandle& app, N::Value value) { emit_updater_notification(app, N{std::move(value)}); }

// Only one download and installation runs at a time: two would fetch the
// package twice and race their installers. A further request while one runs
// ends with an ERROR status of this text.
constexpr std::string_view kInstallRunning = "An update is already being installed; only one installation runs at a time";

// Holds the options' installing flag for the length of a scope, so that every return path gives it
// back. Callers must look at taken() before they install, since construction succeeds either way.
class InstallSlot {
public:
    explicit InstallSlot(const UpdaterOptions& options) : flag_(options.installing) {
        bool expected = false;
        // Test and set in one atomic step: of two threads that both find the flag false, one gets
        // true here and the other false.
        taken_ = flag_->compare_exchange_strong(expected, true);
    }
    ~InstallSlot() {
        // Only the slot that set the flag clears it. A refused slot that cleared it would let a
        // third request in beside the running installation.
        if (taken_) flag_->store(false);
    }
    InstallSlot(const InstallSlot&) = delete;
    InstallSlot& operator=(const InstallSlot&) = delete;
    bool taken() const { return taken_; }

private:
    // A shared owner, so the flag outlives the options it was taken from if they go first.
    std::shared_ptr<std::atomic<bool>> flag_;
    bool taken_ = false;
};

std::vector<std::string> url_texts(const config::AppSettings& settings) {
    std::vector<std::string> urls;
    for (const auto& url : settings.selfUpdate.updateUrls) urls.push_back(url.str());
    return urls;
}

UpdateCheck build_check(const core::ApplicationHandle& app, std::vector<std::string> urls) {
    UpdateCheck check = new_update_check(app);
    check.urls = std::move(urls);
    check.current_version = app.manager()->package_info().version;
    check.target = updater_options(app).target;
    return check;
}

// Whether the check's failure, or a release that is not newer, was reported.
const UpdateOffer* report_check(const core::ApplicationHandle& app,
                                const std::expected<UpdateOffer, core::UpdaterError>& result) {
    // "Nothing new" arrives in two forms, as an UpToDate error or as an offer with should_update
    // false, and both are sent as UpToDate. Other errors are sent as text. In these cases the
    // caller gets null and has nothing left to report.
    if (!result) {
        if (result.error().is<core::UpdaterError::UpToDate>()) {
            send(app, N::UpToDate{});
        } else {
            send(app, N::Error{result.error().message()});
        }
        return nullptr;
    }
    if (!result->should_update) {
        send(app, N::UpToDate{});
        return nullptr;
    }
    // Points into the caller's result, which must therefore be a named variable that outlives each
    // use of the offer; a temporary would leave it dangling.
    return &*result;
}

using CheckFlow = void (*)(core::ApplicationHandle);

// Runs the flow as a task; when it ends, the check folded in meanwhile (if
// any) starts, also when the flow ended by an exception.
void run_gated(std::shared_ptr<CheckGate> gate, core::ApplicationHandle app, CheckFlow flow) {
    core::start_task([gate = std::move(gate), app = std::move(app), flow]() mutable {
        // Declared before the flow is called, so its destructor runs after the flow, on return or
        // while unwinding. Its references are to the task's own captures, which are still alive
        // then.
        struct Next {
            std::shared_ptr<CheckGate>& gate;
            core::ApplicationHandle& app;
            CheckFlow flow;
            ~Next() {
                // The follow-up is a new task with its own copies of the handles, not a nested
                // call, so repeated requests do not deepen the stack.
                if (gate->finish()) run_gated(gate, app, flow);
            }
        } next{gate, app, flow};
        flow(app);
    });
}

// A check asked for at start or by "zavik://update": started now, or folded
// into the one that follows the running check.
void request_check(core::ApplicationHandle app, CheckFlow flow) {
    std::shared_ptr<CheckGate> gate = updater_options(app).checks;
    // False means that a check is already running and has noted this request; the Next guard of
    // that run starts the follow-up.
    if (!gate->request()) return;
    run_gated(std::move(gate), std::move(app), flow);
}

// Both callbacks refer to the application inside the offer, so the offer has to stay alive until
// the call returns.
std::expected<void, core::UpdaterError> download_notifying(const UpdateOffer& offer, const std::string& key) {
    const core::ApplicationHandle& app = offer.app;
    return download_and_install_update(
        offer, key, [&](std::size_t chunk, std::optional<std::uint64_t> length) { emit_download_progress(app, chunk, length); },
        [&] { send(app, N::Downloaded{}); });
}

}  // namespace

std::string update_prompt_title(std::string_view package_name) {
    return fmt::format("A new version of {} is available! ", package_name);
}

// With package "App", version 1.2.0 and current version 1.1.0 the first line reads "App 1.2.0 is
// now available -- you have 1.1.0." The notes come last and unchanged, so they may span many lines
// or be empty.
std::string update_prompt_message(std::string_view package_name, std::string_view version,
                                  std::string_view current_version, std::string_view notes) {
    return fmt::format(
        "{} {} is now available -- you have {}.\n\nWould you like to install it now?\n\nRelease Notes:\n{}",
        package_name, version, current_version, notes);
}

UpdateCheck update_check_from_settings(const core::ApplicationHandle& app) {
    return build_check(app, url_texts(*app.manager()->settings()));
}

void check_with_prompt(core::ApplicationHandle app) {
    const auto settings = app.manager()->settings();
    // Without URLs this flow ends silently. check_and_notify has no such test and passes the empty
    // list on to the fetch.
    if (settings->selfUpdate.updateUrls.empty()) return;
    const std::string key = settings->selfUpdate.verifyKey;
    const config::AppPackageInfo package = app.manager()->package_info();

    auto result = fetch_update_offer(build_check(app, url_texts(*settings)));
    const UpdateOffer* offer = report_check(app, result);
    if (offer == nullptr) return;

    const UpdaterOptions& options = updater_options(app);
    auto windows = app.manager()->windows_snapshot();
    // Points into the local snapshot, which must live until the restart question below has used it
    // too. Without a window the questions have no parent.
    const core::WindowHandle* parent = windows.empty() ? nullptr : &windows.front();
    const std::string notes = offer->body.value_or("");
    if (!options.ask) return;  // no one to ask: the answer is No
    bool yes = options.ask(app, parent, update_prompt_title(package.name),
                           update_prompt_message(package.name, offer->version, offer->current_version.to_string(), notes));
    if (!yes) return;

    {
        // Taken only after a Yes and released at the end of this block, so neither question blocks
        // an installation started elsewhere while it waits for the user.
        InstallSlot slot(options);
        if (!slot.taken()) {
            send(app, N::Error{std::string(kInstallRunning)});
            return;
        }
        if (auto installed = download_notifying(*offer, key); !installed) {
            send(app, N::Error{installed.error().message()});
            return;
        }
    }
    // Sent before the restart question, so the pages learn of the finished installation even when
    // the user declines to restart.
    send(app, N::Done{});
    if (!options.ask(app, parent, "Ready to Restart",
                     "The installation was successful, do you want to restart the application now?")) {
        return;
    }
    // The process module's relaunch: tracked children are killed first. A
    // restart that could not start the new process is written to the error
    // stream there and told to the pages here; the client goes on.
    auto restarted = options.process_actions ? core::endpoints::process::restart_application(*options.process_actions)
                                             : core::endpoints::process::restart_application(app);
    if (!restarted) send(app, N::Error{restarted.error().render()});
}

void check_and_notify(core::ApplicationHandle app) {
    auto result = fetch_update_offer(update_check_from_settings(app));
    const UpdateOffer* offer = report_check(app, result);
    if (offer == nullptr) return;

    emit_to_every_window(app, kUpdateAvailableEvent,
                         serialize_update_available_payload(offer->version, offer->date, offer->body));
    post_updater_notice(app, N{N::UpdateAvailable{offer->body.value_or(""), offer->date, offer->version}});

    // Registered after the announcement, so a page cannot ask before it knows.
    // The listener is the manager's own: it holds the application weakly.
    UpdateOffer stored = *offer;
    // The manager keeps the listener and the listener keeps this offer, so a manager left in the
    // offer's handle would be kept alive by its own listener. The install event puts a live handle
    // back into a copy.
    stored.app = stored.app.with_manager(nullptr);
    auto held = std::make_shared<const UpdateOffer>(std::move(stored));
    core::add_event_listener_once(*app.manager()->listeners(), kUpdateInstallEvent, std::nullopt,
                                  [held, weak = core::WeakApplicationHandle(app)](const core::ListenerEvent&) {
                                      auto live = weak.lock();
                                      if (!live) return;
                                      UpdateOffer offer = *held;
                                      offer.app = std::move(*live);
                                      // Started as a task so that the download does not run inside
                                      // the event's delivery. The task owns its offer, independent
                                      // of the listener, which is gone after one event.
                                      core::start_task([offer = std::move(offer)] { download_and_install_notifying(offer); });
                                  });
}

void download_and_install_notifying(UpdateOffer offer) {
    const core::ApplicationHandle app = offer.app;
    // Held to the end of the function. It comes before the Pending notice, so a refused request
    // gets the error alone and pages do not see a second installation begin.
    InstallSlot slot(updater_options(app));
    if (!slot.taken()) {
        send(app, N::Error{std::string(kInstallRunning)});
        return;
    }
    send(app, N::Pending{});
    const std::string key = app.manager()->settings()->selfUpdate.verifyKey;
    if (auto installed = download_notifying(offer, key); !installed) {
        send(app, N::Error{installed.error().message()});
        return;
    }
    send(app, N::Done{});
}

void listen_for_update_requests(const core::ApplicationHandle& app) {
    core::add_event_listener(*app.manager()->listeners(), kUpdateEvent, std::nullopt,
                             [weak = core::WeakApplicationHandle(app)](const core::ListenerEvent&) {
                                 auto live = weak.lock();
                                 if (!live) return;
                                 request_check(std::move(*live), &check_and_notify);
                             });
}

void start_updater(const core::ApplicationHandle& app) {
    const auto& self_update = app.manager()->settings()->selfUpdate;
    if (!self_update.enabled) return;
    if (!self_update.promptDialog) {
        listen_for_update_requests(app);
        return;
    }
    // Goes through the same gate as the listener below, so an update event that arrives during the
    // start-up check is folded into a follow-up and does not open a second prompt beside it.
    request_check(core::clone_application_handle(app), &check_with_prompt);
    core::add_event_listener(*app.manager()->listeners(), kUpdateEvent, std::nullopt,
                             [weak = core::WeakApplicationHandle(app)](const core::ListenerEvent&) {
                                 auto live = weak.lock();
                                 if (!live) return;
                                 request_check(std::move(*live), &check_with_prompt);
                             });
}

}  // namespace zavik::updater

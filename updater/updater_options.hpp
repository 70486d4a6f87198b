#pragma once
// How the updater of one application is set up: the target it checks for,
// the way it sends requests, asks the user and installs. Kept in the
// application's managed state; an application without it gets the host's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/application/manager.hpp"
#include "core/endpoints/process_actions.hpp"
#include "updater/check_gate.hpp"
#include "updater/update_http.hpp"
#include "updater/windows_install.hpp"

namespace zavik::updater {

// The installation each target gets after verification.
enum class InstallKind { windows, unsupported };

// A Yes/No question shown to the user, parented to the window when one is
// given; true for Yes. Waits for the answer.
using YesNoPrompt = std::function<bool(const core::ApplicationHandle& app, const core::WindowHandle* parent,
                                       std::string title, std::string message)>;

// The most bytes of a package held in memory.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
// The most bytes of a release manifest, after any content decoding. A real
// manifest is a few KiB (a signature is about 400 bytes per platform); this
// leaves room for long notes and many platforms while the parsed document
// stays within some tens of MiB.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{4} << 20;

struct UpdaterOptions {
    // The configured updater target; replaces `os` in "{{target}}" and as
    // the platforms key when set.
    std::optional<std::string> target;
    // The host's operating-system and architecture names.
    std::string os;
    std::string arch;
    InstallKind install = InstallKind::unsupported;
    UpdateSend send;
    YesNoPrompt ask;
    InstallHost install_host;
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    std::uint64_t max_manifest_bytes = kMaxManifestBytes;
    // A check or download slower than `low_speed_bytes` per second for
    // `low_speed_seconds` in a row is given up.
    long low_speed_bytes = 1;
    long low_speed_seconds = 60;
    // Each endpoint of a check is given up after this long in all (connection,
    // redirects and body), as a stall is: a manifest dripped just above the
    // low-speed bound would otherwise hold its check for days.
    std::chrono::nanoseconds endpoint_deadline = std::chrono::seconds(30);
    // The kill and relaunch steps of the restart after an installation that
    // returned; unset: the process module's own.
    std::optional<core::endpoints::process::ProcessActions> process_actions;
    // Set while a download and installation runs; shared by copies.
    std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
    // The checks started by the start-up and "zavik://update"; shared by copies.
    std::shared_ptr<CheckGate> checks = std::make_shared<CheckGate>();
};

// The running host: "linux" with its architecture, no installation, the
// system's sender, install host and Yes/No question.
UpdaterOptions host_updater_options();
// The options of a Windows machine on x86_64 with the system's sender and
// install host: what tests use to drive the installers.
UpdaterOptions windows_updater_options();

// The application's stored options, else the host's.
const UpdaterOptions& updater_options(const core::ApplicationHandle& app);

}  // namespace zavik::updater

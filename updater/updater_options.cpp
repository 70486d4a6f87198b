/*
 * Builds the updater's settings and picks the ones that apply to an application. The host's
 * options combine the architecture from uname with the system's sender and install host; the
 * Windows ones are a copy with target and installation kind replaced, so both send and ask alike.
 */
#include "updater/updater_options.hpp"

#include <sys/utsname.h>

#include "core/services/dialogs.hpp"

namespace zavik::updater {
namespace {

std::string host_arch() {
    struct utsname names {};
    if (::uname(&names) != 0) return "x86_64";
    std::string machine = names.machine;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "i686";
    // Tested before the "arm" prefix, which would otherwise turn arm64 into armv7; armv7l does
    // reach that test and becomes armv7.
    if (machine == "arm64") return "aarch64";
    if (machine.starts_with("arm")) return "armv7";
    return machine;
}

}  // namespace

UpdaterOptions host_updater_options() {
    UpdaterOptions options;
    options.os = "linux";
    options.arch = host_arch();
    options.install = InstallKind::unsupported;
    options.send = system_update_sender();
    options.install_host = system_install_host();
    // A question that cannot be shown counts as No: nothing installs unasked.
    options.ask = [](const core::ApplicationHandle& app, const core::WindowHandle* parent, std::string title,
                     std::string message) {
        return core::services::ask_yes_no_owned(app, parent, std::move(title), std::move(message)).value_or(false);
    };
    return options;
}

UpdaterOptions windows_updater_options() {
    UpdaterOptions options = host_updater_options();
    options.os = "windows";
    options.arch = "x86_64";
    options.install = InstallKind::windows;
    return options;
}

const UpdaterOptions& updater_options(const core::ApplicationHandle& app) {
    if (const auto* stored = app.manager()->state()->find<UpdaterOptions>()) return *stored;
    // Built once and shared by the applications that stored no options, so they also share one
    // installing flag and one check gate.
    static const UpdaterOptions host = host_updater_options();
    return host;
}

}  // namespace zavik::updater

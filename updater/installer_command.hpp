#pragma once
// The command lines of the Windows installers, as pure text: the same on
// every host, so they are tested here exactly as Windows would get them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace zavik::updater {

// One launch argument as it goes inside LAUNCHAPPARGS="...".
std::string quote_launch_arg(std::string_view argument);

// The MSI path between double quotes.
std::string quote_msi_path(std::string_view path);

// "/S /R /NS", "/P /R /NS" or nothing, by mode.
std::vector<std::string> exe_installer_mode_args(config::InstallerUiMode mode);

// The parameter text of the executable installer: the mode's arguments,
// "/UPDATE", "/ARGS", the launch arguments, then `installerArgs`. A launch
// argument that holds blanks, tabs or quotes is protected by the Windows
// command-line rules, so the installer gets it back whole. An installer
// argument goes as written, unless it holds a blank or tab and no quote:
// then it is protected the same way.
std::string exe_installer_parameters(config::InstallerUiMode mode, std::span<const std::string> launch_args,
                                     std::span<const std::string> installer_args);

// The parameter text of msiexec: "/i", the quoted MSI path, the mode's
// switch, "/promptrestart", `installerArgs`, "AUTOLAUNCHAPP=True" and
// LAUNCHAPPARGS="..." with every launch argument. msiexec parses its own
// command line, so an installer argument goes as written
// (INSTALLDIR="C:\Program Files\X" stays so); only one with a blank or tab
// and no quote is kept whole, as NAME="value" or between quotes.
std::string msiexec_parameters(config::InstallerUiMode mode, std::string_view quoted_msi_path,
                               std::span<const std::string> launch_args, std::span<const std::string> installer_args);

// "<SYSTEMROOT>\System32\<program>"; none when SYSTEMROOT is unknown, so a
// program is never looked up by its bare name.
std::optional<std::string> system32_program(const std::optional<std::string>& system_root, std::string_view program);

// "Update <file name without every ".exe"> - Skip UAC".
std::string elevated_task_name(std::string_view executable_file_name);

}  // namespace zavik::updater

#pragma once
// The shell access scope: which programs a page may run, with which
// arguments, and which targets it may open with the system. Built once at
// start, immutable after, read by any number of tasks without a lock.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/regex.hpp"
#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "config/settings.hpp"
#include "core/errors/api_error.hpp"
#include "core/errors/shell_scope_error.hpp"
#include "core/scope/execute_args.hpp"
#include "core/services/child_process.hpp"
#include "platform/os/open_action.hpp"

namespace zavik::core {

struct ShellAccessScope {
    config::AllowedCommands commands;
    std::optional<base::Regex> open_pattern;
    std::shared_ptr<platform::os::OpenAction> opener;
};

// Command paths get their leading path variable expanded; a path that does
// not expand stays as configured. A null opener is the system's.
ShellAccessScope build_shell_access_scope(const config::AppSettings& settings, const config::AppPackageInfo& package,
                                          const config::LaunchEnv& env, config::AllowedCommands commands,
                                          std::optional<base::Regex> open_pattern,
                                          std::shared_ptr<platform::os::OpenAction> opener = nullptr);

// The admitted command for a page's program name and arguments. A sidecar
// call passes the matched externalBin entry; a plain call passes none.
std::expected<services::ChildCommand, ShellScopeError> scope_prepare_command(
    const ShellAccessScope& scope, std::string_view name, const ExecuteArgs& args,
    std::optional<std::string_view> sidecar_entry);

enum class OpenWithProgram { Open, Start, XdgOpen, Gio, GnomeOpen, KdeOpen, WslView, Firefox, Chrome, Chromium, Safari };

// The page's "with" text, lower-cased, by exact name.
std::expected<OpenWithProgram, ApiError> program_from_name(std::string_view name);
std::string_view launch_name(OpenWithProgram program);

// Checks the target against the open pattern, then opens it: "open",
// "start" and no program with the default handler, "gio" as `gio open`,
// any other program with the target as its one argument.
std::expected<void, ShellScopeError> shell_scope_open(const ShellAccessScope& scope, const std::string& target,
                                                      std::optional<OpenWithProgram> program);

}  // namespace zavik::core

/*
 * Builds the parameter text of the two Windows installer kinds without running anything. The two
 * `..._parameters` functions collect parts in the order the installer is to read them and join
 * them with single blanks at the very end, so each part must carry its own quotes when it is
 * pushed. Launch arguments are quoted by the Windows argument rules for the executable installer,
 * but by quote_launch_arg for msiexec, where they sit inside an already quoted property value.
 */
#include "updater/installer_command.hpp"

#include <fmt/format.h>

#include "platform/os/windows_command_line.hpp"

namespace zavik::updater {
namespace {

// The search goes on behind the inserted text: turning one quote into four would otherwise find
// its own output and never end. `from` must not be empty, as an empty text is found at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

void append_protected(std::vector<std::string>& out, std::span<const std::string> args) {
    for (const auto& arg : args) out.push_back(platform::os::quote_windows_arg(arg));
}

// Joined with blanks, an argument with a blank or tab and no quote of its
// own falls apart; one that holds a quote was quoted by whoever wrote it.
bool falls_apart(std::string_view arg) {
    return arg.find_first_of(" \t") != std::string_view::npos && arg.find('"') == std::string_view::npos;
}

// The configured installer arguments go as written: each installer parses
// its own command line. Only one that would fall apart is kept whole, in
// the installer's own form.
void append_installer_args(std::vector<std::string>& out, std::span<const std::string> args, bool msiexec) {
    for (const auto& arg : args) {
        if (!falls_apart(arg)) {
            out.push_back(arg);
            continue;
        }
        // Only the first "=" splits: `DIR=C:\My Apps` becomes `DIR="C:\My Apps"`. Where the part
        // before it is empty or holds a blank, it is no property name and the argument is quoted
        // whole.
        const std::size_t eq = arg.find('=');
        const std::string_view name = eq == std::string::npos ? std::string_view() : std::string_view(arg).substr(0, eq);
        if (msiexec && !name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
            // msiexec's own form: PROPERTY="value".
            out.push_back(fmt::format("{}={}", name, platform::os::quote_windows_arg(std::string_view(arg).substr(eq + 1))));
        } else {
            out.push_back(platform::os::quote_windows_arg(arg));
        }
    }
}

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, " ")); }

}  // namespace

std::string quote_launch_arg(std::string_view argument) {
    // A doubled quote stands for one literal quote inside the property value, so this is an empty
    // quoted pair; without it an empty argument would vanish in the join.
    if (argument.empty()) return "\"\"\"\"";
    if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
    std::string text(argument);
    // Must come before the wrapping, or the outer quotes would be multiplied too: `a"b` ends as
    // `""a""""b""`.
    replace_all(text, "\"", "\"\"\"\"");
    if (text.starts_with('-')) {
        // The option name stays outside the quotes: `--dir=C:\My Apps` becomes `--dir=""C:\My
        // Apps""`.
        if (std::size_t eq = text.find('='); eq != std::string::npos) {
            return fmt::format("{}=\"\"{}\"\"", text.substr(0, eq), text.substr(eq + 1));
        }
    }
    return fmt::format("\"\"{}\"\"", text);
}

std::string quote_msi_path(std::string_view path) { return fmt::format("\"{}\"", path); }

std::vector<std::string> exe_installer_mode_args(config::InstallerUiMode mode) {
    switch (mode) {
        case config::InstallerUiMode::withPrompts: return {};
        case config::InstallerUiMode::silent: return {"/S", "/R", "/NS"};
        case config::InstallerUiMode::progressOnly: return {"/P", "/R", "/NS"};
    }
    return {"/P", "/R", "/NS"};
}

std::string exe_installer_parameters(config::InstallerUiMode mode, std::span<const std::string> launch_args,
                                     std::span<const std::string> installer_args) {
    std::vector<std::string> parts = exe_installer_mode_args(mode);
    parts.emplace_back("/UPDATE");
    parts.emplace_back("/ARGS");
    append_protected(parts, launch_args);
    append_installer_args(parts, installer_args, false);
    return join(parts);
}

// The path must come already quoted, since the join adds no quotes.
std::string msiexec_parameters(config::InstallerUiMode mode, std::string_view quoted_msi_path,
                               std::span<const std::string> launch_args, std::span<const std::string> installer_args) {
    std::vector<std::string> parts{"/i", std::string(quoted_msi_path), std::string(config::installer_switch(mode)),
                                   "/promptrestart"};
    append_installer_args(parts, installer_args, true);
    parts.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> quoted;
    for (const auto& arg : launch_args) quoted.push_back(quote_launch_arg(arg));
    // Launch arguments `a b` and `c` give `LAUNCHAPPARGS="""a b"" c"`; with none, the property is
    // still written, with an empty value.
    parts.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", join(quoted)));
    return join(parts);
}

std::optional<std::string> system32_program(const std::optional<std::string>& system_root, std::string_view program) {
    // An empty root is refused as well, because the path would then begin at the root of the
    // current drive.
    if (!system_root || system_root->empty()) return std::nullopt;
    return fmt::format("{}\\System32\\{}", *system_root, program);
}

std::string elevated_task_name(std::string_view executable_file_name) {
    std::string name(executable_file_name);
    replace_all(name, ".exe", "");
    return fmt::format("Update {} - Skip UAC", name);
}

}  // namespace zavik::updater

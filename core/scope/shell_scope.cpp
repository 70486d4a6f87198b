/*
 * Decides what a page may launch or open, and prepares or performs it. Building the scope expands
 * the configured command paths once, so that later calls only read it. A launch looks up the
 * command by name, checks that the call and the entry agree on being a sidecar, settles the
 * arguments, and only then creates the child command, which it returns without starting. Opening a
 * target is a separate path: the page's program text is mapped to an enum value, and the target is
 * checked against the open pattern before the opener sees it.
 */
#include "core/scope/shell_scope.hpp"

#include <array>
#include <utility>

#include "base/decode.hpp"
#include "core/paths/base_directory.hpp"

namespace zavik::core {
namespace {

struct ProgramName {
    std::string_view accepted;
    OpenWithProgram program;
};

// The accepted names must be lower case, because program_from_name lower-cases its input before
// comparing. The size must equal the number of rows: a spare element would be zero-initialised to
// an empty name that maps to Open.
constexpr std::array<ProgramName, 12> kPrograms{{
    {"open", OpenWithProgram::Open},
    {"start", OpenWithProgram::Start},
    {"xdg-open", OpenWithProgram::XdgOpen},
    {"gio", OpenWithProgram::Gio},
    {"gnome-open", OpenWithProgram::GnomeOpen},
    {"kde-open", OpenWithProgram::KdeOpen},
    {"wslview", OpenWithProgram::WslView},
    {"firefox", OpenWithProgram::Firefox},
    {"chrome", OpenWithProgram::Chrome},
    {"google chrome", OpenWithProgram::Chrome},
    {"chromium", OpenWithProgram::Chromium},
    {"safari", OpenWithProgram::Safari},
}};

// A pattern admits the argument only when it matches all of it: a pattern
// written without anchors must not let "42; rm -rf ~" through as "42".
std::expected<std::string, ShellScopeError> check_scoped_arg(const config::AllowedArg& rule, std::size_t position,
                                                             const std::vector<std::string>& given) {
    // A literal rule yields its own text whatever the page gave at that position, yet it still
    // takes up the position. With the rules literal "-n" and a digits pattern, {"x", "42"} becomes
    // {"-n", "42"}, while {"42"} fails with MissingVar at position 1.
    if (const auto* literal = std::get_if<config::AllowedArg::Literal>(&rule.value)) return literal->text;
    const auto& pattern = std::get<base::Regex>(rule.value);
    if (position >= given.size()) return std::unexpected(ShellScopeError::MissingVar{position, pattern.pattern()});
    auto matched = pattern.is_full_match(given[position]);
    // A match that could not be carried out is refused in the same way as a mismatch.
    if (!matched || !*matched) return std::unexpected(ShellScopeError::Validation{position, pattern.pattern()});
    return given[position];
}

// The result has one argument per rule, in rule order; given arguments beyond the last rule are
// not read and do not reach the command. The first failing position ends the check.
std::expected<std::vector<std::string>, ShellScopeError> validate_scoped_args(
    const std::vector<config::AllowedArg>& rules, const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto arg = check_scoped_arg(rules[i], i, given);
        if (!arg) return std::unexpected(std::move(arg.error()));
        out.push_back(std::move(*arg));
    }
    return out;
}

// An empty rule list gives an empty argument list, not nullopt, so a command configured without
// arguments can run when the page passes none.
std::optional<std::vector<std::string>> literal_args_only(const std::vector<config::AllowedArg>& rules) {
    std::vector<std::string> out;
    for (const auto& rule : rules) {
        const auto* literal = std::get_if<config::AllowedArg::Literal>(&rule.value);
        if (!literal) return std::nullopt;
        out.push_back(literal->text);
    }
    return out;
}

std::expected<std::vector<std::string>, ShellScopeError> scoped_args(const config::AllowedCommand& entry,
                                                                      std::string_view name, const ExecuteArgs& args) {
    // With AnyArgs nothing is checked. A single string is passed on as one argument and is not
    // split at spaces.
    if (std::holds_alternative<config::AllowedCommand::AnyArgs>(entry.args)) {
        if (const auto* text = std::get_if<std::string>(&args.value)) return std::vector<std::string>{*text};
        if (const auto* list = std::get_if<std::vector<std::string>>(&args.value)) return *list;
        return std::vector<std::string>{};
    }
    const auto& rules = std::get<std::vector<config::AllowedArg>>(entry.args);
    // An empty list also goes this way, so a pattern rule then reports MissingVar rather than
    // InvalidInput.
    if (const auto* list = std::get_if<std::vector<std::string>>(&args.value)) return validate_scoped_args(rules, *list);
    const auto* text = std::get_if<std::string>(&args.value);
    // `text` is null when the page gave no arguments, and an empty string counts the same. The
    // call then succeeds only if the rules are all literals; a non-empty string under a rule list
    // is InvalidInput, because rules are matched by position in a list.
    if (!text || text->empty()) {
        if (auto literals = literal_args_only(rules)) return std::move(*literals);
    }
    return std::unexpected(ShellScopeError::InvalidInput{std::string(name)});
}

// The last component of an externalBin entry, as text.
std::string last_component(std::string_view entry) {
    std::filesystem::path path{std::string(entry)};
    auto name = path.filename();
    if (name.empty()) {
        // "bin/" or "/": the last non-empty part, or the root itself.
        auto trimmed = path.parent_path();
        name = trimmed.filename().empty() ? trimmed : trimmed.filename();
    }
    return name.string();
}

}  // namespace

ShellAccessScope build_shell_access_scope(const config::AppSettings& settings, const config::AppPackageInfo& package,
                                          const config::LaunchEnv& env, config::AllowedCommands commands,
                                          std::optional<base::Regex> open_pattern,
                                          std::shared_ptr<platform::os::OpenAction> opener) {
    // `commands` was taken by value, so the expansion changes this scope's own copy.
    for (auto& [name, entry] : commands) {
        if (auto expanded = expand_path_variables(settings, package, env, entry.command)) entry.command = *expanded;
    }
    if (!opener) opener = platform::os::system_open_action();
    return ShellAccessScope{std::move(commands), std::move(open_pattern), std::move(opener)};
}

std::expected<services::ChildCommand, ShellScopeError> scope_prepare_command(
    const ShellAccessScope& scope, std::string_view name, const ExecuteArgs& args,
    std::optional<std::string_view> sidecar_entry) {
    auto found = scope.commands.find(std::string(name));
    if (found == scope.commands.end()) return std::unexpected(ShellScopeError::NotFound{std::string(name)});
    const config::AllowedCommand& entry = found->second;
    // The mismatch is refused in both directions: a sidecar entry cannot be run by a plain call,
    // nor an ordinary entry by a sidecar call.
    if (entry.sidecar != sidecar_entry.has_value()) return std::unexpected(ShellScopeError::BadSidecarFlag{});
    auto arguments = scoped_args(entry, name, args);
    if (!arguments) return std::unexpected(std::move(arguments.error()));

    std::optional<services::ChildCommand> command;
    if (sidecar_entry) {
        // A sidecar is launched by the last component of the matched externalBin entry, so
        // "bin/tool" becomes "tool"; the configured entry.command is not used on this branch.
        auto sidecar = services::new_sidecar_command(last_component(*sidecar_entry));
        if (!sidecar) return std::unexpected(ShellScopeError::Sidecar{std::move(sidecar.error())});
        command = std::move(*sidecar);
    } else {
        command.emplace(entry.command.string());
    }
    // The assignment replaces the whole argument list, so the child gets exactly what scoped_args
    // admitted.
    command->args = std::move(*arguments);
    return std::move(*command);
}

std::expected<OpenWithProgram, ApiError> program_from_name(std::string_view name) {
    // Full Unicode lower-casing, as the other name rules do.
    const std::string lower = base::unicode_lower(name);
    for (const auto& entry : kPrograms) {
        // The whole name must be equal: "Google Chrome" is found, "google-chrome" is not. The
        // error below carries the name as the page wrote it.
        if (entry.accepted == lower) return entry.program;
    }
    return std::unexpected(ApiError(ApiError::UnknownProgramName{std::string(name)}));
}

// This is not the inverse of program_from_name: Chrome is accepted as "chrome" or "google chrome"
// but launched as "google-chrome". The return after the switch serves only values outside the
// enumerators.
std::string_view launch_name(OpenWithProgram program) {
    switch (program) {
        case OpenWithProgram::Open: return "open";
        case OpenWithProgram::Start: return "start";
        case OpenWithProgram::XdgOpen: return "xdg-open";
        case OpenWithProgram::Gio: return "gio";
        case OpenWithProgram::GnomeOpen: return "gnome-open";
        case OpenWithProgram::KdeOpen: return "kde-open";
        case OpenWithProgram::WslView: return "wslview";
        case OpenWithProgram::Firefox: return "firefox";
        case OpenWithProgram::Chrome: return "google-chrome";
        case OpenWithProgram::Chromium: return "chromium";
        case OpenWithProgram::Safari: return "safari";
    }
    return "open";
}

std::expected<void, ShellScopeError> shell_scope_open(const ShellAccessScope& scope, const std::string& target,
                                                      std::optional<OpenWithProgram> program) {
    // Without a pattern the target is not checked. The reported position is a fixed 0, as there is
    // just one target.
    if (scope.open_pattern) {
        auto matched = scope.open_pattern->is_match(target);
        if (!matched || !*matched) return std::unexpected(ShellScopeError::Validation{0, scope.open_pattern->pattern()});
    }
    // ShellAccessScope is a plain aggregate that can be made without build_shell_access_scope, so
    // the opener may still be null here.
    auto opener = scope.opener ? scope.opener : platform::os::system_open_action();
    std::expected<void, base::IoError> opened;
    // "open" and "start" name the default opener of other systems; here that
    // is the desktop's default handler.
    if (!program || *program == OpenWithProgram::Open || *program == OpenWithProgram::Start) {
        opened = opener->open_default(target);
    } else if (*program == OpenWithProgram::Gio) {
        // gio expects a subcommand first, so "open" goes before the target.
        opened = opener->open_with("gio", {"open"}, target);
    } else {
        opened = opener->open_with(std::string(launch_name(*program)), {}, target);
    }
    if (!opened) return std::unexpected(ShellScopeError::Io{opened.error()});
    return {};
}

}  // namespace zavik::core

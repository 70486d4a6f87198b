#include "core/bridge/dispatch.hpp"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "config/platform.hpp"
#include "core/application/async_runtime.hpp"
#include "core/paths/base_directory.hpp"
#include "core/endpoints/dialog.hpp"
#include "core/endpoints/event.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/http.hpp"
#include "core/endpoints/notification.hpp"
#include "core/endpoints/path.hpp"
#include "core/windows/window_prepare.hpp"
#include "core/bridge/reply.hpp"

namespace zavik::core {

namespace {

using endpoints::ModuleKind;

// The name between the first and the second backquote of an
// "unknown variant `x`, ..." text.
std::optional<std::string_view> unknown_variant_name(std::string_view text) {
    if (!text.starts_with("unknown variant")) return std::nullopt;
    auto open = text.find('`');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = text.find('`', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

std::expected<base::Json, ChainedError> event_run(const endpoints::event::Cmd& cmd, const CommandContext& context) {
    const SharedCoreManager& manager = context.window.manager();
    endpoints::event::EventContext events{manager->listeners(), context.window.page_window(), [manager] {
                                              std::vector<PageWindow> windows;
                                              for (const auto& window : manager->windows_snapshot()) {
                                                  windows.push_back(window.page_window());
                                              }
                                              return windows;
                                          }};
    return endpoints::event::event_cmd_run(cmd, events);
}

std::expected<base::Json, ChainedError> path_run(const endpoints::path::Cmd& cmd, const CommandContext& context) {
    const auto& env = context.window.manager()->state()->require<config::LaunchEnv>();
    return endpoints::path::path_cmd_run(cmd, PathEnv{*context.settings, context.package_info, env});
}

std::expected<base::Json, ChainedError> fs_run(endpoints::fs::Cmd cmd, const CommandContext& context) {
    const ManagedState& state = *context.window.manager()->state();
    const auto& env = state.require<config::LaunchEnv>();
    const auto& scopes = state.require<AccessScopes>();
    return endpoints::fs::fs_cmd_run(std::move(cmd), PathEnv{*context.settings, context.package_info, env}, scopes.fs);
}

std::expected<base::Json, ChainedError> dialog_run(endpoints::dialog::Cmd cmd, const CommandContext& context) {
    const auto& scopes = context.window.manager()->state()->state<AccessScopes>();
    endpoints::dialog::DialogContext dialogs{context.window.dispatcher(), scopes.fs, scopes.asset_protocol,
                                             context.package_info.name};
    return endpoints::dialog::dialog_cmd_run(std::move(cmd), dialogs);
}

// The session's notification service, unless a stand-in was stored (tests).
std::expected<base::Json, ChainedError> notification_run(const endpoints::notification::Cmd& cmd,
                                                         const CommandContext& context) {
    using Notifier = std::shared_ptr<platform::os::DesktopNotifier>;
    const Notifier* stored = context.window.manager()->state()->find<Notifier>();
    endpoints::notification::NotificationContext notifications{context.settings->bundle.appId,
                                                               stored ? *stored : platform::os::session_notifier()};
    return endpoints::notification::notification_cmd_run(cmd, notifications);
}

// A key of /etc/os-release, unquoted.
std::optional<std::string> os_release_value(std::string_view key) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::string line;
        while (std::getline(file, line)) {
            if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
            std::string value = line.substr(key.size() + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The system version as the OS facts report it: the release's version, a
// rolling release, or unknown.
std::string os_version_text() {
    if (auto version = os_release_value("VERSION_ID"); version && !version->empty()) return *version;
    if (auto build = os_release_value("BUILD_ID"); build && *build == "rolling") return "Rolling Release";
    return "Unknown";
}

std::string machine_arch() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    return names.machine;
}

// The first preferred UI language as a language tag ("en_US.UTF-8" ->
// "en-US"); the POSIX locales "C" and "POSIX" name none.
std::optional<std::string> preferred_language() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text(value);
        text = text.substr(0, text.find(':'));
        text = text.substr(0, text.find('.'));
        text = text.substr(0, text.find('@'));
        if (text.empty() || text == "C" || text == "POSIX") continue;
        for (char& c : text) {
            if (c == '_') c = '-';
        }
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::string module_unavailable_text(ModuleKind kind) {
    return fmt::format("the `{}` module is not available in this build", endpoints::module_name(kind));
}

std::string module_decode_error_text(std::string_view module, std::string_view decode_error) {
    if (auto name = unknown_variant_name(decode_error)) {
        if (*name == module) {
            return fmt::format("The `{}` module is not enabled. You must enable one of its APIs in the allowlist.",
                               module);
        }
        if (module == "Window") return window_allowlist_error(*name).message();
    }
    return std::string(decode_error);
}

CoreError window_allowlist_error(std::string_view name) {
    static constexpr std::array<std::string_view, 28> kOwnEntries{
        "show",          "hide",           "close",          "print",           "center",
        "setIcon",       "setSize",        "setTitle",       "maximize",        "minimize",
        "unmaximize",    "unminimize",     "setMinSize",     "setMaxSize",      "setPosition",
        "setResizable",  "setFullscreen",  "setCursorGrab",  "setCursorIcon",   "startDragging",
        "setDecorations", "setAlwaysOnTop", "setSkipTaskbar", "setCursorVisible", "setCursorPosition",
        "setContentProtected", "requestUserAttention", "setIgnoreCursorEvents"};
    std::string entry = "window";
    for (std::string_view own : kOwnEntries) {
        if (own == name) entry = fmt::format("window > {}", name);
    }
    if (name == "toggleMaximize" || name == "__toggleMaximize") entry = "window > maximize and window > unmaximize";
    if (name == "__toggleDevtools") entry = "devtools";
    return CoreError::ApiNotAllowlisted{std::move(entry)};
}

std::expected<base::Json, ChainedError> app_cmd_run(endpoints::app::Cmd cmd, const CommandContext& context) {
    using endpoints::app::Cmd;
    switch (cmd) {
        case Cmd::GetAppVersion: return base::Json(context.package_info.version.to_string());
        case Cmd::GetAppName: return base::Json(context.package_info.name);
        case Cmd::GetZavikVersion: return base::Json("1.8.3");
        case Cmd::Show:
        case Cmd::Hide: return base::Json();
    }
    return base::Json();
}

std::expected<base::Json, ChainedError> os_cmd_run(endpoints::os::Cmd cmd, const CommandContext& context) {
    (void)context;
    using endpoints::os::Cmd;
    switch (cmd) {
        case Cmd::Platform: return base::Json("linux");
        case Cmd::Version: return base::Json(os_version_text());
        case Cmd::OsType: return base::Json("Linux");
        case Cmd::Arch: return base::Json(machine_arch());
        case Cmd::Tempdir: {
            auto dir = temp_directory();
            if (!dir) return std::unexpected(ChainedError("unable to determine the temporary directory"));
            return base::Json(*dir);
        }
        case Cmd::Locale: {
            auto language = preferred_language();
            return language ? base::Json(*language) : base::Json();
        }
    }
    return base::Json();
}

std::expected<base::Json, ChainedError> run_module_command(endpoints::Module module, const CommandContext& context) {
    return std::visit(
        [&](auto& cmd) -> std::expected<base::Json, ChainedError> {
            using C = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<C, endpoints::app::Cmd>) {
                return app_cmd_run(cmd, context);
            } else if constexpr (std::is_same_v<C, endpoints::os::Cmd>) {
                return os_cmd_run(cmd, context);
            } else if constexpr (std::is_same_v<C, endpoints::event::Cmd>) {
                return event_run(cmd, context);
            } else if constexpr (std::is_same_v<C, endpoints::fs::Cmd>) {
                return fs_run(std::move(cmd), context);
            } else if constexpr (std::is_same_v<C, endpoints::path::Cmd>) {
                return path_run(cmd, context);
            } else if constexpr (std::is_same_v<C, endpoints::http::Cmd>) {
                const auto& scopes = context.window.manager()->state()->state<AccessScopes>();
                return endpoints::http::http_cmd_run(std::move(cmd), scopes);
            } else if constexpr (std::is_same_v<C, endpoints::dialog::Cmd>) {
                return dialog_run(std::move(cmd), context);
            } else if constexpr (std::is_same_v<C, endpoints::notification::Cmd>) {
                return notification_run(cmd, context);
            } else {
                return std::unexpected(ChainedError(module_unavailable_text(endpoints::module_kind(module))));
            }
        },
        module);
}

void dispatch_module_call(std::string module, IpcCall call, std::shared_ptr<const config::AppSettings> settings,
                          const config::AppPackageInfo& package_info) {
    auto decoded = endpoints::decode_page_module_call(module, call.arguments);
    if (!decoded) {
        reject_call(std::move(call.reply), module_decode_error_text(module, decoded.error().message));
        return;
    }
    CommandContext context{std::move(call.window), std::move(settings), package_info};
    // Whatever the command does, the boundary answers the call once.
    start_call_task(std::move(call.reply), [module = std::move(*decoded), context = std::move(context)](
                                               ReplyHandle& reply) mutable {
        auto result = run_module_command(std::move(module), context);
        if (result) {
            reply_with_result(std::move(reply), CallReply(std::move(*result)));
        } else {
            reply_with_result(std::move(reply), CallReply(std::unexpect, base::Json(result.error().render())));
        }
    });
}

}  // namespace zavik::core

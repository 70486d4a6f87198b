/*
 * Carries a page's module call from its arguments to its answer. dispatch_module_call decodes
 * first and rejects a bad call before starting a task; otherwise it packs the window, settings and
 * package info into a CommandContext. Shell, dialog and http commands are given a completion that
 * owns the reply and answers when their work ends, while the others run through run_module_command
 * and are answered from its result. The small helpers build what each module needs from the
 * window, the settings and the manager's stored state, and a value's reservation travels with it
 * into the reply.
 */
#include "core/bridge/dispatch.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "config/platform.hpp"
#include "core/application/async_runtime.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/paths/base_directory.hpp"
#include "core/endpoints/dialog.hpp"
#include "core/endpoints/app.hpp"
#include "core/endpoints/clipboard.hpp"
#include "core/endpoints/event.hpp"
#include "core/endpoints/os.hpp"
#include "core/endpoints/process.hpp"
#include "core/endpoints/shell.hpp"
#include "core/events/page_share.hpp"
#include "core/endpoints/fs.hpp"
#include "core/endpoints/global_shortcut.hpp"
#include "core/endpoints/notification.hpp"
#include "core/endpoints/http.hpp"
#include "core/endpoints/path.hpp"
#include "core/endpoints/window.hpp"
#include "core/events/page_share.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/pages/reply.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/loop_message.hpp"

namespace zavik::core {

namespace {

using endpoints::ModuleKind;

// The name between the first and the second backquote of an
// "unknown variant `x`, ..." text.
std::optional<std::string_view> unknown_variant_name(std::string_view text) {
    // A text that starts this way and has foo between its first two backquotes gives foo. With
    // another start, or with either backquote absent, there is no name and the caller passes the
    // decoder's text on unchanged.
    if (!text.starts_with("unknown variant")) return std::nullopt;
    auto open = text.find('`');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = text.find('`', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

std::expected<base::Json, ChainedError> event_run(const endpoints::event::Cmd& cmd, const CommandContext& context) {
    // This reference is good only while context is, so the callable below captures a copy of the
    // handle instead. It lists the windows when it is called, not when the context is built.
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
    // LaunchEnv must be stored before the first path command runs, because require is fatal for a
    // type that was never stored.
    const auto& env = context.window.manager()->state()->require<config::LaunchEnv>();
    return endpoints::path::path_cmd_run(cmd, PathEnv{*context.settings, context.package_info, env});
}

// File contents are held in the calling page's share, and their room goes
// on with them into the answer.
std::expected<HeldValue, ChainedError> fs_run(endpoints::fs::Cmd cmd, const CommandContext& context) {
    // Borrowed, not copied: the references into the state stay valid because ManagedState never
    // replaces a stored value, and context lasts for the whole call.
    const ManagedState& state = *context.window.manager()->state();
    const auto& env = state.require<config::LaunchEnv>();
    const auto& scopes = state.require<AccessScopes>();
    return endpoints::fs::fs_cmd_run_held(std::move(cmd), PathEnv{*context.settings, context.package_info, env},
                                          scopes.fs, page_share(context.window.window_id()));
}

std::expected<base::Json, ChainedError> dialog_run(endpoints::dialog::Cmd cmd, const CommandContext& context) {
    // Reached through run_module_command only. dispatch_module_call starts dialogs itself and also
    // sets a limit on open dialogs, a job runner and an owner, which the context built here leaves
    // at their defaults.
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

endpoints::shell::ShellContext shell_context(const CommandContext& context) {
    const auto& scopes = context.window.manager()->state()->state<AccessScopes>();
    return endpoints::shell::ShellContext{
        scopes.shell, *context.settings,
        // The loop and the window's id only: a child may outlive its window,
        // and its events must not keep the window's manager alive.
        [loop = context.window.dispatcher().context(), id = context.window.window_id()](
            std::string script, platform::toolkit::EvaluationDone done) {
            using runtime::LoopMessage;
            using runtime::PageMessage;
            // True means that the loop took the message, not that the script has run; the done
            // callback travels with the script inside the message.
            return runtime::deliver_loop_message(
                       loop, LoopMessage{LoopMessage::ForPage{
                                 id, PageMessage{PageMessage::RunScript{std::move(script), std::move(done)}}}})
                .has_value();
        },
        endpoints::shell::shell_limits(context.settings->limits), page_share(context.window.window_id())};
}

}  // namespace

std::string module_unavailable_text(ModuleKind kind) {
    return fmt::format("the `{}` module is not available in this build", endpoints::module_name(kind));
}

std::string module_decode_error_text(std::string_view module, std::string_view decode_error) {
    // Three outcomes: an unknown name equal to the module's own gives the "not enabled" text, an
    // unknown name under Window gives the allowlist error for that command, and everything else
    // keeps the decoder's wording.
    if (auto name = unknown_variant_name(decode_error)) {
        // This test comes before the Window case, so Window itself as the unknown name gets the
        // module text and is not looked up as a window command.
        if (*name == module) {
            return fmt::format("The `{}` module is not enabled. You must enable one of its APIs in the allowlist.",
                               module);
        }
        // With setTitle as the unknown name the message is built for the entry "window >
        // setTitle".
        if (module == "Window") return window_allowlist_error(*name).message();
    }
    return std::string(decode_error);
}

// Maps a window command to the allowlist entry that would enable it: setTitle gives "window >
// setTitle", __toggleDevtools gives "devtools", and a name found nowhere below gives plain
// "window".
CoreError window_allowlist_error(std::string_view name) {
    // Keep the array size equal to the number of names. A spare slot would hold an empty view, and
    // an empty command name would then match it and give "window > " with nothing after it.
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
    // These commands have no entry under their own name, so the loop above leaves "window" and it
    // is overwritten here; toggling needs both the maximize and the unmaximize entry.
    if (name == "toggleMaximize" || name == "__toggleMaximize") entry = "window > maximize and window > unmaximize";
    if (name == "__toggleDevtools") entry = "devtools";
    return CoreError::ApiNotAllowlisted{std::move(entry)};
}

// Runs one decoded command and returns its result. The branch is chosen at compile time for each
// alternative, so a new module type without a branch of its own still compiles and answers with
// the "not available" text of the last one.
std::expected<HeldValue, ChainedError> run_module_command(endpoints::Module module, const CommandContext& context) {
    // Values whose bytes hold room (file contents, response bodies) keep it
    // into the answer; the others hold none.
    auto plain = [](std::expected<base::Json, ChainedError> result) -> std::expected<HeldValue, ChainedError> {
        if (!result) return std::unexpected(std::move(result.error()));
        return HeldValue{std::move(*result), base::Reservation()};
    };
    return std::visit(
        [&](auto& cmd) -> std::expected<HeldValue, ChainedError> {
            using C = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<C, endpoints::app::Cmd>) {
                return plain(endpoints::app::app_cmd_run(cmd, context.package_info));
            } else if constexpr (std::is_same_v<C, endpoints::os::Cmd>) {
                return plain(endpoints::os::os_cmd_run(cmd));
            } else if constexpr (std::is_same_v<C, endpoints::process::Cmd>) {
                return plain(endpoints::process::process_cmd_run(
                    cmd, endpoints::process::system_process_actions(context.window.app())));
            } else if constexpr (std::is_same_v<C, endpoints::clipboard::Cmd>) {
                return plain(endpoints::clipboard::clipboard_cmd_run(cmd, *context.window.app().clipboard()));
            } else if constexpr (std::is_same_v<C, endpoints::shell::Cmd>) {
                // This form returns a result instead of taking a completion; page calls do not
                // come this way, since dispatch_module_call starts shell commands itself.
                return plain(endpoints::shell::shell_cmd_run(cmd, shell_context(context)));
            } else if constexpr (std::is_same_v<C, endpoints::event::Cmd>) {
                return plain(event_run(cmd, context));
            } else if constexpr (std::is_same_v<C, endpoints::fs::Cmd>) {
                // Not wrapped in plain, as fs_run and the http branch already return a HeldValue
                // whose reservation has to be kept. The explicit move is needed because cmd is an
                // lvalue inside the visitor.
                return fs_run(std::move(cmd), context);
            } else if constexpr (std::is_same_v<C, endpoints::path::Cmd>) {
                return plain(path_run(cmd, context));
            } else if constexpr (std::is_same_v<C, endpoints::window::Cmd>) {
                return plain(endpoints::window::window_cmd_run(std::move(cmd), context.window, make_held_ipc_handler));
            } else if constexpr (std::is_same_v<C, endpoints::global_shortcut::Cmd>) {
                return plain(endpoints::global_shortcut::global_shortcut_cmd_run(cmd, context.window));
            } else if constexpr (std::is_same_v<C, endpoints::dialog::Cmd>) {
                return plain(dialog_run(std::move(cmd), context));
            } else if constexpr (std::is_same_v<C, endpoints::notification::Cmd>) {
                return plain(notification_run(cmd, context));
            } else if constexpr (std::is_same_v<C, endpoints::http::Cmd>) {
                const auto& scopes = context.window.manager()->state()->state<AccessScopes>();
                return endpoints::http::http_cmd_run(std::move(cmd), scopes,
                                                     endpoints::http::module_limits_from(context.settings->limits),
                                                     page_share(context.window.window_id()));
            } else {
                // Reading module here is fine, because this branch has moved nothing out of it.
                return plain(std::unexpected(ChainedError(module_unavailable_text(endpoints::module_kind(module)))));
            }
        },
        module);
}

namespace {

// The page's answer from a command's result.
void answer_call(ReplyHandle reply, std::expected<base::Json, ChainedError> result) {
    // A success fills the value side of CallReply; a failure fills its error side with the
    // rendered error as a JSON string.
    if (result) {
        reply_with_result(std::move(reply), CallReply(std::move(*result)));
    } else {
        reply_with_result(std::move(reply), CallReply(std::unexpect, base::Json(result.error().render())));
    }
}

// The same for a value whose bytes hold room in the budget: the room goes
// on into the answer's script.
void answer_held_call(ReplyHandle reply, std::expected<HeldValue, ChainedError> result) {
    if (result) {
        // The reservation is handed over together with the value. Left in result, it would be
        // destroyed when this function returns, while the answer still holds the bytes.
        reply_with_held(std::move(reply), CallReply(std::move(result->value)), std::move(result->held));
    } else {
        // A failed result has no HeldValue and so no room to pass on, which is why the plain reply
        // function is enough.
        reply_with_result(std::move(reply), CallReply(std::unexpect, base::Json(result.error().render())));
    }
}

// A command that answers from where it ends: `done` answers the call.
auto answering(ReplyHandle& reply) {
    // Moves the reply out of the caller's handle, so the caller must not answer through it
    // afterwards. The lambda is mutable because it moves the reply on when called, and it is good
    // for one call only: a second would find the handle moved from.
    return [reply = std::move(reply)](std::expected<base::Json, ChainedError> result) mutable {
        answer_call(std::move(reply), std::move(result));
    };
}
auto answering_held(ReplyHandle& reply) {
    // The counterpart of answering for shell and http, whose completions deliver a HeldValue; the
    // same single-call rule holds.
    return [reply = std::move(reply)](std::expected<HeldValue, ChainedError> result) mutable {
        answer_held_call(std::move(reply), std::move(result));
    };
}

}  // namespace

void dispatch_module_call(std::string module, IpcCall call, std::shared_ptr<const config::AppSettings> settings,
                          const config::AppPackageInfo& package_info) {
    // Decoding comes before anything is moved out of call, because it reads the arguments and a
    // refusal still needs the reply.
    auto decoded = endpoints::decode_page_module_call(module, call.arguments);
    if (!decoded) {
        reject_call(std::move(call.reply), module_decode_error_text(module, decoded.error().message));
        return;
    }
    // Only the window is moved out of call here. The reply stays behind and goes to exactly one of
    // the start_call_task calls below, each of the first three being followed by a return.
    CommandContext context{std::move(call.window), std::move(settings), package_info};
    // Asking a non-const variant for a pointer allows the command to be moved into the task
    // instead of copied.
    if (auto* shell = std::get_if<endpoints::shell::Cmd>(&*decoded)) {
        // Answered from where the command ends ("executeAndReturn" from the
        // thread that collects the child's output, "stdinWrite" from the
        // child's writer), so no worker waits for a child.
        start_call_task(std::move(call.reply), [cmd = std::move(*shell), context = std::move(context)](
                                                   ReplyHandle& reply) mutable {
            // Once answering_held has taken the reply, the completion is what answers the page;
            // this task does nothing more with it.
            endpoints::shell::shell_cmd_start_held(cmd, shell_context(context), answering_held(reply));
        });
        return;
    }
    if (auto* dialog = std::get_if<endpoints::dialog::Cmd>(&*decoded)) {
        // The dialog answers on the loop thread when the user closes it; its
        // grants and the page's answer run on a worker then. Nothing waits
        // for the user.
        start_call_task(std::move(call.reply), [cmd = std::move(*dialog), context = std::move(context)](
                                                   ReplyHandle& reply) mutable {
            // The user may close the dialog long after this task has returned, so the context
            // moves into shared ownership and is passed on as the last member of DialogContext.
            // The scopes are reached through its window's manager and must stay valid until then.
            // From here on only owned may be read, as context has been moved from.
            auto owned = std::make_shared<const CommandContext>(std::move(context));
            const auto& scopes = owned->window.manager()->state()->state<AccessScopes>();
            endpoints::dialog::DialogContext dialogs{owned->window.dispatcher(),
                                                     scopes.fs,
                                                     scopes.asset_protocol,
                                                     owned->package_info.name,
                                                     owned->settings->limits.maxOpenDialogs,
                                                     [](std::move_only_function<void()> job) { start_task(std::move(job)); },
                                                     owned};
            // A dialog's result is plain JSON without a reservation, hence answering and not
            // answering_held.
            endpoints::dialog::dialog_cmd_start(std::move(cmd), std::move(dialogs), answering(reply));
        });
        return;
    }
    if (auto* http = std::get_if<endpoints::http::Cmd>(&*decoded)) {
        // Answered from where the transfer ends, so no worker waits for a
        // server.
        start_call_task(std::move(call.reply), [cmd = std::move(*http), context = std::move(context)](
                                                   ReplyHandle& reply) mutable {
            // The scopes belong to the manager's state and limits refers into the settings; both
            // are read while the task's context is still alive.
            const auto& scopes = context.window.manager()->state()->state<AccessScopes>();
            const auto& limits = context.settings->limits;
            endpoints::http::http_cmd_start(std::move(cmd), scopes, endpoints::http::module_limits_from(limits),
                                            answering_held(reply), page_share(context.window.window_id()));
        });
        return;
    }
    // Whatever the command does, the boundary answers the call once; a
    // value's room goes on into its answer.
    start_call_task(std::move(call.reply), [module = std::move(*decoded), context = std::move(context)](
                                               ReplyHandle& reply) mutable {
        // Shell, dialog and http commands have returned above, so what arrives here has its result
        // ready when run_module_command returns, and the page is answered within the same task.
        answer_held_call(std::move(reply), run_module_command(std::move(module), context));
    });
}

}  // namespace zavik::core

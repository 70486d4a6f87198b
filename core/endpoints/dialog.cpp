/*
 * Opens native file and message dialogs for a page and turns what the user did into the page's
 * JSON answer. A command first takes one of a limited number of dialog slots, then becomes a
 * request owned by the page's window, and the start call returns without waiting for the user.
 * When the dialog closes, its callback gives the slot back, grants picked paths on the file and
 * asset scopes, and passes the answer to `done`. Refusals before a dialog is started go through
 * the same `done`, on the calling thread. A blocking variant waits for that answer and must stay
 * off the event-loop thread.
 */
#include "core/endpoints/dialog.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "core/endpoints/reply_json.hpp"
#include "core/errors/core_error.hpp"
#include "core/services/dialogs.hpp"
#include "platform/toolkit/toolkit_bounds.hpp"

namespace zavik::core::endpoints::dialog {

namespace {

using base::Json;
using services::DialogButtons;
using services::FileDialogRequest;
using tk_answer = platform::toolkit::FileDialogAnswer;

// Wrapped as a core error first, so that a runtime failure gets its text the same way as a failed
// grant does.
ChainedError runtime_failure(runtime::RuntimeError error) {
    return core_error_to_chained_error(CoreError(CoreError::Runtime{std::move(error)}));
}

// Looked up before a dialog is started, so a window without a handle ends the command with an
// error and nothing is shown.
std::expected<runtime::NativeWindowHandle, ChainedError> owner_of(const DialogContext& context) {
    auto handle = context.window.get_native_window_handle();
    if (!handle) {
        return std::unexpected(runtime_failure(std::move(handle.error())));
    }
    return *handle;
}

// A page's filters and start folder past the bounds of what the toolkit is
// handed are refused, naming the bound; texts are cut by the dialog services.
std::optional<std::string> request_bound_error(const std::vector<DialogFilter>& filters,
                                               const std::optional<std::filesystem::path>& default_path) {
    namespace tk = platform::toolkit;
    // The bounds are inclusive: a request with exactly the maximum passes, and one more is
    // refused.
    if (filters.size() > tk::kMaxDialogFilters) {
        return fmt::format("the dialog has {} filters, and a dialog takes at most {}", filters.size(),
                           tk::kMaxDialogFilters);
    }
    // Counted over all filters together: three filters with four extensions each count as 12,
    // however they are spread.
    std::size_t extensions = 0;
    for (const auto& filter : filters) extensions += filter.extensions.size();
    if (extensions > tk::kMaxDialogExtensions) {
        return fmt::format("the dialog's filters name {} extensions, and a dialog takes at most {}", extensions,
                           tk::kMaxDialogExtensions);
    }
    if (default_path && default_path->native().size() > tk::kMaxDialogPathBytes) {
        return fmt::format("the dialog's default path has {} bytes, and a dialog takes at most {}",
                           default_path->native().size(), tk::kMaxDialogPathBytes);
    }
    return std::nullopt;
}

// A template because the open and save commands carry different option types that share a title, a
// default path and filters. The bounds are checked first, before any of the page's lists are
// copied into the request.
template <class Options>
std::expected<FileDialogRequest, ChainedError> file_request(const DialogContext& context, const Options& options) {
    if (auto refused = request_bound_error(options.filters, options.defaultPath)) {
        return std::unexpected(ChainedError(std::move(*refused)));
    }
    FileDialogRequest request;
    auto owner = owner_of(context);
    if (!owner) return std::unexpected(std::move(owner.error()));
    request.owner = *owner;
    if (options.title) services::set_file_dialog_title(request, *options.title);
    // The request is moved in and replaced by the one returned, so the filters below must be added
    // after this to the new one.
    if (options.defaultPath) request = services::apply_default_path(std::move(request), *options.defaultPath);
    for (const auto& filter : options.filters) {
        services::add_file_dialog_filter(request, filter.name, filter.extensions);
    }
    return request;
}

enum class Grant { File, Directory };

// In the order picked; the first failed grant ends the call, and what came
// before it stays granted.
std::expected<void, ChainedError> grant_all(const DialogContext& context, const std::vector<std::filesystem::path>& paths,
                                            Grant grant, bool recursive) {
    for (const auto& path : paths) {
        // Only a folder grant takes `recursive`; for a file the flag has no effect.
        auto granted = grant == Grant::File
                           ? grant_file_on_scopes(context.fs_scope, context.asset_scope, path)
                           : grant_directory_on_scopes(context.fs_scope, context.asset_scope, path, recursive);
        if (!granted) {
            return std::unexpected(core_error_to_chained_error(std::move(granted.error())));
        }
    }
    return {};
}

// What the closing callback needs to know of the command, copied into it because the command
// itself may be gone by then. The defaults describe one plain file, which is what a save uses.
struct Picking {
    Grant grant = Grant::File;
    bool multiple = false;
    bool recursive = false;
};

// The page's answer to what the user picked: null when cancelled, else the
// paths (one, or a list) once each is granted.
DialogAnswer answer_picked(const DialogContext& context, services::DialogResult<tk_answer> picked,
                           const Picking& picking) {
    if (!picked) return std::unexpected(runtime_failure(std::move(picked.error())));
    // No list and an empty list both count as cancelled; past this line there is at least one
    // path, which the resize and front() below rely on.
    if (!*picked || (*picked)->empty()) return Json(nullptr);
    auto& paths = **picked;
    // Cut before granting, so that the page gets access to no path it is not told about: of three
    // paths, only the first is granted and returned.
    if (!picking.multiple) paths.resize(1);
    if (auto granted = grant_all(context, paths, picking.grant, picking.recursive); !granted) {
        return std::unexpected(std::move(granted.error()));
    }
    if (!picking.multiple) return into_reply_json_path(paths.front());
    return into_reply_json_dialog_paths(paths);
}

// Runs the answer's last steps where the context says, then hands it on.
void finish(const DialogContext& context, std::move_only_function<DialogAnswer()> make,
            std::move_only_function<void(DialogAnswer)> done) {
    // Making the answer and handing it on stay in one job, so `done` runs on the same thread as
    // the grants, whether that is the context's or the caller's.
    auto job = [make = std::move(make), done = std::move(done)]() mutable { done(make()); };
    if (context.off_loop) {
        context.off_loop(std::move(job));
    } else {
        job();
    }
}

void start_file(const DialogContext& context, std::expected<FileDialogRequest, ChainedError> request,
                platform::toolkit::FileDialogKind kind, Picking picking, services::DialogSlot slot,
                std::move_only_function<void(DialogAnswer)> done) {
    // The request arrives as a value or an error, so callers can pass file_request's result
    // straight in and its failure is reported here.
    if (!request) {
        done(std::unexpected(std::move(request.error())));
        return;
    }
    services::start_file_dialog(
        context.window.context(), std::move(*request), kind,
        [context, picking, slot = std::move(slot), done = std::move(done)](
            services::DialogResult<tk_answer> picked) mutable {
            // Released before the answer is made, so slow grants do not keep another dialog from
            // opening.
            slot.release();  // the dialog has closed
            finish(
                context,
                [context, picked = std::move(picked), picking]() mutable {
                    return answer_picked(context, std::move(picked), picking);
                },
                std::move(done));
        });
}

void start_box(const DialogContext& context, const std::optional<std::string>& title, const std::string& message,
               const std::optional<DialogLevel>& level, DialogButtons buttons, services::DialogSlot slot,
               std::move_only_function<void(DialogAnswer)> done) {
    // Only an absent title falls back to the package name; an empty one from the page is used as
    // it is.
    auto request = services::set_dialog_buttons(
        services::new_message_dialog(title ? *title : std::string(context.package_name), message), std::move(buttons));
    auto owner = owner_of(context);
    if (!owner) {
        done(std::unexpected(std::move(owner.error())));
        return;
    }
    request.owner = *owner;
    // Without a level from the page, the new request keeps the one it was made with.
    if (level) request.level = *level;
    services::start_message_dialog(
        context.window.context(), std::move(request),
        [context, slot = std::move(slot), done = std::move(done)](services::DialogResult<bool> answer) mutable {
            slot.release();
            finish(
                context,
                [answer = std::move(answer)]() mutable -> DialogAnswer {
                    // A runtime failure becomes an error, never a `false`, so the page can tell it
                    // from the user's choice.
                    if (!answer) return std::unexpected(runtime_failure(std::move(answer.error())));
                    return Json(*answer);
                },
                std::move(done));
        });
}

// Custom labels replace the standard pair altogether: with labels "Keep" and "Drop", a yes/no
// question and an ok/cancel one both get the same pair, "Keep" in the first place and "Drop" in
// the second.
DialogButtons two_buttons(const std::optional<ButtonLabels>& labels, DialogButtons standard) {
    if (!labels) return standard;
    return DialogButtons{DialogButtons::CustomOkAndCancel{labels->first, labels->second}};
}

}  // namespace

void dialog_cmd_start(Cmd cmd, DialogContext context, std::move_only_function<void(DialogAnswer)> done) {
    using Kind = platform::toolkit::FileDialogKind;
    // Taken before the command is looked at, so at the limit no request is built and no window is
    // asked for its handle.
    auto slot = services::take_dialog_slot(context.max_open_dialogs);
    if (!slot) {
        done(std::unexpected(ChainedError(services::too_many_dialogs_text(context.max_open_dialogs))));
        return;
    }
    // Exactly one branch runs for a command, which is why each of them may move the slot and
    // `done` away. The command is seen as const, so its options are copied into the request.
    std::visit(
        [&](const auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, OpenDialog>) {
                const auto& options = command.options;
                // "recursive" only reaches folder grants.
                Kind kind = options.directory ? (options.multiple ? Kind::OpenFolders : Kind::OpenFolder)
                                              : (options.multiple ? Kind::OpenFiles : Kind::OpenFile);
                // With `directory` false and `recursive` true the result is a plain file grant
                // with the flag cleared.
                Picking picking{options.directory ? Grant::Directory : Grant::File, options.multiple,
                                options.directory && options.recursive};
                start_file(context, file_request(context, options), kind, picking, std::move(*slot), std::move(done));
            } else if constexpr (std::is_same_v<C, SaveDialog>) {
                // A new file is granted before it exists, so the page can write it.
                start_file(context, file_request(context, command.options), Kind::SaveFile, Picking{},
                           std::move(*slot), std::move(done));
            } else if constexpr (std::is_same_v<C, MessageDialog>) {
                DialogButtons buttons = command.buttonLabel
                                            ? DialogButtons{DialogButtons::CustomOk{*command.buttonLabel}}
                                            : DialogButtons{DialogButtons::OkOnly{}};
                start_box(context, command.title, command.message, command.type, std::move(buttons),
                          std::move(*slot), std::move(done));
            } else if constexpr (std::is_same_v<C, AskDialog>) {
                start_box(context, command.title, command.message, command.type,
                          two_buttons(command.buttonLabels, DialogButtons{DialogButtons::YesAndNo{}}),
                          std::move(*slot), std::move(done));
            } else {
                // The one command left in the variant: it differs from the question above only in
                // its standard buttons.
                start_box(context, command.title, command.message, command.type,
                          two_buttons(command.buttonLabels, DialogButtons{DialogButtons::OkAndCancel{}}),
                          std::move(*slot), std::move(done));
            }
        },
        cmd);
}

DialogAnswer dialog_cmd_run(Cmd cmd, const DialogContext& context) {
    // Checked before anything is started, since blocking this thread would stop the loop itself.
    if (context.window.context().on_loop_thread()) {
        base::fatal("a native dialog cannot be waited for on the event-loop thread");
    }
    std::promise<DialogAnswer> answer;
    auto future = answer.get_future();
    // Capturing the local promise by reference works because get() below holds this frame until
    // the answer is set. If the command is refused at once, `done` has already run and get()
    // returns without waiting.
    dialog_cmd_start(std::move(cmd), context, [&answer](DialogAnswer result) { answer.set_value(std::move(result)); });
    return future.get();
}

}  // namespace zavik::core::endpoints::dialog

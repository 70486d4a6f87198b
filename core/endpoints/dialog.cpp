#include "core/endpoints/dialog.hpp"

#include <utility>

#include "core/endpoints/reply_json.hpp"
#include "core/errors/core_error.hpp"
#include "core/services/dialogs.hpp"

namespace zavik::core::endpoints::dialog {

namespace {

using base::Json;
using services::DialogButtons;
using services::FileDialogRequest;

ChainedError runtime_failure(runtime::RuntimeError error) {
    return core_error_to_chained_error(CoreError(CoreError::Runtime{std::move(error)}));
}

std::expected<runtime::NativeWindowHandle, ChainedError> owner_of(const DialogContext& context) {
    auto handle = context.window.get_native_window_handle();
    if (!handle) {
        return std::unexpected(runtime_failure(std::move(handle.error())));
    }
    return *handle;
}

template <class Options>
std::expected<FileDialogRequest, ChainedError> file_request(const DialogContext& context, const Options& options) {
    FileDialogRequest request;
    auto owner = owner_of(context);
    if (!owner) return std::unexpected(std::move(owner.error()));
    request.owner = *owner;
    if (options.title) services::set_file_dialog_title(request, *options.title);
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
        auto granted = grant == Grant::File
                           ? grant_file_on_scopes(context.fs_scope, context.asset_scope, path)
                           : grant_directory_on_scopes(context.fs_scope, context.asset_scope, path, recursive);
        if (!granted) {
            return std::unexpected(core_error_to_chained_error(std::move(granted.error())));
        }
    }
    return {};
}

std::expected<Json, ChainedError> answer_one(const DialogContext& context,
                                             services::DialogResult<services::PickedPath> picked, Grant grant,
                                             bool recursive) {
    if (!picked) return std::unexpected(runtime_failure(std::move(picked.error())));
    if (!*picked) return Json(nullptr);
    if (auto granted = grant_all(context, {**picked}, grant, recursive); !granted) {
        return std::unexpected(std::move(granted.error()));
    }
    return into_reply_json_path(**picked);
}

std::expected<Json, ChainedError> answer_several(const DialogContext& context,
                                                 services::DialogResult<services::PickedPaths> picked, Grant grant,
                                                 bool recursive) {
    if (!picked) return std::unexpected(runtime_failure(std::move(picked.error())));
    if (!*picked) return Json(nullptr);
    if (auto granted = grant_all(context, **picked, grant, recursive); !granted) {
        return std::unexpected(std::move(granted.error()));
    }
    return into_reply_json_dialog_paths(*picked);
}

std::expected<Json, ChainedError> open_dialog(const OpenDialogOptions& options, const DialogContext& context) {
    auto request = file_request(context, options);
    if (!request) return std::unexpected(std::move(request.error()));
    const auto& loop = context.window.context();
    // "recursive" only reaches folder grants.
    if (options.directory) {
        return options.multiple
                   ? answer_several(context, services::run_open_folders_dialog(loop, std::move(*request)),
                                    Grant::Directory, options.recursive)
                   : answer_one(context, services::run_open_folder_dialog(loop, std::move(*request)), Grant::Directory,
                                options.recursive);
    }
    return options.multiple
               ? answer_several(context, services::run_open_files_dialog(loop, std::move(*request)), Grant::File, false)
               : answer_one(context, services::run_open_file_dialog(loop, std::move(*request)), Grant::File, false);
}

std::expected<Json, ChainedError> save_dialog(const SaveDialogOptions& options, const DialogContext& context) {
    auto request = file_request(context, options);
    if (!request) return std::unexpected(std::move(request.error()));
    // A new file is granted before it exists, so the page can write it.
    return answer_one(context, services::run_save_file_dialog(context.window.context(), std::move(*request)),
                      Grant::File, false);
}

std::expected<Json, ChainedError> message_box(const std::optional<std::string>& title, const std::string& message,
                                              const std::optional<DialogLevel>& level, DialogButtons buttons,
                                              const DialogContext& context) {
    auto request = services::set_dialog_buttons(
        services::new_message_dialog(title ? *title : std::string(context.package_name), message), std::move(buttons));
    auto owner = owner_of(context);
    if (!owner) return std::unexpected(std::move(owner.error()));
    request.owner = *owner;
    if (level) request.level = *level;
    auto answer = services::run_message_dialog(context.window.context(), std::move(request));
    if (!answer) return std::unexpected(runtime_failure(std::move(answer.error())));
    return Json(*answer);
}

DialogButtons two_buttons(const std::optional<ButtonLabels>& labels, DialogButtons standard) {
    if (!labels) return standard;
    return DialogButtons{DialogButtons::CustomOkAndCancel{labels->first, labels->second}};
}

}  // namespace

std::expected<Json, ChainedError> dialog_cmd_run(Cmd cmd, const DialogContext& context) {
    return std::visit(
        [&](const auto& command) -> std::expected<Json, ChainedError> {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, OpenDialog>) {
                return open_dialog(command.options, context);
            } else if constexpr (std::is_same_v<C, SaveDialog>) {
                return save_dialog(command.options, context);
            } else if constexpr (std::is_same_v<C, MessageDialog>) {
                DialogButtons buttons = command.buttonLabel
                                            ? DialogButtons{DialogButtons::CustomOk{*command.buttonLabel}}
                                            : DialogButtons{DialogButtons::OkOnly{}};
                return message_box(command.title, command.message, command.type, std::move(buttons), context);
            } else if constexpr (std::is_same_v<C, AskDialog>) {
                return message_box(command.title, command.message, command.type,
                                   two_buttons(command.buttonLabels, DialogButtons{DialogButtons::YesAndNo{}}), context);
            } else {
                return message_box(command.title, command.message, command.type,
                                   two_buttons(command.buttonLabels, DialogButtons{DialogButtons::OkAndCancel{}}),
                                   context);
            }
        },
        cmd);
}

}  // namespace zavik::core::endpoints::dialog

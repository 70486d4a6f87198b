/*
 * Turns a page's call, a module name with a JSON message, into a typed Module command. A page call
 * has its module name written into its arguments, which are then read as an adjacently tagged
 * object: the tag's index in the name table becomes a ModuleKind, and that kind picks the decoder
 * for the message. Callers that already know the kind can start at that last step. Errors come
 * back as values along the same path, and no state is kept between calls.
 */
#include "core/endpoints/module_message.hpp"

namespace zavik::core::endpoints {
namespace {

using base::DecodeContext;
using base::Decoded;
using base::Json;
using base::Status;

// The order must follow ModuleKind's values, since indexes and kinds are cast into each other
// unchecked: "Fs" is at index 2, so ModuleKind::Fs must be 2. A name out of place would send
// messages to another module's decoder.
constexpr std::string_view kModuleNames[kModuleCount] = {
    "App", "Process", "Fs", "Os", "Path", "Window", "Shell", "Event", "Dialog", "Notification", "Http", "GlobalShortcut", "Clipboard",
};
constexpr base::AdjacentTag kModuleTag{"module", "message", "adjacently tagged enum Module", kModuleNames};

// The kind is not passed in, so the Module is built from the command's type alone.
template <class T>
Decoded<Module> wrap(Decoded<T> decoded) {
    if (!decoded) return base::fail(std::move(decoded.error()));
    return Module{std::move(*decoded)};
}

}  // namespace

std::string_view module_name(ModuleKind kind) { return kModuleNames[static_cast<std::size_t>(kind)]; }

Decoded<ModuleKind> match_module_name(std::string_view name) {
    auto index = base::match_variant_name(name, kModuleNames);
    if (!index) return base::fail(std::move(index.error()));
    return static_cast<ModuleKind>(*index);
}

Decoded<Module> decode_module_message(DecodeContext ctx, ModuleKind kind, const Json& message) {
    switch (kind) {
        case ModuleKind::App: return wrap(app::decode_app_cmd(ctx, message));
        case ModuleKind::Process: return wrap(process::decode_process_cmd(ctx, message));
        case ModuleKind::Fs: return wrap(fs::decode_fs_cmd(ctx, message));
        case ModuleKind::Os: return wrap(os::decode_os_cmd(ctx, message));
        case ModuleKind::Path: return wrap(path::decode_path_cmd(ctx, message));
        case ModuleKind::Window: return wrap(window::decode_window_cmd(ctx, message));
        case ModuleKind::Shell: return wrap(shell::decode_shell_cmd(ctx, message));
        case ModuleKind::Event: return wrap(event::decode_event_cmd(ctx, message));
        case ModuleKind::Dialog: return wrap(dialog::decode_dialog_cmd(ctx, message));
        case ModuleKind::Notification: return wrap(notification::decode_notification_module_cmd(ctx, message));
        case ModuleKind::Http: return wrap(http::decode_http_cmd(ctx, message));
        case ModuleKind::GlobalShortcut: return wrap(global_shortcut::decode_global_shortcut_cmd(ctx, message));
        case ModuleKind::Clipboard: return wrap(clipboard::decode_clipboard_cmd(ctx, message));
    }
    // Reached only by a kind that matches no case, such as a cast from a number outside the enum.
    return base::fail(base::custom_error("unknown module"));
}

Decoded<Module> decode_module_message(ModuleKind kind, const Json& message) {
    return decode_module_message(DecodeContext::direct(), kind, message);
}

Decoded<Module> decode_module_message_buffered(ModuleKind kind, const Json& message) {
    return decode_module_message(DecodeContext::held(), kind, message);
}

Decoded<Module> decode_module_call_object(const Json& arguments) {
    // Stands as the result unless the callback below replaces it.
    Decoded<Module> out = base::fail(base::missing_field("message"));
    auto r = base::decode_adjacently_tagged(DecodeContext::direct(), arguments, kModuleTag,
                                            [&](std::size_t kind, const Json* message, DecodeContext ctx) -> Status {
                                                if (message == nullptr) return base::fail(base::missing_content(kModuleTag));
                                                out = decode_module_message(ctx, static_cast<ModuleKind>(kind), *message);
                                                // Failing here hands the message's error to the
                                                // tagged decoder, and the caller gets the error that
                                                // decoder returns, not `out`.
                                                if (!out) return base::fail(out.error());
                                                return base::ok();
                                            });
    if (!r) return base::fail(std::move(r.error()));
    return out;
}

Decoded<Module> decode_page_module_call(std::string_view module, Json& arguments) {
    // Changes the caller's object and overrides a "module" the page put there: with module "Fs",
    // arguments naming "Os" still decode as Fs. Arguments that are not an object go on unchanged.
    if (arguments.is_object()) arguments["module"] = std::string(module);
    return decode_module_call_object(arguments);
}

}  // namespace zavik::core::endpoints

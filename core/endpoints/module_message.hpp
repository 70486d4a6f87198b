#pragma once
// core/endpoints: the built-in modules, one pair each: its command decoding (*_cmd) and its run; their results as
// reply JSON. Uses errors, paths, events, pages, application, services, scope, windows.
//
// The built-in module envelope: {"module": name, "message": command},
// adjacently tagged. The module's name picks the command decoder.
#include <cstddef>
#include <string_view>
#include <variant>

#include "base/decode.hpp"
#include "core/endpoints/app_cmd.hpp"
#include "core/endpoints/clipboard_cmd.hpp"
#include "core/endpoints/dialog_cmd.hpp"
#include "core/endpoints/event_cmd.hpp"
#include "core/endpoints/fs_cmd.hpp"
#include "core/endpoints/global_shortcut_cmd.hpp"
#include "core/endpoints/http_cmd.hpp"
#include "core/endpoints/notification_cmd.hpp"
#include "core/endpoints/os_cmd.hpp"
#include "core/endpoints/path_cmd.hpp"
#include "core/endpoints/process_cmd.hpp"
#include "core/endpoints/shell_cmd.hpp"
#include "core/endpoints/window_cmd.hpp"

namespace zavik::core::endpoints {

// In index order; the wire names are the enumerators' names.
enum class ModuleKind : std::uint8_t {
    App, Process, Fs, Os, Path, Window, Shell, Event, Dialog, Notification, Http, GlobalShortcut, Clipboard,
};
inline constexpr std::size_t kModuleCount = 13;
std::string_view module_name(ModuleKind kind);

// One decoded module call; the alternative's index is the ModuleKind.
using Module = std::variant<app::Cmd, process::Cmd, fs::Cmd, os::Cmd, path::Cmd, window::Cmd, shell::Cmd, event::Cmd,
                            dialog::Cmd, notification::Cmd, http::Cmd, global_shortcut::Cmd, clipboard::Cmd>;
inline ModuleKind module_kind(const Module& module) { return static_cast<ModuleKind>(module.index()); }

// A module's wire name (exact, case-sensitive) to its kind; else the
// unknown-variant error that lists the thirteen names.
base::Decoded<ModuleKind> match_module_name(std::string_view name);

// The "message" decoded by the module's own decoder, straight from the
// parsed call (module ahead of message) or from held-back content.
base::Decoded<Module> decode_module_message(ModuleKind kind, const base::Json& message);
base::Decoded<Module> decode_module_message_buffered(ModuleKind kind, const base::Json& message);
base::Decoded<Module> decode_module_message(base::DecodeContext ctx, ModuleKind kind, const base::Json& message);

// The envelope in object form (either key order, other keys skipped) or as
// [module, message]; the key order decides the message's route.
base::Decoded<Module> decode_module_call_object(const base::Json& arguments);

// A page call of a built-in module: sets "module" in the call's arguments to
// `module` (replacing a value the page sent, in its place; else added last)
// and decodes the envelope.
base::Decoded<Module> decode_page_module_call(std::string_view module, base::Json& arguments);

}  // namespace zavik::core::endpoints

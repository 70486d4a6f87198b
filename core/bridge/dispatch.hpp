#pragma once
// Built-in module calls: the envelope is decoded on the loop thread, the
// command runs as one detached task on the task runtime, and its answer or
// failure goes to the page through the call's reply handle.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "config/generated_context.hpp"
#include "config/settings.hpp"
#include "core/errors/chained_error.hpp"
#include "core/errors/core_error.hpp"
#include "core/endpoints/module_message.hpp"
#include "core/application/manager.hpp"

namespace zavik::core {

// What every module command receives besides its command.
struct CommandContext {
    WindowHandle window;
    std::shared_ptr<const config::AppSettings> settings;
    config::AppPackageInfo package_info;
};

// The text a page reads for an envelope that does not decode: an unknown
// module is "not enabled", an unknown name inside a window command gets the
// window allow-list text, anything else keeps the decoder's text.
std::string module_decode_error_text(std::string_view module, std::string_view decode_error);

// Consumes the call: it is answered exactly once, by the rejection or by the
// started task. Returns without waiting for the command.
void dispatch_module_call(std::string module, IpcCall call, std::shared_ptr<const config::AppSettings> settings,
                          const config::AppPackageInfo& package_info);

// The body of one module task: the command's answer with the room its bytes
// hold (file contents, response bodies), or its failure.
std::expected<HeldValue, ChainedError> run_module_command(endpoints::Module module, const CommandContext& context);

// The module's failure text for a module that this build does not carry.
std::string module_unavailable_text(endpoints::ModuleKind kind);

// The window module's allow-list error for a command name that the window
// decoders do not know: CoreError::ApiNotAllowlisted.
CoreError window_allowlist_error(std::string_view name);

}  // namespace zavik::core

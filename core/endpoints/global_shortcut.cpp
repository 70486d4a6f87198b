/*
 * Runs decoded shortcut commands against the runtime's shortcut registry and turns the outcome
 * into the page's JSON answer. Registering stores a handler there; when the keys fire, it builds a
 * script that calls the page's callback and evaluates it in the registering window. The handler
 * outlives the command that made it, so it keeps a weak context, a window id and its own copy of
 * the text. Runtime errors become ChainedError on every path out.
 */
#include "core/endpoints/global_shortcut.hpp"

#include "runtime/global_shortcut.hpp"

namespace zavik::core::endpoints::global_shortcut {
namespace {

using Result = std::expected<base::Json, ChainedError>;

const runtime::LoopContext& loop_of(const WindowHandle& window) { return window.dispatcher().context(); }

}  // namespace

// The window handle is used only to read its context and id and is then let go, so a registered
// shortcut does not keep the handle alive.
runtime::ShortcutHandler shortcut_handler(WindowHandle window, std::string accelerator, CallbackFn handler) {
    // The registry holds the handler, so the handler holds the runtime's
    // stores weakly and no share of the core manager.
    return [context = runtime::WeakLoopContext(window.dispatcher().context()), id = window.window_id(),
            accelerator = std::move(accelerator), handler] {
        // Locked on each firing and held for that firing only. When the runtime's stores are gone
        // the shortcut does nothing.
        auto live = context.lock();
        if (!live) return;
        // The text is wrapped as a JSON string, so the callback gets it as a quoted argument and
        // not as script.
        auto script = callback_script(handler, base::Json(accelerator));
        if (!script) {
            return;
        }
        // A window that is gone drops the script; nobody is told.
        (void)runtime::WindowDispatcher(std::move(*live), id).eval_script(std::move(*script));
    };
}

std::expected<void, ChainedError> register_page_shortcut(const WindowHandle& window, std::string_view accelerator,
                                                         CallbackFn handler) {
    // The accelerator is a view, so the handler gets a string of its own; the view need not last
    // beyond this call. The handle is cloned because shortcut_handler takes one by value.
    auto registered = runtime::register_shortcut(
        loop_of(window), accelerator, shortcut_handler(clone_window_handle(window), std::string(accelerator), handler));
    if (!registered) {
        return std::unexpected(runtime_error_to_chained_error(std::move(registered.error())));
    }
    return {};
}

Result global_shortcut_cmd_run(const Cmd& command, const WindowHandle& caller) {
    // Shared by the two unregister commands, whose success carries no value: it becomes null, and
    // a runtime error becomes the page's error.
    auto done = [](std::expected<void, runtime::RuntimeError> result) -> Result {
        if (!result) {
            return std::unexpected(runtime_error_to_chained_error(std::move(result.error())));
        }
        return base::Json(nullptr);
    };
    return std::visit(
        [&](const auto& cmd) -> Result {
            using C = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<C, Register>) {
                if (auto r = register_page_shortcut(caller, cmd.shortcut, cmd.handler); !r) {
                    return std::unexpected(std::move(r.error()));
                }
                return base::Json(nullptr);
            } else if constexpr (std::is_same_v<C, RegisterAll>) {
                // In list order; the first failure ends the command and keeps
                // the ones before it.
                for (const auto& shortcut : cmd.shortcuts) {
                    // With three shortcuts of which the second fails, the first stays registered,
                    // the third is never tried, and the page gets the second's error. An empty
                    // list registers nothing and answers null.
                    if (auto r = register_page_shortcut(caller, shortcut, cmd.handler); !r) {
                        return std::unexpected(std::move(r.error()));
                    }
                }
                return base::Json(nullptr);
            } else if constexpr (std::is_same_v<C, Unregister>) {
                // Only the loop context and the text are passed on; the calling window is not
                // named in the request.
                return done(runtime::unregister_shortcut(loop_of(caller), cmd.shortcut));
            } else if constexpr (std::is_same_v<C, UnregisterAll>) {
                return done(runtime::unregister_all_shortcuts(loop_of(caller)));
            } else {
                // What remains is IsRegistered. A command added to Cmd without its own branch
                // would land here.
                auto registered = runtime::is_shortcut_registered(loop_of(caller), cmd.shortcut);
                if (!registered) {
                    return std::unexpected(runtime_error_to_chained_error(std::move(registered.error())));
                }
                // "Not registered" is a successful answer of false; the error path above is for a
                // query that itself failed.
                return base::Json(*registered);
            }
        },
        command);
}

}  // namespace zavik::core::endpoints::global_shortcut

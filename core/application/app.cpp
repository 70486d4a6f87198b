/*
 * Prepares an application before its loop runs. A fresh builder receives a new invoke key and the
 * initialization script, its parts are later moved out for the core manager, and the finished
 * manager is then tied to the runtime's loop and wrapped in a handle.
 */
#include "core/application/app.hpp"

#include "core/pages/invoke_key.hpp"
#include "core/pages/page_scripts.hpp"

namespace zavik::core {

ApplicationBuilder new_application_builder() {
    ApplicationBuilder builder;
    builder.invoke_key = make_invoke_key();
    builder.invoke_initialization_script = invoke_initialization_script();
    return builder;
}

CoreManagerParts take_core_manager_parts(ApplicationBuilder& builder) {
    CoreManagerParts parts;
    parts.plugins = std::move(builder.plugins);
    parts.invoke_handler = std::move(builder.invoke_handler);
    parts.on_page_load = std::move(builder.on_page_load);
    parts.uri_scheme_protocols = std::move(builder.uri_scheme_protocols);
    parts.state = std::move(builder.state);
    parts.window_event_handlers = std::move(builder.window_event_handlers);
    parts.menu = std::move(builder.menu);
    parts.menu_event_handlers = std::move(builder.menu_event_handlers);
    parts.responder = std::move(builder.responder);
    parts.invoke_initialization_script = std::move(builder.invoke_initialization_script);
    parts.invoke_key = std::move(builder.invoke_key);
    return parts;
}

ApplicationHandle make_application_handle(const runtime::Runtime& runtime, SharedCoreManager manager) {
    // Has to come before `manager` is moved into the handle, which leaves the pointer null.
    manager->bind_loop(runtime.context);
    return ApplicationHandle(runtime.context, runtime.clipboard, std::move(manager));
}

}  // namespace zavik::core

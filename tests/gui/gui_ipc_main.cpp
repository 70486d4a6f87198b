// One real page call through WebKitGTK: a page served on the app scheme
// calls built-in modules and an application command through the injected
// bridge, gets its answers, and reports them back as a last command. Prints
// one "CHECK name ok|FAIL detail" line per check.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui_check.hpp"
#include "base/json.hpp"
#include "config/platform.hpp"
#include "core/application/app.hpp"
#include "core/bridge/ipc_entry.hpp"
#include "core/bridge/page_scripts.hpp"
#include "core/scope/ipc_scope.hpp"
#include "platform/toolkit/gtk/gtk_toolkit.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/window_creation.hpp"

namespace {

namespace rt = zavik::runtime;
namespace tk = zavik::platform::toolkit;
namespace core = zavik::core;
using Json = zavik::base::Json;

constexpr std::string_view kPage = R"html(<!doctype html><html><body><p>ipc</p><script>
(async () => {
  const call = (module, message) => window.__ZAVIK_INVOKE__('zavik', { __zavikModule: module, message: message });
  const r = {};
  try { r.name = await call('App', { cmd: 'getAppName' }) } catch (e) { r.name = 'error: ' + e }
  try { r.platform = await call('Os', { cmd: 'platform' }) } catch (e) { r.platform = 'error: ' + e }
  try { await call('Nope', { cmd: 'x' }); r.unknown = 'resolved' } catch (e) { r.unknown = e }
  try { await window.__ZAVIK_INVOKE__('plain'); r.plain = 'resolved' } catch (e) { r.plain = e }
  window.__ZAVIK_INVOKE__('report', { results: r });
})();
</script></body></html>)html";

rt::SchemeHandler page_scheme() {
    return [](const rt::SchemeRequest&) -> std::expected<rt::SchemeResponse, zavik::base::BoxedError> {
        auto builder = rt::response_builder_mimetype(rt::new_response_builder(), "text/html");
        return *rt::response_builder_body(std::move(builder), std::vector<std::uint8_t>(kPage.begin(), kPage.end()));
    };
}

void close_window(const rt::CreatedWindow& window) {
    (void)rt::deliver_loop_message(
        window.dispatcher.context(),
        rt::LoopMessage(rt::LoopMessage::ForWindow{
            window.dispatcher.window_id(),
            rt::WindowMessage{rt::WindowMessage::RunWithWebview{[](std::shared_ptr<tk::Webview> webview) {
                auto& host = dynamic_cast<tk::gtk::GtkToolkitWindow&>(webview->window());
                gtk_window_close(host.widget());
            }}}}));
}

}  // namespace

int main() {
    auto loop = tk::make_event_loop();
    if (!loop) {
        std::fprintf(stderr, "gui test: %s\n", loop.error().c_str());
        return 2;
    }
    auto runtime = rt::create_runtime_shared_state(std::move(*loop));

    auto context = zavik::config::generated_context();
    // The test page is the app's own page.
    context.settings.frontEnd.appUrl.value =
        zavik::config::ExternalUrl{*zavik::base::Url::parse("zavik://localhost/")};
    const std::string package_name = context.packageInfo.name;

    auto builder = core::new_application_builder();
    builder.state->manage(core::ipc_scope_from_settings(context.settings));
    builder.state->manage(zavik::config::launch_args());
    std::optional<rt::CreatedWindow> created;
    bool reported = false;
    builder.invoke_handler = [&](core::IpcCall call) {
        if (call.command != "report") {
            core::default_invoke_handler(std::move(call));
            return;
        }
        reported = true;
        const Json results = call.arguments.value("results", Json::object());
        check("app-module-answer", results.value("name", "") == package_name, results.dump());
        check("os-module-answer", results.value("platform", "") == "linux", results.dump());
        check("unknown-module-rejected",
              results.value("unknown", "") ==
                  "The `Nope` module is not enabled. You must enable one of its APIs in the allowlist.",
              results.dump());
        check("application-command-not-implemented", results.value("plain", "") == "not implemented",
              results.dump());
        core::reply_with_result(std::move(call.reply), core::CallReply(Json()));
        if (created) close_window(*created);
    };
    const std::string invoke_script = builder.invoke_initialization_script;
    const std::string invoke_key = builder.invoke_key;
    auto manager = core::new_core_manager(std::move(context), core::take_core_manager_parts(builder));
    auto app = core::make_application_handle(runtime, manager);

    core::PageScriptInputs inputs;
    inputs.invoke_initialization_script = invoke_script;
    inputs.invoke_key = invoke_key;
    inputs.label = "main";
    inputs.window_labels = {"main"};
    inputs.emit_function_name = manager->listeners()->emit_function_name();
    inputs.listeners_object_name = manager->listeners()->listeners_object_name();

    auto request = rt::new_window_request(rt::NativeWindowSettings{}, rt::WebviewSettings{}, "main");
    if (!request) return 2;
    for (const auto& script : core::window_initialization_scripts(inputs)) {
        request->webview = rt::add_initialization_script(std::move(request->webview), script);
    }
    request->url = "zavik://localhost/index.html";
    rt::add_scheme_handler(*request, "zavik", page_scheme());
    request->ipc_handler = core::make_ipc_handler(app);
    auto window = rt::create_window_on_loop_thread(runtime, std::move(*request));
    if (!window) {
        std::fprintf(stderr, "gui test: %s\n", window.error().message().c_str());
        return 2;
    }
    created = *window;
    manager->insert_window(core::WindowHandle(*window, app));

    // A page that never reports fails instead of hanging the suite.
    g_timeout_add_seconds(
        40, [](gpointer) -> gboolean {
            check("page-reported", false, "no report within 40 s");
            std::exit(1);
        },
        nullptr);

    core::run_application(core::Application{std::move(runtime), app}, {}, [&](int) {
        check("page-reported", reported);
        std::exit(g_failures == 0 ? 0 : 1);
    });
    return 1;
}

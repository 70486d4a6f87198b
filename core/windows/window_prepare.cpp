/*
 * Completes a window request step by step until the runtime can build it. prepare_window_request
 * refuses a taken label, resolves the page URL, then fills in icon, menu, scripts, scheme
 * handlers, IPC handler, data folder and navigation guard, mostly keeping what the request already
 * brought. The URL has to come first, since the origin given to the app and asset schemes is
 * derived from it. An error ends the preparation, and the request, taken by value, is dropped with
 * it.
 */
#include "core/windows/window_prepare.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/events/page_share.hpp"
#include "core/protocols/app_scheme.hpp"
#include "core/protocols/asset_protocol.hpp"
#include "core/paths/base_directory.hpp"
#include "core/scope/access_scopes.hpp"
#include "core/pages/page_scripts.hpp"

namespace zavik::core {

std::expected<base::Url, CoreError> resolve_window_url(const config::WindowUrl& url, const base::Url& app_url) {
    base::Url resolved = app_url;
    if (const base::Url* external = url.external()) {
        resolved = *external;
    } else {
        const std::string path = url.app_path()->native();
        // The comparison is exact, and a match adds nothing to the app URL. Other paths follow the
        // usual rules for relative URLs: about.html against a base path of /app/ gives
        // /app/about.html.
        if (path != "index.html") {
            auto joined = app_url.join(path);
            if (!joined) {
                return std::unexpected(CoreError(CoreError::InvalidUrl{joined.error()}));
            }
            resolved = std::move(*joined);
        }
    }
    // Tested on the result, so a data URL is refused whether it came from an external URL or from
    // the app URL itself.
    if (resolved.scheme() == "data") {
        return std::unexpected(CoreError(CoreError::InvalidWindowUrl{std::string(kDataUrlRefused)}));
    }
    return resolved;
}

std::string window_origin(const base::Url& page_url, bool plain_http, std::string_view os_name) {
    const auto scheme = page_url.scheme();
    if (scheme == "data") {
        return "null";
    }
    if (scheme == "http" || scheme == "https") {
        // Path and query are left out, and the port is added only when port() has one: host
        // localhost with port 8080 ends in localhost:8080.
        std::string origin = fmt::format("{}://{}", scheme, page_url.host().value_or(""));
        if (const auto port = page_url.port()) {
            origin += fmt::format(":{}", *port);
        }
        return origin;
    }
    return custom_scheme_origin(scheme, plain_http, os_name);
}

runtime::SchemeHandler wrap_scheme_handler(ApplicationHandle app, std::shared_ptr<UriSchemeProtocol> protocol) {
    struct Held {
        explicit Held(ApplicationHandle handle) : app(std::move(handle)) {}
        std::mutex mutex;
        ApplicationHandle app;
    };
    // Copies of the returned handler share this one mutex and handle, so calls through them run
    // one at a time. The lock lasts for the whole protocol call, so a protocol must not call back
    // into the same handler. Each wrapping has its own lock, which does not order calls between
    // windows.
    auto held = std::make_shared<Held>(std::move(app));
    return [held, protocol = std::move(protocol)](const runtime::SchemeRequest& request) {
        std::lock_guard lock(held->mutex);
        return (*protocol)(held->app, request);
    };
}

runtime::NavigationHandler guard_navigation(std::optional<runtime::NavigationHandler> previous) {
    return [previous = std::move(previous)](const base::Url& url) {
        // Two cases allow the navigation by default: no earlier handler, and an optional that
        // holds an empty function.
        return previous && *previous ? (*previous)(url) : true;
    };
}

std::expected<runtime::WindowRequest, CoreError> prepare_window_request(const CoreManager& manager,
                                                                       const ApplicationHandle& app,
                                                                       runtime::WindowRequest request,
                                                                       const std::vector<std::string>& window_labels,
                                                                       const IpcHandlerMaker& make_ipc_handler) {
    // This sees only windows already in the manager's table, so two requests with one label can
    // both pass when neither window has been attached yet.
    if (manager.find_window(request.label)) {
        return std::unexpected(CoreError(CoreError::WindowLabelAlreadyExists{request.label}));
    }
    const config::AppSettings& settings = *manager.settings();

    auto page_url = resolve_window_url(request.webview.url, app_url(settings));
    if (!page_url) {
        return std::unexpected(std::move(page_url.error()));
    }
    request.url = page_url->str();

    if (!request.window_builder.attributes.icon && manager.default_window_icon()) {
        auto with_icon = runtime::window_builder_set_icon(std::move(request.window_builder),
                                                          *manager.default_window_icon());
        if (!with_icon) {
            return std::unexpected(CoreError(CoreError::Runtime{with_icon.error()}));
        }
        request.window_builder = std::move(*with_icon);
    }
    if (!request.window_builder.menu && manager.menu()) {
        request = runtime::set_request_menu(std::move(request), *manager.menu());
    }

    PageScriptInputs inputs;
    inputs.invoke_initialization_script = manager.invoke_initialization_script();
    inputs.invoke_key = manager.invoke_key();
    inputs.label = request.label;
    inputs.window_labels = window_labels;
    inputs.emit_function_name = manager.listeners()->emit_function_name();
    inputs.listeners_object_name = manager.listeners()->listeners_object_name();
    inputs.expose_global_api = settings.frontEnd.exposeGlobalApi;
    inputs.freeze_object_prototype = settings.securityPolicy.freezeObjectPrototype;
    inputs.plain_http_origin = settings.securityPolicy.plainHttpOrigin;
    inputs.max_page_message_bytes = settings.limits.pageMessageBytes;
    // The plugin scripts are gathered under the store's lock, and the page scripts are built from
    // them after it is released.
    manager.plugins().with_lock([&](const PluginStore& plugins) {
        for (const auto& [name, plugin] : plugins) {
            if (auto script = plugin->initialization_script()) {
                inputs.plugin_scripts.push_back(std::move(*script));
            }
        }
    });
    for (const auto& script : window_initialization_scripts(inputs)) {
        request.webview = runtime::add_initialization_script(std::move(request.webview), script);
    }

    // The application's own schemes go in before the two built-in ones, whose contains tests leave
    // a handler already in the request in place.
    for (auto& [scheme, protocol] : manager.uri_scheme_protocols()) {
        runtime::add_scheme_handler(request, scheme, wrap_scheme_handler(clone_application_handle(app), protocol));
    }
    const std::string origin = window_origin(*page_url, request.plain_http_schemes, kPageOsName);
    if (!request.uri_scheme_protocols.contains(std::string(kAppScheme))) {
        WebResourceHandler hook;
        // The hook moves into the app scheme's handler, and the reset clears the emptied optional.
        // When the request already has that scheme, the hook stays in the request.
        if (request.response_hook) {
            hook = std::move(*request.response_hook);
            request.response_hook.reset();
        }
        runtime::add_scheme_handler(
            request, kAppScheme,
            new_app_scheme_handler(origin, manager.settings(), app_assets_from_store(manager.assets()), std::move(hook)));
    }
    if (!request.uri_scheme_protocols.contains("asset")) {
        const auto& scopes = managed_state_require<AccessScopes>(manager);
        runtime::add_scheme_handler(request, "asset", asset_scheme_handler(scopes.asset_protocol, origin));
    }

    request.held_ipc_handler = make_ipc_handler(clone_application_handle(app));
    // The window id is a parameter, so the page's share is looked up when an account is asked for,
    // not during preparation.
    request.message_account = [](runtime::WindowId window) {
        return base::Account{&base::client_budget(), page_share(window)};
    };
    request.max_page_message_bytes = settings.limits.pageMessageBytes;
    if (request.webview.load_failure_hint.empty()) {
        request.webview.load_failure_hint = settings.frontEnd.loadFailureHint;
    }

    if (!request.webview.data_directory) {
        const config::LaunchEnv* env = manager.state()->find<config::LaunchEnv>();
        const config::LaunchEnv no_args;
        auto folder = resolve_base_path(settings, manager.package_info(), env ? *env : no_args, settings.bundle.appId,
                                        static_cast<std::uint16_t>(BaseDirectory::LocalData));
        // A folder that cannot be resolved is no error: the request goes on without a data
        // directory, and the creation step below is skipped.
        if (folder) {
            request.webview.data_directory = std::move(*folder);
        }
    }
    if (request.webview.data_directory) {
        std::error_code ec;
        // A failed exists check counts as a missing folder; create_directories then sets ec anew,
        // so the test below reports its outcome alone.
        if (!std::filesystem::exists(*request.webview.data_directory, ec)) {
            std::filesystem::create_directories(*request.webview.data_directory, ec);
            if (ec) {
                return std::unexpected(CoreError(CoreError::Io{base::IoError::from_error_code(ec)}));
            }
        }
    }

    request.navigation_handler = guard_navigation(std::move(request.navigation_handler));
    return request;
}

}  // namespace zavik::core

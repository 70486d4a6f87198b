#pragma once
// The app scheme "zavik": serves the application's own front-end files to
// the webview, and for HTML brings a configured content-security policy to
// life with fresh nonces. Also app_url, under which the app's own pages live.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "config/asset_path.hpp"
#include "config/content_policy.hpp"
#include "config/generated_context.hpp"
#include "config/settings.hpp"
#include "core/errors/core_error.hpp"
#include "runtime/scheme_bridge.hpp"

namespace zavik::core {

inline constexpr std::string_view kAppScheme = "zavik";
// The loopback host name under which custom schemes serve pages.
inline constexpr std::string_view kLocalHost = "localhost";

inline constexpr std::string_view kScriptNoncePlaceholder = "__ZAVIK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZAVIK_STYLE_NONCE__";

// The origin of a custom scheme's pages. The Windows webview serves them as
// "https://<scheme>.localhost" ("http" with plainHttpOrigin); the other
// webviews serve the scheme itself, "<scheme>://localhost".
std::string custom_scheme_origin(std::string_view scheme, bool plain_http, std::string_view os_name);

// The configured external app URL, or the app scheme's local origin.
base::Url app_url(const config::AppSettings& settings);

// What the handler reads of the front-end files. The AssetStore is the
// program's source; tests give their own.
class AppAssets {
public:
    virtual ~AppAssets() = default;
    virtual std::optional<std::span<const std::uint8_t>> get(const config::AssetPath& key) const = 0;
    virtual std::span<const std::string> script_hashes(const config::AssetPath& key) const = 0;
    virtual std::span<const std::string> style_hashes(const config::AssetPath& key) const = 0;
};

std::shared_ptr<const AppAssets> app_assets_from_store(std::shared_ptr<const config::AssetStore> store);

// May change a finished response before it is answered.
using WebResourceHandler = std::function<void(const runtime::SchemeRequest&, runtime::SchemeResponse&)>;

struct AppSchemeHandler {
    // Sent as "Access-Control-Allow-Origin".
    std::string window_origin;
    std::shared_ptr<const config::AppSettings> settings;
    std::shared_ptr<const AppAssets> assets;
    WebResourceHandler web_resource;
};

runtime::SchemeHandler new_app_scheme_handler(std::string window_origin,
                                              std::shared_ptr<const config::AppSettings> settings,
                                              std::shared_ptr<const AppAssets> assets,
                                              WebResourceHandler web_resource = {});

std::expected<runtime::SchemeResponse, CoreError> serve_app_asset(const AppSchemeHandler& handler,
                                                                  const runtime::SchemeRequest& request);

// The one-text form gains a space and the source, the list form an element.
void push_csp_source(config::PolicySources& sources, std::string source);

// Replaces every placeholder, left to right, by a fresh random nonce and adds
// "'self'" (when missing), the nonces and the hashes to the directive. With
// no placeholder and no hash the policy stays as it is.
void inject_csp_nonces(std::string& html, std::string_view placeholder, config::ContentPolicy& policy,
                       std::string_view directive, std::span<const std::string> hashes);

}  // namespace zavik::core

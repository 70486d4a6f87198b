/*
 * Answers page requests for the app scheme from the bundled assets. new_app_scheme_handler wraps
 * the shared state in a callback, and each call goes through serve_app_asset: the URI becomes an
 * asset path, find_asset picks the asset or a fallback, and HTML gets its nonces before the
 * headers and body are put together. The policy header has to be written after the nonces and
 * hashes are in, since page and header must carry the same values. Each request edits its own copy
 * of the policy and page, so the settings and assets stay unchanged.
 */
#include "core/protocols/app_scheme.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "base/decode_error.hpp"
#include "base/fatal.hpp"
#include "base/random.hpp"
#include "config/mime_kind.hpp"
#include "core/pages/page_scripts.hpp"

namespace zavik::core {

// On "windows" the scheme becomes a part of the host name under http or https. Elsewhere it is the
// URL's own scheme, and plain_http has no effect.
std::string custom_scheme_origin(std::string_view scheme, bool plain_http, std::string_view os_name) {
    if (os_name == "windows") {
        return fmt::format("{}://{}.{}", plain_http ? "http" : "https", scheme, kLocalHost);
    }
    return fmt::format("{}://{}", scheme, kLocalHost);
}

// A configured external front end wins over the local origin, and is returned as a copy.
base::Url app_url(const config::AppSettings& settings) {
    if (const base::Url* external = settings.frontEnd.appUrl.external()) {
        return *external;
    }
    auto local = base::Url::parse(
        custom_scheme_origin(kAppScheme, settings.securityPolicy.plainHttpOrigin, kPageOsName));
    if (!local) {
        base::fatal("the app scheme's local origin does not parse as a URL");
    }
    return *local;
}

namespace {

// Adapts a store to the AppAssets interface. Sharing ownership keeps the store alive as long as
// the adapter, and the spans handed out are views, not copies.
class StoreAssets final : public AppAssets {
public:
    explicit StoreAssets(std::shared_ptr<const config::AssetStore> store) : store_(std::move(store)) {}
    std::optional<std::span<const std::uint8_t>> get(const config::AssetPath& key) const override {
        return store_->get(key);
    }
    std::span<const std::string> script_hashes(const config::AssetPath& key) const override {
        return store_->script_hashes(key);
    }
    std::span<const std::string> style_hashes(const config::AssetPath& key) const override {
        return store_->style_hashes(key);
    }

private:
    std::shared_ptr<const config::AssetStore> store_;
};

// The request path as the asset keys see it: what follows the app scheme's
// origin, without query, fragment and one trailing "/", percent-decoded.
std::string request_path(std::string_view uri) {
    // The query is cut off before decoding, so an encoded "%3F" stays part of the file name. After
    // the origin, "/docs/a%20b/?x=1" is cut to "/docs/a%20b/", then "/docs/a%20b", and ends as
    // "docs/a b".
    std::size_t cut = uri.find_first_of("?#");
    std::string_view head = uri.substr(0, cut);
    std::string prefix = custom_scheme_origin(kAppScheme, false, kPageOsName);
    std::string_view path;
    if (head.size() >= prefix.size() && head.starts_with(prefix)) {
        path = head.substr(prefix.size());
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = base::lossy_utf8(base::percent_decode(path));
    // Covers the bare origin, with or without its "/", and a URI that does not start with the
    // origin. It also keeps substr(1), which drops the leading "/", from being run on empty text.
    if (decoded.empty()) {
        return "index.html";
    }
    return decoded.substr(1);
}

struct FoundAsset {
    config::AssetPath key;
    std::span<const std::uint8_t> bytes;
};

// Tries the path itself first, then the fallbacks in order: "about" leads to "about.html",
// "about/index.html" and at last "index.html". An unknown path therefore gets the main page, and
// the result is none only when that is missing too. The key of the asset really found is returned
// with the bytes, because the hashes and the HTML test depend on it.
std::optional<FoundAsset> find_asset(const AppAssets& assets, const std::string& path) {
    auto try_key = [&](config::AssetPath key) -> std::optional<FoundAsset> {
        if (auto bytes = assets.get(key)) {
            return FoundAsset{std::move(key), *bytes};
        }
        return std::nullopt;
    };
    if (auto hit = try_key(config::asset_key_from_path(std::string_view(path)))) {
        return hit;
    }
    fmt::print(stderr, "Asset `{}` not found; fallback to {}.html\n", path, path);
    std::fflush(stderr);
    for (const std::string& candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto hit = try_key(config::asset_key_from_path(std::string_view(candidate)))) {
            return hit;
        }
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const AppAssets> app_assets_from_store(std::shared_ptr<const config::AssetStore> store) {
    return std::make_shared<StoreAssets>(std::move(store));
}

void push_csp_source(config::PolicySources& sources, std::string source) {
    config::policy_sources_push_one(sources, std::move(source));
}

void inject_csp_nonces(std::string& html, std::string_view placeholder, config::ContentPolicy& policy,
                       std::string_view directive, std::span<const std::string> hashes) {
    std::vector<std::uint64_t> nonces;
    // An empty placeholder would match at the same position again and again, and the loop would
    // never end.
    if (!placeholder.empty()) {
        std::string out;
        std::size_t from = 0;
        // Each occurrence gets a nonce of its own. With "__" as placeholder, "a__b__" is matched
        // at 1 and 4, giving "a", the first number, "b" and the second number. The search goes on
        // in the old text, so inserted numbers are never searched.
        for (std::size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, from)) {
            out.append(html, from, at - from);
            std::uint64_t nonce = base::random_u64();
            out += fmt::format("{}", nonce);
            nonces.push_back(nonce);
            from = at + placeholder.size();
        }
        if (!nonces.empty()) {
            out.append(html, from, std::string::npos);
            html = std::move(out);
        }
    }
    // With nothing to allow, the policy must stay as it is: adding the directive would stop the
    // browser from falling back to "default-src" for this kind of content.
    if (nonces.empty() && hashes.empty()) {
        return;
    }
    // The std::get below throws if the policy is still plain text, so it is parsed into directives
    // first. The text is copied before the assignment replaces the value that holds it.
    if (auto* text = std::get_if<config::ContentPolicy::Text>(&policy.value)) {
        policy.value = config::ContentPolicy::Directives{config::policy_from_text(config::ContentPolicy{*text})};
    }
    auto& directives = std::get<config::ContentPolicy::Directives>(policy.value).directives;
    config::PolicySources& sources = directives[std::string(directive)];
    // The lookup above creates a missing directive with no sources. Adding 'self' keeps the app's
    // own files allowed next to the nonces and hashes, and the test avoids a duplicate.
    if (!config::policy_sources_contains(sources, "'self'")) {
        push_csp_source(sources, "'self'");
    }
    std::vector<std::string> more;
    more.reserve(nonces.size() + hashes.size());
    for (std::uint64_t nonce : nonces) {
        more.push_back(fmt::format("'nonce-{}'", nonce));
    }
    more.insert(more.end(), hashes.begin(), hashes.end());
    config::policy_sources_push(sources, std::move(more));
}

std::expected<runtime::SchemeResponse, CoreError> serve_app_asset(const AppSchemeHandler& handler,
                                                                  const runtime::SchemeRequest& request) {
    std::string path = request_path(request.uri);
    auto found = find_asset(*handler.assets, path);
    if (!found) {
        return std::unexpected(CoreError(CoreError::AssetNotFound{path}));
    }

    std::vector<std::uint8_t> body;
    std::optional<std::string> policy_header;
    if (found->key.text.ends_with(".html")) {
        std::string html = base::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size()));
        const auto& security = handler.settings->securityPolicy;
        // Without a configured policy the page gets no nonces and the response no policy header.
        if (security.contentPolicy) {
            config::ContentPolicy policy{
                config::ContentPolicy::Directives{config::policy_from_text(*security.contentPolicy)}};
            // Hashes are looked up by the key found, not the path requested, so a fallback page
            // brings its own.
            auto script_hashes = handler.assets->script_hashes(found->key);
            auto style_hashes = handler.assets->style_hashes(found->key);
            // A locked directive is left exactly as configured, and its placeholders in the page
            // are not replaced either.
            if (config::policy_may_edit_directive(security.lockedPolicyDirectives, "script-src")) {
                inject_csp_nonces(html, kScriptNoncePlaceholder, policy, "script-src", script_hashes);
            }
            if (config::policy_may_edit_directive(security.lockedPolicyDirectives, "style-src")) {
                inject_csp_nonces(html, kStyleNoncePlaceholder, policy, "style-src", style_hashes);
            }
            policy_header = config::policy_to_text(policy);
        }
        body.assign(html.begin(), html.end());
    } else {
        body.assign(found->bytes.begin(), found->bytes.end());
    }

    // Must come before the body is moved into the response below.
    std::string mime = config::mime_for_content_html(body, path);
    auto builder = runtime::new_response_builder();
    builder = runtime::response_builder_header(std::move(builder), "Access-Control-Allow-Origin", handler.window_origin);
    builder = runtime::response_builder_mimetype(std::move(builder), mime);
    if (policy_header) {
        builder = runtime::response_builder_header(std::move(builder), "Content-Security-Policy", *policy_header);
    }
    auto response = runtime::response_builder_body(std::move(builder), std::move(body));
    if (!response) {
        return std::unexpected(CoreError(CoreError::Runtime{std::move(response.error())}));
    }
    // The hook runs last, when the response already has its headers and body; an unset hook is
    // skipped.
    if (handler.web_resource) {
        handler.web_resource(request, *response);
    }
    return std::move(*response);
}

runtime::SchemeHandler new_app_scheme_handler(std::string window_origin,
                                              std::shared_ptr<const config::AppSettings> settings,
                                              std::shared_ptr<const AppAssets> assets,
                                              WebResourceHandler web_resource) {
    // The callback holds the state by shared pointer, so copies of it use the same settings and
    // assets and keep them alive until the last copy is gone.
    auto handler = std::make_shared<const AppSchemeHandler>(
        AppSchemeHandler{std::move(window_origin), std::move(settings), std::move(assets), std::move(web_resource)});
    return [handler](const runtime::SchemeRequest& request)
               -> std::expected<runtime::SchemeResponse, base::BoxedError> {
        auto response = serve_app_asset(*handler, request);
        if (!response) {
            return std::unexpected(base::BoxedError::from(response.error()));
        }
        return std::move(*response);
    };
}

}  // namespace zavik::core

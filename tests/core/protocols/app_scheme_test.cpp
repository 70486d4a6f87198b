/*
 * Checks how a request for an app URL turns into a response from the store of front-end files.
 * TestAssets is an in-memory store, and Fixture::get builds a handler from the current settings
 * and passes the request to serve_app_asset, so a test adds its files and sets its policy before
 * it asks. The cases follow a request from URI to asset key, through the fallback keys, to body
 * and headers, and with a content policy on to the nonces. Other tests call the URL and nonce
 * functions directly, or go through new_app_scheme_handler.
 */
#include "core/protocols/app_scheme.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace zavik::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A store of front-end files keyed as the asset store keys them.
class TestAssets final : public AppAssets {
public:
    // The path goes through asset_key_from_path so that stored keys have the form the store
    // expects. Hashes are kept under the same key as the content, and adding a path again replaces
    // all three entries.
    void add(std::string_view path, std::string_view content, std::vector<std::string> script_hashes = {},
             std::vector<std::string> style_hashes = {}) {
        auto key = config::asset_key_from_path(path);
        files_[key] = std::vector<std::uint8_t>(content.begin(), content.end());
        scripts_[key] = std::move(script_hashes);
        styles_[key] = std::move(style_hashes);
    }
    // Counts hits and misses alike, which lets a test see how many keys were tried. The span
    // points into the stored vector, so it is valid only while that entry is left unchanged and
    // the store is alive.
    std::optional<std::span<const std::uint8_t>> get(const config::AssetPath& key) const override {
        ++lookups;
        auto found = files_.find(key);
        if (found == files_.end()) return std::nullopt;
        return std::span<const std::uint8_t>(found->second);
    }
    // An unknown key gives an empty span, so a caller can loop over the result without a check.
    std::span<const std::string> script_hashes(const config::AssetPath& key) const override {
        auto found = scripts_.find(key);
        return found == scripts_.end() ? std::span<const std::string>() : std::span<const std::string>(found->second);
    }
    std::span<const std::string> style_hashes(const config::AssetPath& key) const override {
        auto found = styles_.find(key);
        return found == styles_.end() ? std::span<const std::string>() : std::span<const std::string>(found->second);
    }
    // Mutable because get is const in the interface but still has to count.
    mutable int lookups = 0;

private:
    std::map<config::AssetPath, std::vector<std::uint8_t>> files_;
    std::map<config::AssetPath, std::vector<std::string>> scripts_;
    std::map<config::AssetPath, std::vector<std::string>> styles_;
};

struct Fixture {
    std::shared_ptr<TestAssets> assets = std::make_shared<TestAssets>();
    config::AppSettings settings;

    // The settings are copied for each call, so a change made between two calls takes effect in
    // the next one, while the store is shared. The last member stays empty, so no web resource
    // handler runs.
    std::expected<runtime::SchemeResponse, CoreError> get(std::string uri) {
        AppSchemeHandler handler{"zavik://localhost", std::make_shared<const config::AppSettings>(settings), assets, {}};
        runtime::SchemeRequest request;
        request.method = "GET";
        request.uri = std::move(uri);
        return serve_app_asset(handler, request);
    }
};

std::string body_of(const runtime::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Returns the first match and compares names exactly, so callers must ask in the lower case the
// response uses.
std::optional<std::string> header(const runtime::SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

TEST(AppUrl, ExternalOrTheLocalOrigin) {
    config::AppSettings settings;
    EXPECT_EQ(app_url(settings).str(), "zavik://localhost");  // the scheme itself on this platform
    settings.frontEnd.appUrl.value = config::ExternalUrl{*base::Url::parse("https://app.example/")};
    EXPECT_EQ(app_url(settings).str(), "https://app.example/");
}

TEST(AppUrl, WindowsFormOfTheLocalOrigin) {
    // On Windows the scheme name moves into the host, and the flag picks http over https. On Linux
    // the scheme is kept and the flag changes nothing.
    EXPECT_EQ(custom_scheme_origin("zavik", false, "windows"), "https://zavik.localhost");
    EXPECT_EQ(custom_scheme_origin("zavik", true, "windows"), "http://zavik.localhost");
    EXPECT_EQ(custom_scheme_origin("asset", true, "linux"), "asset://localhost");
}

TEST(AppScheme, RequestPathSelectsTheAsset) {
    Fixture f;
    f.assets->add("index.html", "<p>index</p>");
    f.assets->add("a b.css", "body {}");
    f.assets->add("docs/guide.txt", "guide");
    struct Case {
        std::string uri;
        std::string body;
    };
    // The query and fragment are cut off, escapes are decoded and a trailing slash is dropped:
    // "/a%20b.css?x=1#top" finds "a b.css". In the last case the slash inside the fragment must
    // not count as part of the path.
    const Case cases[] = {
        {"zavik://localhost", "<p>index</p>"},
        {"zavik://localhost/", "<p>index</p>"},
        {"https://elsewhere.example/a b.css", "<p>index</p>"},  // not the app's origin
        {"zavik://localhost/a%20b.css?x=1#top", "body {}"},
        {"zavik://localhost/docs/guide.txt/", "guide"},
        {"zavik://localhost/docs/guide.txt#/docs", "guide"},
    };
    for (const auto& c : cases) {
        auto response = f.get(c.uri);
        ASSERT_TRUE(response) << c.uri;
        EXPECT_EQ(body_of(*response), c.body) << c.uri;
        // The allowed origin is the one the handler was built with, not the one in the request, as
        // the elsewhere.example case shows.
        EXPECT_EQ(header(*response, "access-control-allow-origin"), "zavik://localhost") << c.uri;
    }
}

TEST(AppScheme, MissingPathFallsBackAndSaysSo) {
    Fixture f;
    f.assets->add("about/index.html", "<p>about</p>");
    ::testing::internal::CaptureStderr();
    auto response = f.get("zavik://localhost/about");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response);
    // The message names the first fallback and is printed once, although that key is missing too
    // and the asset is found under the next one.
    EXPECT_EQ(err, "Asset `about` not found; fallback to about.html\n");
    EXPECT_EQ(body_of(*response), "<p>about</p>");
    EXPECT_EQ(f.assets->lookups, 3);  // about, about.html, about/index.html
    EXPECT_EQ(response->mimetype, "text/html") << "typed by the path asked for and the content";
}

TEST(AppScheme, NoAssetUnderAnyKeyFails) {
    Fixture f;  // the shipped store is empty
    ::testing::internal::CaptureStderr();
    auto response = f.get("zavik://localhost/app.js");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "asset not found: app.js");
    // One lookup more than for /about, which ended at its third key; here the fourth fails as well
    // before the error is returned. The error names the path asked for, not a fallback.
    EXPECT_EQ(f.assets->lookups, 4);
}

TEST(AppScheme, HtmlWithoutPolicyIsServedUnchanged) {
    Fixture f;
    f.assets->add("index.html", "<script nonce=\"__ZAVIK_SCRIPT_NONCE__\"></script>\xff");
    auto response = f.get("zavik://localhost/");
    ASSERT_TRUE(response);
    // HTML is treated as UTF-8 text even when no policy is set: the invalid byte 0xFF comes back
    // as the three bytes of U+FFFD. The placeholder stays, since nonces are put in only when there
    // is a policy to list them.
    EXPECT_EQ(body_of(*response), "<script nonce=\"__ZAVIK_SCRIPT_NONCE__\"></script>\xEF\xBF\xBD");
    EXPECT_FALSE(header(*response, "content-security-policy"));
}

TEST(AppScheme, NoncesReplaceEveryPlaceholderAndReachThePolicy) {
    Fixture f;
    // This policy has no script-src or style-src, so both directives must be created while
    // default-src is kept.
    f.settings.securityPolicy.contentPolicy = config::ContentPolicy{config::ContentPolicy::Text{"default-src 'none'"}};
    f.assets->add("index.html",
                  "<script nonce=\"__ZAVIK_SCRIPT_NONCE__\"></script><script nonce=\"__ZAVIK_SCRIPT_NONCE__\">"
                  "</script><script nonce=\"__ZAVIK_SCRIPT_NONCE__\"></script>"
                  "<style nonce=\"__ZAVIK_STYLE_NONCE__\"></style>",
                  {"'sha256-abc'"}, {});
    auto response = f.get("zavik://localhost/");
    ASSERT_TRUE(response);
    std::string body = body_of(*response);
    EXPECT_THAT(body, Not(HasSubstr("__ZAVIK_")));

    // Matches decimal nonces only, so a placeholder left in the body would make the count below
    // fall short.
    std::regex nonce_re("nonce=\"(\\d+)\"");
    std::vector<std::string> nonces;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), nonce_re); it != std::sregex_iterator(); ++it) {
        nonces.push_back((*it)[1]);
    }
    // The nonces are in body order: 0 to 2 belong to the scripts and 3 to the style. The policy
    // checks below rely on these positions.
    ASSERT_EQ(nonces.size(), 4u);
    EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 4u) << "each placeholder its own nonce";

    auto policy = header(*response, "content-security-policy");
    ASSERT_TRUE(policy);
    // A created directive starts with 'self', followed by the nonces in body order and then the
    // hashes stored with the asset.
    EXPECT_THAT(*policy, HasSubstr(fmt::format("script-src 'self' 'nonce-{}' 'nonce-{}' 'nonce-{}' 'sha256-abc'",
                                               nonces[0], nonces[1], nonces[2])));
    EXPECT_THAT(*policy, HasSubstr(fmt::format("style-src 'self' 'nonce-{}'", nonces[3])));
    EXPECT_THAT(*policy, HasSubstr("default-src 'none'"));

    auto again = f.get("zavik://localhost/");
    ASSERT_TRUE(again);
    EXPECT_THAT(body_of(*again), Not(HasSubstr(nonces[0]))) << "every response gets fresh nonces";
}

TEST(AppScheme, LockedPolicyIsSentAsConfigured) {
    Fixture f;
    f.settings.securityPolicy.contentPolicy = config::ContentPolicy{config::ContentPolicy::Text{"script-src 'none'"}};
    // The flag exempts the whole policy from edits. The placeholder must then stay in the body
    // too, because a nonce there would have no match in the header.
    f.settings.securityPolicy.lockedPolicyDirectives.value = config::PolicyEditExemption::Flag{true};
    f.assets->add("index.html", "<script nonce=\"__ZAVIK_SCRIPT_NONCE__\"></script>");
    auto response = f.get("zavik://localhost/");
    ASSERT_TRUE(response);
    EXPECT_THAT(body_of(*response), HasSubstr("__ZAVIK_SCRIPT_NONCE__"));
    EXPECT_EQ(header(*response, "content-security-policy"), "script-src 'none'");
}

TEST(CspNonces, NoPlaceholderAndNoHashLeavesThePolicy) {
    config::ContentPolicy policy{config::ContentPolicy::Text{"img-src *"}};
    std::string html = "<p></p>";
    // With nothing to add, script-src is not created. Adding it with just 'self' would tighten a
    // policy that did not mention scripts.
    inject_csp_nonces(html, kScriptNoncePlaceholder, policy, "script-src", {});
    EXPECT_EQ(html, "<p></p>");
    EXPECT_EQ(config::policy_to_text(policy), "img-src *");
}

TEST(CspNonces, SelfIsAddedOnlyWhenMissing) {
    config::PolicyDirectives directives;
    directives["script-src"] = config::PolicySources{config::PolicySources::Inline{"'self' https:"}};
    config::ContentPolicy policy{config::ContentPolicy::Directives{directives}};
    // Empty HTML has no placeholders, so the hash alone causes the edit. It goes after the sources
    // already there, and the existing 'self' is not repeated.
    std::string html;
    const std::string hashes[] = {"'sha256-x'"};
    inject_csp_nonces(html, kScriptNoncePlaceholder, policy, "script-src", hashes);
    EXPECT_EQ(config::policy_to_text(policy), "script-src 'self' https: 'sha256-x'");
}

TEST(AppScheme, WebResourceHandlerMayChangeTheResponse) {
    auto assets = std::make_shared<TestAssets>();
    assets->add("index.html", "<p></p>");
    // The callback gets the finished response by reference, so the status it sets is the one the
    // caller sees.
    auto handler = new_app_scheme_handler("zavik://localhost", std::make_shared<const config::AppSettings>(), assets,
                                          [](const runtime::SchemeRequest&, runtime::SchemeResponse& r) {
                                              r.status = 299;
                                          });
    runtime::SchemeRequest request;
    request.uri = "zavik://localhost/";
    auto response = handler(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 299);

    // Leaving out the callback is allowed. A missing asset comes back as an error value through
    // the wrapped handler, just as it does from serve_app_asset.
    auto empty = new_app_scheme_handler("zavik://localhost", std::make_shared<const config::AppSettings>(),
                                        std::make_shared<TestAssets>());
    request.uri = "zavik://localhost/missing.js";
    ::testing::internal::CaptureStderr();
    auto failed = empty(request);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "asset not found: missing.js");
}

}  // namespace
}  // namespace zavik::core

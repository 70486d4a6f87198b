/*
 * Builds the shipped context in code: constant texts are parsed into typed values, gathered in a
 * settings tree and returned by value as one aggregate. The builtin_ helpers stop the program
 * through base::fatal when a constant does not parse, so a bad address, version or pattern shows
 * up while the context is built and not at its first use. Each call of generated_context builds a
 * new context from the same constants.
 */
#include "config/generated_context.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "config/default_icon.hpp"

namespace zavik::config {
namespace {

base::Url builtin_url(std::string_view text) {
    auto url = base::Url::parse(text);
    // The dereference below relies on base::fatal not returning; past this line the result holds a
    // value.
    if (!url) base::fatal(fmt::format("built-in URL `{}` does not parse: {}", text, base::url_error_text(url.error())));
    return *url;
}

base::Version builtin_version(std::string_view text) {
    auto version = base::Version::parse(text);
    if (!version) base::fatal(fmt::format("built-in version `{}` does not parse: {}", text, version.error().message));
    return *version;
}

// The shell-open pattern's \w is the Unicode word class.
base::Regex builtin_regex(std::string_view pattern) {
    // Compiling with the ASCII word class instead would reject a target such as "tel:é1", whose
    // first character after the colon must match \w.
    auto regex = base::Regex::compile(pattern, base::WordClass::Unicode);
    if (!regex) base::fatal(fmt::format("built-in pattern `{}` does not compile: {}", pattern, regex.error().message));
    return *regex;
}

// Feeds both the settings and the package identity, so the two cannot disagree. It must stay
// parseable by base::Version, or start-up ends in builtin_version.
constexpr std::string_view kVersion = "36.70.7";

WindowConfig main_window() {
    WindowConfig window;
    window.label = "main";
    window.url = WindowUrl{AppPath{"index.html"}};
    window.title = "Vemra AI Prescription System";
    window.width = 1280;
    window.height = 800;
    window.minWidth = 900;
    window.minHeight = 600;
    window.center = true;
    return window;
}

AppSettings shipped_settings() {
    AppSettings s;
    s.appInfo.productName = "Vemra-AI";
    s.appInfo.version = std::string(kVersion);

    s.frontEnd.devUrl = builtin_url(VEMRA_DEV_URL);
    s.frontEnd.appUrl = AppUrl{ExternalUrl{builtin_url(VEMRA_APP_URL)}};
    s.frontEnd.exposeGlobalApi = false;
    // The adjacent literals are joined at compile time, so VEMRA_APP_URL has to expand to a string
    // literal; a variable would not compile here.
    s.frontEnd.loadFailureHint = "Check the network connection. The client loads its app from " VEMRA_APP_URL
                                 ", the address it was built with (the CMake variable VEMRA_APP_URL).";

    s.windowConfigs.push_back(main_window());

    s.bundle.appId = VEMRA_APP_ID;
    s.bundle.iconPaths = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
    s.bundle.externalBin = std::nullopt;
    s.bundle.webviewRuntime = WebviewRuntime{WebviewRuntime::DownloadBootstrapper{}};

    s.allowlist.fsScope = FsScopeSettings{FsScopeSettings::Paths{}};
    s.allowlist.assetScope = FsScopeSettings{FsScopeSettings::Paths{}};

    s.securityPolicy.contentPolicy = std::nullopt;
    s.securityPolicy.devContentPolicy = std::nullopt;
    s.securityPolicy.freezeObjectPrototype = false;
    s.securityPolicy.plainHttpOrigin = false;
    s.securityPolicy.lockedPolicyDirectives = PolicyEditExemption{PolicyEditExemption::Flag{false}};

    s.selfUpdate.enabled = true;
    s.selfUpdate.promptDialog = true;
    // The list is assigned whole, and it holds exactly one address.
    s.selfUpdate.updateUrls = {builtin_url(VEMRA_UPDATE_URL)};
    s.selfUpdate.verifyKey = VEMRA_VERIFY_KEY;
    s.selfUpdate.installerArgs = {};
    s.selfUpdate.installMode = InstallerUiMode::progressOnly;

    // What the client holds at once for all its pages and children: the
    // defaults of config/limits.hpp.
    s.limits = LimitsSettings{};
    return s;
}

}  // namespace

// Absent is not the same as an empty document: a caller can tell nullopt from a present span of
// zero bytes.
std::optional<std::span<const std::uint8_t>> AssetStore::get(const AssetPath&) const { return std::nullopt; }
// An empty span refers to no storage, so returning it by value leaves nothing dangling.
std::span<const std::string> AssetStore::script_hashes(const AssetPath&) const { return {}; }
std::span<const std::string> AssetStore::style_hashes(const AssetPath&) const { return {}; }

GeneratedContext generated_context() {
    // The pixels are copied into the icon's own vector, so the context does not depend on the
    // array behind this reference. The one size serves as width and height, so the array must hold
    // 4 x size x size bytes.
    const auto& pixels = default_icon_rgba();
    return GeneratedContext{
        .settings = shipped_settings(),
        .assets = AssetStore{},
        .defaultWindowIcon = WindowIcon{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), kDefaultIconSize,
                                        kDefaultIconSize},
        .packageInfo = AppPackageInfo{"Vemra-AI", builtin_version(kVersion), "Vemra Team",
                                      "Vemra AI - E2EE Hybrid Prescription Software"},
        .shellOpenPattern = builtin_regex(kShellOpenPattern),
        .allowedCommands = {},
    };
}

}  // namespace zavik::config

/*
 * Pins the configuration that generated_context() returns to literal values, one group of fields
 * per test. Tests that need the context read one shared object through shipped(), which builds it
 * on first use and gives out a const reference, so they can run in any order. Sizes and pointers
 * are asserted before they are indexed or dereferenced, which makes a wrong shape fail cleanly
 * instead of crashing. A deliberate change to a shipped value has to be repeated in the literals
 * here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/default_icon.hpp"
#include "config/generated_context.hpp"

using namespace zavik::config;

namespace {

// The function-local static is built once, on the first call, and lives until the process ends, so
// references and pointers taken from it stay valid throughout a test.
const GeneratedContext& shipped() {
    static const GeneratedContext context = generated_context();
    return context;
}

}  // namespace

TEST(GeneratedContext, PackageIdentity) {
    const AppPackageInfo& info = shipped().packageInfo;
    EXPECT_EQ(info.name, "Vemra-AI");
    EXPECT_EQ(info.version.major, 36u);
    EXPECT_EQ(info.version.minor, 70u);
    EXPECT_EQ(info.version.patch, 7u);
    // With both of these empty, the version written as text is just the three numbers, as in the
    // product version below.
    EXPECT_TRUE(info.version.pre.empty());
    EXPECT_TRUE(info.version.build.empty());
    EXPECT_EQ(info.authors, "Vemra Team");
    EXPECT_EQ(info.description, "Vemra AI - E2EE Hybrid Prescription Software");
    EXPECT_EQ(shipped().settings.appInfo.productName, "Vemra-AI");
    // The version is held twice, as numbers in packageInfo and as text in appInfo, so both have to
    // move together.
    EXPECT_EQ(shipped().settings.appInfo.version, "36.70.7");
}

TEST(GeneratedContext, TheOneWindow) {
    const auto& windows = shipped().settings.windowConfigs;
    ASSERT_EQ(windows.size(), 1u);
    const WindowConfig& main = windows[0];

    // Everything not set here is the record's default.
    WindowConfig expected;
    expected.title = "Vemra AI Prescription System";
    expected.width = 1280;
    expected.height = 800;
    expected.minWidth = 900;
    expected.minHeight = 600;
    expected.center = true;
    // Comparing the whole record also catches a field that strays from its default without having
    // a line of its own below.
    EXPECT_EQ(main, expected);

    // These literals hold even if a default in WindowConfig changes, which could shift both sides
    // of the comparison above and go unnoticed there.
    EXPECT_EQ(main.label, "main");
    ASSERT_NE(main.url.app_path(), nullptr);
    EXPECT_EQ(main.url.app_path()->string(), "index.html");
    EXPECT_FALSE(main.x.has_value());
    EXPECT_FALSE(main.maxWidth.has_value());
    EXPECT_FALSE(main.theme.has_value());
    EXPECT_TRUE(main.fileDropEnabled);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.decorations);
}

TEST(GeneratedContext, FrontEndAndSecurity) {
    const AppSettings& s = shipped().settings;
    const zavik::base::Url* app = s.frontEnd.appUrl.external();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->scheme(), "https");
    EXPECT_EQ(app->path(), "/");
    EXPECT_EQ(s.frontEnd.devUrl.scheme(), "http");
    EXPECT_EQ(s.frontEnd.devUrl.port(), 3000);
    EXPECT_EQ(s.frontEnd.devUrl.path(), "/");
    EXPECT_FALSE(s.frontEnd.exposeGlobalApi);

    // No value at all is expected here, which is different from a policy that is present but
    // empty.
    EXPECT_FALSE(s.securityPolicy.contentPolicy.has_value());
    EXPECT_FALSE(s.securityPolicy.devContentPolicy.has_value());
    EXPECT_TRUE(s.securityPolicy.remoteIpcRules.empty());
    EXPECT_FALSE(s.securityPolicy.freezeObjectPrototype);
    EXPECT_FALSE(s.securityPolicy.plainHttpOrigin);
    EXPECT_TRUE(policy_may_edit_directive(s.securityPolicy.lockedPolicyDirectives, "script-src"));
}

TEST(GeneratedContext, BundleAndScopesAreEmpty) {
    const AppSettings& s = shipped().settings;
    EXPECT_FALSE(s.bundle.appId.empty());
    EXPECT_EQ(s.bundle.iconPaths.size(), 5u);
    // Searching backwards from position 0 can only match at the start, so 0 means the path begins
    // with the folder; "x/icons/a.png" would give npos.
    for (const auto& path : s.bundle.iconPaths) EXPECT_EQ(path.rfind("icons/", 0), 0u) << path;
    EXPECT_FALSE(s.bundle.externalBin.has_value());
    EXPECT_EQ(s.bundle.webviewRuntime.fixed_runtime_path(), nullptr);

    // Both scopes must use the path list form and have empty lists, so the alternative is checked
    // as well as the contents.
    for (const FsScopeSettings* scope : {&s.allowlist.fsScope, &s.allowlist.assetScope}) {
        EXPECT_TRUE(std::holds_alternative<FsScopeSettings::Paths>(scope->value));
        EXPECT_TRUE(scope->allowed().empty());
        EXPECT_TRUE(scope->denied().empty());
        EXPECT_FALSE(scope->require_literal_leading_dot());
    }
    EXPECT_TRUE(s.allowlist.httpScope.empty());
    EXPECT_TRUE(s.plugins.empty());
    EXPECT_TRUE(shipped().allowedCommands.empty());
    const AssetPath index = asset_key_from_path("index.html");
    // The window opens index.html, yet the context's own assets have no entry under that key, so
    // the lookup is empty and so are both hash lists.
    EXPECT_FALSE(shipped().assets.get(index).has_value());
    EXPECT_TRUE(shipped().assets.script_hashes(index).empty());
    EXPECT_TRUE(shipped().assets.style_hashes(index).empty());
}

TEST(GeneratedContext, SelfUpdate) {
    const SelfUpdateSettings& u = shipped().settings.selfUpdate;
    EXPECT_TRUE(u.enabled);
    EXPECT_TRUE(u.promptDialog);
    ASSERT_EQ(u.updateUrls.size(), 1u);
    EXPECT_EQ(u.updateUrls[0].scheme(), "https");
    EXPECT_EQ(u.updateUrls[0].path(), "/downloads/update.json");
    EXPECT_TRUE(u.installerArgs.empty());
    EXPECT_EQ(u.installMode, InstallerUiMode::progressOnly);
    EXPECT_EQ(installer_switch(u.installMode), "/passive");
    // The base64 of a two-line minisign public key.
    EXPECT_EQ(u.verifyKey.size(), 152u);
    // Finding no character outside the base64 alphabet gives npos. Length and alphabet are all
    // that is checked; the key is not decoded.
    EXPECT_EQ(u.verifyKey.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

TEST(GeneratedContext, InstallerSwitches) {
    const std::pair<InstallerUiMode, const char*> cases[] = {
        {InstallerUiMode::withPrompts, "/qb+"},
        {InstallerUiMode::silent, "/quiet"},
        {InstallerUiMode::progressOnly, "/passive"},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(installer_switch(mode), text);
    // The numeric values are pinned too, so reordering the enumerators fails here even when the
    // switch texts still match.
    EXPECT_EQ(static_cast<int>(InstallerUiMode::withPrompts), 0);
    EXPECT_EQ(static_cast<int>(InstallerUiMode::progressOnly), 2);
}

TEST(GeneratedContext, ShellOpenPattern) {
    const zavik::base::Regex& pattern = shipped().shellOpenPattern;
    EXPECT_EQ(pattern.pattern(), R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    struct Case {
        const char* target;
        bool opens;
    } cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:0123456", true},
        {"http://example.com", true},
        {"https://example.com/path?q=1", true},
        {"https://ab", true},
        {"mailto:j\u00fcrgen@example.de", true},  // word characters are Unicode
        {"https://\u00e9x", true},
        {"https://a", false},   // one character after the prefix
        {"tel:1", false},
        {"mailto:", false},
        {"https://", false},
        {"https://-example.com", false},  // no word character first
        {"file:///etc/passwd", false},
        {"./relative/path", false},
        {"/usr/bin/xterm", false},
        {"ftp://example.com", false},
        {"HTTPS://example.com", false},  // case-sensitive
        {" https://example.com", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        auto result = pattern.is_match(c.target);
        // Having no result is kept apart from a result of false, so a matching error cannot pass
        // for a target that is refused.
        ASSERT_TRUE(result.has_value()) << c.target;
        EXPECT_EQ(*result, c.opens) << c.target;
    }
}

TEST(GeneratedContext, DefaultIcon) {
    const WindowIcon& icon = shipped().defaultWindowIcon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels lie row by row with four bytes each, so 32 x 32 x 4 gives the 4096 bytes asserted
    // above. Pixel (16, 2) starts at (2 * 32 + 16) * 4 = 320, and its alpha is byte 323.
    auto pixel = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4]; };
    // Transparent outside the rounded corners, opaque inside.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    // This is the last pixel: it starts at byte 4092, and its alpha is byte 4095, the end of the
    // array.
    EXPECT_EQ(pixel(31, 31)[3], 0);
    EXPECT_EQ(pixel(16, 2)[3], 255);
    // The mark is white on a coloured ground.
    const std::uint8_t* mark = pixel(16, 22);
    EXPECT_GT(mark[0], 200);
    const std::uint8_t* ground = pixel(16, 4);
    // Low red with raised blue tells the ground from the white mark, using limits instead of exact
    // colours.
    EXPECT_LT(ground[0], 60);
    EXPECT_GT(ground[2], 100);
}

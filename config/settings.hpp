#pragma once
// The settings tree. It is built once in code at start, never read from a
// file, and shared read-only for the whole run; every reader takes the
// fields it needs by name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "config/content_policy.hpp"
#include "config/limits.hpp"
#include "config/window_config.hpp"
#include "config/window_url.hpp"

namespace zavik::config {

struct AppInfoSettings {
    // Not read at run time: the identity in use is AppPackageInfo.
    std::optional<std::string> productName;
    std::optional<std::string> version;
    bool operator==(const AppInfoSettings&) const = default;
};

// The front end served from inside the program: one folder, or a list of
// files. Either makes the app URL the app scheme's own local origin.
struct AppFolder {
    std::filesystem::path path;
    bool operator==(const AppFolder&) const = default;
};
struct AppFiles {
    std::vector<std::filesystem::path> paths;
    bool operator==(const AppFiles&) const = default;
};

struct AppUrl {
    std::variant<ExternalUrl, AppFolder, AppFiles> value = AppFolder{};
    // The configured external URL, when the front end is a remote site.
    const base::Url* external() const;
    bool operator==(const AppUrl&) const = default;
};

struct FrontEndSettings {
    base::Url devUrl;
    AppUrl appUrl;
    // Injects the global API bundle into every page.
    bool exposeGlobalApi = false;
    // What a window whose page cannot be loaded tells the user to check
    // (the network, where the app URL comes from). Empty: the webview's page.
    std::string loadFailureHint;
    bool operator==(const FrontEndSettings&) const = default;
};

// How the webview runtime is provided with the installed program. Only the
// fixed-runtime form has an effect at run time (it names the folder that
// holds the runtime, relative to the resource folder unless absolute).
struct WebviewRuntime {
    struct DownloadBootstrapper {
        bool operator==(const DownloadBootstrapper&) const = default;
    };
    struct EmbedBootstrapper {
        bool operator==(const EmbedBootstrapper&) const = default;
    };
    struct OfflineInstaller {
        bool operator==(const OfflineInstaller&) const = default;
    };
    struct FixedRuntime {
        std::filesystem::path path;
        bool operator==(const FixedRuntime&) const = default;
    };
    struct Skip {
        bool operator==(const Skip&) const = default;
    };

    std::variant<DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime, Skip> value =
        DownloadBootstrapper{};

    // The configured folder of the fixed-runtime form, else none.
    const std::filesystem::path* fixed_runtime_path() const;
    bool operator==(const WebviewRuntime&) const = default;
};

struct BundleSettings {
    std::string appId;
    std::vector<std::string> iconPaths;
    // Sidecar program names; absent refuses every sidecar request.
    std::optional<std::vector<std::string>> externalBin;
    WebviewRuntime webviewRuntime;
    bool operator==(const BundleSettings&) const = default;
};

// The configured form of a file-system access scope. Paths may begin with a
// path variable and may hold glob syntax.
struct FsScopeSettings {
    struct Paths {
        std::vector<std::filesystem::path> paths;
        bool operator==(const Paths&) const = default;
    };
    struct Rules {
        std::vector<std::filesystem::path> allow;
        std::vector<std::filesystem::path> deny;
        std::optional<bool> requireLiteralLeadingDot;
        bool operator==(const Rules&) const = default;
    };

    std::variant<Paths, Rules> value = Paths{};

    const std::vector<std::filesystem::path>& allowed() const;
    // Empty for the plain-list form.
    const std::vector<std::filesystem::path>& denied() const;
    // Off when absent and in the plain-list form.
    bool require_literal_leading_dot() const;
    bool operator==(const FsScopeSettings&) const = default;
};

struct AllowlistSettings {
    FsScopeSettings fsScope;
    FsScopeSettings assetScope;
    std::vector<base::Url> httpScope;
    bool operator==(const AllowlistSettings&) const = default;
};

// Admits a remote page to the bridge: a page of `domain` (and of `scheme`,
// when given) in one of `windows`.
struct RemoteAccessRule {
    std::string domain;
    std::vector<std::string> windows;
    std::vector<std::string> plugins;
    std::optional<std::string> scheme;
    // Built-in module calls are admitted.
    bool apiAccess = false;
    bool operator==(const RemoteAccessRule&) const = default;
};

struct SecurityPolicySettings {
    std::optional<ContentPolicy> contentPolicy;
    std::optional<ContentPolicy> devContentPolicy;
    std::vector<RemoteAccessRule> remoteIpcRules;
    // Injects "Object.freeze(Object.prototype)" into every page.
    bool freezeObjectPrototype = false;
    // Serves the app's custom schemes under "http" instead of "https".
    bool plainHttpOrigin = false;
    // Read only when contentPolicy is present.
    PolicyEditExemption lockedPolicyDirectives;
    bool operator==(const SecurityPolicySettings&) const = default;
};

// How much of the Windows installer's interface an update shows.
enum class InstallerUiMode : std::uint8_t { withPrompts = 0, silent = 1, progressOnly = 2 };

// "/qb+", "/quiet" or "/passive".
std::string_view installer_switch(InstallerUiMode mode);

struct SelfUpdateSettings {
    bool enabled = false;
    // Check at start and ask before installing.
    bool promptDialog = false;
    std::vector<base::Url> updateUrls;
    // Base64 of the two-line public key text that updates are signed with.
    std::string verifyKey;
    std::vector<std::string> installerArgs;
    InstallerUiMode installMode = InstallerUiMode::progressOnly;
    bool operator==(const SelfUpdateSettings&) const = default;
};

// What the whole client may hold at once for its pages and their children,
// whatever the number of calls, children, dialogs and windows. Each bound
// has its row in the README's Limits section.
struct LimitsSettings {
    // Bytes that answers, bodies, file contents, child output and scripts on
    // their way to a webview may hold together (base::client_budget()).
    std::uint64_t memoryBudgetBytes = limits::kMemoryBudgetBytes;
    // Room of the budget kept for fixed, short texts (refusals at a page's
    // door), and the room every call is admitted with for its answer.
    std::uint64_t budgetFloorBytes = limits::kBudgetFloorBytes;
    std::uint64_t smallAnswerBytes = limits::kSmallAnswerBytes;
    // The longest wait for room in the budget.
    std::uint32_t budgetWaitMillis = limits::kBudgetWaitMillis;
    // Shares of the budget: one window's page, one child, one HTTP request.
    std::uint64_t pageShareBytes = limits::kPageShareBytes;
    // Room each window's page keeps for itself inside its share, promised
    // from start-up for maxWindows windows, and the room the client's own
    // holders keep; with the floor they sum to at most memoryBudgetBytes.
    std::uint64_t pageGuaranteeBytes = limits::kPageGuaranteeBytes;
    std::uint64_t clientGuaranteeBytes = limits::kClientGuaranteeBytes;
    std::uint64_t childShareBytes = limits::kChildShareBytes;
    std::uint64_t httpRequestShareBytes = limits::kHttpRequestShareBytes;
    // One message that a page posts, in bytes of UTF-8: judged before the
    // webview's text is converted, refused past it on the page's console.
    std::uint64_t pageMessageBytes = limits::kPageMessageBytes;
    // Dialogs that pages hold open at once, across the client.
    std::uint32_t maxOpenDialogs = limits::kMaxOpenDialogs;
    // What a message box shows of its message at all (cut on a character
    // boundary, with a line that says how many bytes it left out).
    std::uint64_t dialogMessageBytes = limits::kDialogMessageBytes;
    // Windows open at once; each has web and network processes of its own.
    std::uint32_t maxWindows = limits::kMaxWindows;
    // HTTP: requests of all clients on the wire at once (more wait in a
    // queue), and the rest of the module's bounds. Clients are not counted.
    std::uint32_t httpRequestsInFlight = limits::kHttpRequestsInFlight;
    std::uint32_t httpClientInFlight = limits::kHttpClientInFlight;
    std::uint32_t httpClientKeptConnections = limits::kHttpClientKeptConnections;
    std::uint32_t httpKeptConnections = limits::kHttpKeptConnections;
    std::uint32_t httpQueuedRequests = limits::kHttpQueuedRequests;
    std::uint64_t httpMaxBodyBytes = limits::kHttpMaxBodyBytes;
    std::uint64_t httpReadAheadBytes = limits::kHttpReadAheadBytes;
    // Child processes: executeAndReturn's output, and one child's event
    // scripts on their way to its page.
    std::uint64_t runOutputBytes = limits::kRunOutputBytes;
    std::uint32_t childScriptsInFlight = limits::kChildScriptsInFlight;
    std::uint64_t childScriptBytesInFlight = limits::kChildScriptBytesInFlight;
    bool operator==(const LimitsSettings&) const = default;
};

struct AppSettings {
    AppInfoSettings appInfo;
    FrontEndSettings frontEnd;
    // One entry per window opened at start, in opening order.
    std::vector<WindowConfig> windowConfigs;
    BundleSettings bundle;
    AllowlistSettings allowlist;
    SecurityPolicySettings securityPolicy;
    SelfUpdateSettings selfUpdate;
    // Plugin name -> its configuration, handed to the plugin at start.
    std::map<std::string, base::Json> plugins;
    LimitsSettings limits;
    bool operator==(const AppSettings&) const = default;
};

}  // namespace zavik::config

#pragma once
// Everything the program builds in code at start and hands to the core: the
// settings tree, the package identity, the default window icon, the asset
// store and the shell scope's built-in values. Built once, never changed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/regex.hpp"
#include "base/semver.hpp"
#include "config/asset_path.hpp"
#include "config/settings.hpp"

namespace zavik::config {

struct AppPackageInfo {
    std::string name;
    // The running version that update checks compare against.
    base::Version version;
    std::string authors;
    std::string description;
    bool operator==(const AppPackageInfo&) const = default;
};

// RGBA bytes, 4 per pixel, rows top to bottom.
struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowIcon&) const = default;
};

// Documents that the app scheme can serve from inside the program. The front
// end is the remote site, so the shipped store is empty and every look-up
// answers absent.
class AssetStore {
public:
    std::optional<std::span<const std::uint8_t>> get(const AssetPath& key) const;
    // The script and style hashes that belong to an HTML document, for its
    // content policy.
    std::span<const std::string> script_hashes(const AssetPath& key) const;
    std::span<const std::string> style_hashes(const AssetPath& key) const;
};

// One argument position of an allowed program: a fixed text, or a pattern
// that the page's argument must match.
struct AllowedArg {
    struct Literal {
        std::string text;
    };
    std::variant<Literal, base::Regex> value;
};

// A program that pages may run through the shell module.
struct AllowedCommand {
    std::filesystem::path command;
    bool sidecar = false;
    // Any arguments, or the rules by position.
    struct AnyArgs {};
    std::variant<AnyArgs, std::vector<AllowedArg>> args = AnyArgs{};
};

using AllowedCommands = std::map<std::string, AllowedCommand>;

struct GeneratedContext {
    AppSettings settings;
    AssetStore assets;
    WindowIcon defaultWindowIcon;
    AppPackageInfo packageInfo;
    // Only a target that matches it may be opened with the system.
    base::Regex shellOpenPattern;
    AllowedCommands allowedCommands;
};

// The shell-open pattern's text.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The shipped context. A built-in value that does not parse is fatal.
GeneratedContext generated_context();

}  // namespace zavik::config

#pragma once
// The well-known folders that pages name by a BaseDirectory code, and the
// resolution of page paths and configured path patterns against them.
//
// On this host the folders are the XDG base directories (XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, with their defaults under
// HOME) and the user directories of "user-dirs.dirs". Nothing is cached:
// every resolution reads the environment and the file again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "config/settings.hpp"
#include "core/errors/api_error.hpp"

namespace zavik::core {

enum class BaseDirectory : std::uint16_t {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Desktop,
    Document,
    Download,
    Executable,
    Font,
    Home,
    Picture,
    Public,
    Runtime,
    Template,
    Video,
    Resource,
    App,
    Log,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
};

// The code of a wire number; none for 0 and numbers outside 1..25.
std::optional<BaseDirectory> base_directory_from_code(std::uint16_t code);
// "AppData"
std::string_view base_directory_name(BaseDirectory dir);
// "$APPDATA"
std::string_view base_directory_variable(BaseDirectory dir);
// Exact, case-sensitive comparison of the whole text with the 25 variables.
std::optional<BaseDirectory> base_directory_from_variable(std::string_view text);

// What path resolution reads of the application: the settings (for the
// bundle identifier), and the package info and launch environment that the
// resource lookup is handed.
struct PathEnv {
    const config::AppSettings& settings;
    const config::AppPackageInfo& package;
    const config::LaunchEnv& env;
};

inline constexpr std::string_view kNoBaseDir = "unable to determine base dir path";

// Lookups of one folder kind each; none when the host has no such folder.
std::optional<std::string> home_directory();
std::optional<std::string> config_directory();   // XDG_CONFIG_HOME, else ~/.config
std::optional<std::string> data_directory();     // XDG_DATA_HOME, else ~/.local/share
std::optional<std::string> cache_directory();    // XDG_CACHE_HOME, else ~/.cache
std::optional<std::string> runtime_directory();  // XDG_RUNTIME_DIR; no default
// A user directory of user-dirs.dirs by its key ("XDG_DESKTOP_DIR").
std::optional<std::string> user_directory(std::string_view key);
// The temporary folder in canonical form; none when it cannot be made so.
std::optional<std::string> temp_directory();
std::optional<std::string> optional_resource_directory();

// The folder a code stands for on this host.
std::optional<std::string> base_directory_folder(BaseDirectory dir, const config::AppSettings& settings);

// Joins a page path onto the folder of `dir` (0: none, the path as given).
// The package info and launch environment are those of the resource lookup.
std::expected<std::filesystem::path, ApiError> resolve_base_path(const config::AppSettings& settings,
                                                                 const config::AppPackageInfo& package,
                                                                 const config::LaunchEnv& env, std::string_view path,
                                                                 std::uint16_t dir);

// Replaces a leading path variable of a configured path by its folder; later
// ".." parts are dropped.
std::expected<std::filesystem::path, ApiError> expand_path_variables(const config::AppSettings& settings,
                                                                     const config::AppPackageInfo& package,
                                                                     const config::LaunchEnv& env,
                                                                     const std::filesystem::path& configured);

// The folder that holds the running executable, or none.
std::optional<std::filesystem::path> app_resource_directory(const config::AppPackageInfo& package,
                                                            const config::LaunchEnv& env);

}  // namespace zavik::core

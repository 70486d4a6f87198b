/*
 * Turns numbered base directories into folders on a Linux desktop and joins paths onto them.
 * Folders come from the environment, the account database, the user-dirs.dirs file, the system's
 * temporary path or the program's resource folder, and are looked up again on each call, with no
 * state kept here. A directory arrives as a code or as a "$NAME" at the start of a path; both lead
 * through resolve_base_path, which picks the folder with base_directory_folder and appends the
 * rest. A folder that cannot be found travels as an empty optional until resolve_base_path turns
 * it into a path error.
 */
#include "core/paths/base_directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/paths/path_resolve.hpp"

namespace zavik::core {

namespace {

// The texts of one base directory; its number is not stored but follows from its place in kDirs.
struct DirInfo {
    std::string_view name;
    std::string_view variable;
};

// The order is the numbering: the entry at index i belongs to code i + 1, so "$HOME" at index 10
// has code 11. An entry moved or inserted without the same change to the enum gives the wrong
// names, and the count must agree with the bound in base_directory_from_code.
constexpr std::array<DirInfo, 25> kDirs = {{
    {"Audio", "$AUDIO"},
    {"Cache", "$CACHE"},
    {"Config", "$CONFIG"},
    {"Data", "$DATA"},
    {"LocalData", "$LOCALDATA"},
    {"Desktop", "$DESKTOP"},
    {"Document", "$DOCUMENT"},
    {"Download", "$DOWNLOAD"},
    {"Executable", "$EXE"},
    {"Font", "$FONT"},
    {"Home", "$HOME"},
    {"Picture", "$PICTURE"},
    {"Public", "$PUBLIC"},
    {"Runtime", "$RUNTIME"},
    {"Template", "$TEMPLATE"},
    {"Video", "$VIDEO"},
    {"Resource", "$RESOURCE"},
    {"App", "$APP"},
    {"Log", "$LOG"},
    {"Temp", "$TEMP"},
    {"AppConfig", "$APPCONFIG"},
    {"AppData", "$APPDATA"},
    {"AppLocalData", "$APPLOCALDATA"},
    {"AppCache", "$APPCACHE"},
    {"AppLog", "$APPLOG"},
}};

// Needs a value from 1 to 25. Nothing is checked here: 0 would wrap to a huge index, so codes from
// outside go through base_directory_from_code first.
const DirInfo& info(BaseDirectory dir) { return kDirs[static_cast<std::size_t>(dir) - 1]; }

// The XDG rules: a variable counts only when it holds an absolute path.
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !path_is_absolute(value)) {
        return std::nullopt;
    }
    // Copied, because the environment's own storage may change with a later setenv.
    return std::string(value);
}

// A variable that is unset or not absolute falls back to a folder under home: without
// XDG_CONFIG_HOME, a home of /home/u gives /home/u/.config. Home is looked up only when the
// fallback is needed, so a missing home does no harm while the variable is good.
std::optional<std::string> xdg_or_home(const char* name, std::string_view fallback) {
    if (auto value = absolute_env(name)) {
        return value;
    }
    auto home = home_directory();
    if (!home) {
        return std::nullopt;
    }
    return path_append(*home, fallback);
}

// One value of user-dirs.dirs: "$HOME/Music" or "/abs/path" in double
// quotes, with "\" escaping the next character.
std::optional<std::string> parse_user_dir_value(std::string_view raw, const std::string& home) {
    // The value must begin with its quote directly after the "=", and the shortest complete value
    // is the two quotes alone.
    if (raw.size() < 2 || raw.front() != '"') {
        return std::nullopt;
    }
    std::string text;
    std::size_t i = 1;
    bool closed = false;
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        // A backslash as the very last character has nothing to escape; it is kept as text, and
        // the value then fails for want of a closing quote.
        if (c == '\\' && i + 1 < raw.size()) {
            text.push_back(raw[++i]);
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            text.push_back(c);
        }
    }
    // Text after the closing quote is ignored, but a value that never closes is dropped whole.
    if (!closed) {
        return std::nullopt;
    }
    std::string_view v = text;
    if (v.starts_with("$HOME")) {
        std::string_view rest = v.substr(5);
        // The variable's name must end here: "$HOME/Music" with home /home/u gives /home/u/Music
        // and "$HOME" alone gives /home/u, while "$HOMEWORK" is refused.
        if (!rest.empty() && rest.front() != '/') {
            return std::nullopt;
        }
        return home + std::string(rest);
    }
    if (path_is_absolute(v)) {
        return text;
    }
    return std::nullopt;
}

// Passes a missing folder through, so callers can chain a lookup without testing it first.
std::optional<std::string> with_app_id(std::optional<std::string> folder, const config::AppSettings& settings) {
    if (!folder) {
        return std::nullopt;
    }
    return path_append(*folder, settings.bundle.appId);
}

}  // namespace

// The gate for numbers from outside: 0 and anything above 25 give no directory, which keeps the
// index in info within the table.
std::optional<BaseDirectory> base_directory_from_code(std::uint16_t code) {
    if (code < 1 || code > 25) {
        return std::nullopt;
    }
    return static_cast<BaseDirectory>(code);
}

std::string_view base_directory_name(BaseDirectory dir) { return info(dir).name; }
std::string_view base_directory_variable(BaseDirectory dir) { return info(dir).variable; }

// The reverse of info: an exact match, case and "$" included, and index i becomes code i + 1
// again.
std::optional<BaseDirectory> base_directory_from_variable(std::string_view text) {
    for (std::size_t i = 0; i < kDirs.size(); ++i) {
        if (kDirs[i].variable == text) {
            return static_cast<BaseDirectory>(i + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> home_directory() {
    if (auto home = absolute_env("HOME")) {
        return home;
    }
    // HOME unset: the account database, as a login shell would set it.
    std::vector<char> buffer(16384);
    // The entry's strings point into the buffer, so the folder must be copied out before this
    // function returns.
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with found still null means that the user has no entry, hence both tests. An
    // entry too large for the buffer also ends as no home.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || !path_is_absolute(found->pw_dir)) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::optional<std::string> config_directory() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> data_directory() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> cache_directory() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
// Unlike the other XDG folders this one has no fallback under home: without the variable there is
// none.
std::optional<std::string> runtime_directory() { return absolute_env("XDG_RUNTIME_DIR"); }

// Looks up one key of user-dirs.dirs in the config folder. Home is required up front, even if the
// value turns out to be absolute, since the parser needs it for "$HOME".
std::optional<std::string> user_directory(std::string_view key) {
    auto home = home_directory();
    auto config = config_directory();
    if (!home || !config) {
        return std::nullopt;
    }
    std::ifstream file(path_append(*config, "user-dirs.dirs"));
    if (!file) {
        return std::nullopt;
    }
    // The last assignment of the key wins, as when the file is sourced.
    std::optional<std::string> found;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) {
            l.remove_prefix(1);
        }
        if (l.empty() || l.front() == '#') {
            continue;
        }
        auto eq = l.find('=');
        // The key must match the whole text before the "=", so a space in front of the "=" makes
        // the line count as another key.
        if (eq == std::string_view::npos || l.substr(0, eq) != key) {
            continue;
        }
        // A malformed later line does not erase an earlier good value: the last one that parses
        // wins.
        if (auto value = parse_user_dir_value(l.substr(eq + 1), *home)) {
            found = std::move(value);
        }
    }
    return found;
}

// The error_code overloads keep a missing or unreadable folder from throwing; it becomes an empty
// result instead.
std::optional<std::string> temp_directory() {
    std::error_code ec;
    auto raw = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return std::nullopt;
    }
    // The raw temporary path is never used: only its canonical form.
    auto canonical = std::filesystem::canonical(raw, ec);
    if (ec) {
        return std::nullopt;
    }
    return canonical.native();
}

std::optional<std::string> optional_resource_directory() {
    auto folder = config::resources_folder();
    if (!folder) {
        return std::nullopt;
    }
    return folder->native();
}

// Several directories share a folder here: Data and LocalData, App and AppConfig, AppData and
// AppLocalData, Log and AppLog. Executable and Font have none, so resolving against them gives the
// kNoBaseDir error.
std::optional<std::string> base_directory_folder(BaseDirectory dir, const config::AppSettings& settings) {
    using D = BaseDirectory;
    switch (dir) {
        case D::Audio: return user_directory("XDG_MUSIC_DIR");
        case D::Cache: return cache_directory();
        case D::Config: return config_directory();
        case D::Data: return data_directory();
        case D::LocalData: return data_directory();
        case D::Desktop: return user_directory("XDG_DESKTOP_DIR");
        case D::Document: return user_directory("XDG_DOCUMENTS_DIR");
        case D::Download: return user_directory("XDG_DOWNLOAD_DIR");
        case D::Executable: return std::nullopt;
        case D::Font: return std::nullopt;
        case D::Home: return home_directory();
        case D::Picture: return user_directory("XDG_PICTURES_DIR");
        case D::Public: return user_directory("XDG_PUBLICSHARE_DIR");
        case D::Runtime: return runtime_directory();
        case D::Template: return user_directory("XDG_TEMPLATES_DIR");
        case D::Video: return user_directory("XDG_VIDEOS_DIR");
        case D::Resource: return optional_resource_directory();
        case D::App: return with_app_id(config_directory(), settings);
        case D::Log: return with_app_id(data_directory(), settings).transform([](std::string f) { return path_append(f, "logs"); });
        case D::Temp: return temp_directory();
        case D::AppConfig: return with_app_id(config_directory(), settings);
        case D::AppData: return with_app_id(data_directory(), settings);
        case D::AppLocalData: return with_app_id(data_directory(), settings);
        case D::AppCache: return with_app_id(cache_directory(), settings);
        case D::AppLog: return with_app_id(data_directory(), settings).transform([](std::string f) { return path_append(f, "logs"); });
    }
    // Reached only by a value outside the named cases; the switch has no default.
    return std::nullopt;
}

std::expected<std::filesystem::path, ApiError> resolve_base_path(const config::AppSettings& settings,
                                                                 const config::AppPackageInfo&,
                                                                 const config::LaunchEnv&, std::string_view path,
                                                                 std::uint16_t code) {
    // Code 0 means no base directory: the path is handed back as it came.
    if (code == 0) {
        return std::filesystem::path(std::string(path));
    }
    auto dir = base_directory_from_code(code);
    if (!dir) {
        return std::unexpected(ApiError(ApiError::Path{std::string(kNoBaseDir)}));
    }
    auto folder = base_directory_folder(*dir, settings);
    if (!folder) {
        return std::unexpected(ApiError(ApiError::Path{std::string(kNoBaseDir)}));
    }
    if (*dir == BaseDirectory::Resource) {
        // Resource paths stay inside the resource folder: the root and ".."
        // become ordinary names. Built in place, part by part.
        std::string rebuilt;
        rebuilt.reserve(path.size() + 8);
        // For example "../a" becomes "_up_/a" and "/etc/x" becomes "_root_/etc/x", both below the
        // resource folder.
        for (const auto& part : path_components(path)) {
            switch (part.kind) {
                case PathComponent::Kind::Root: path_push(rebuilt, "_root_"); break;
                case PathComponent::Kind::CurDir: break;
                case PathComponent::Kind::ParentDir: path_push(rebuilt, "_up_"); break;
                case PathComponent::Kind::Normal: path_push(rebuilt, part.text); break;
            }
        }
        path_push(*folder, rebuilt);
        return std::filesystem::path(std::move(*folder));
    }
    path_push(*folder, path);
    return std::filesystem::path(std::move(*folder));
}

// Only the first component can name a base directory; a "$HOME" further in stays an ordinary name,
// as does a first component that is not in the table.
std::expected<std::filesystem::path, ApiError> expand_path_variables(const config::AppSettings& settings,
                                                                     const config::AppPackageInfo& package,
                                                                     const config::LaunchEnv& env,
                                                                     const std::filesystem::path& configured) {
    std::string result;
    bool first = true;
    for (const auto& part : path_components(configured.native())) {
        if (first) {
            first = false;
            if (part.kind == PathComponent::Kind::Normal) {
                if (auto dir = base_directory_from_variable(part.text)) {
                    // The empty path asks for the folder itself; the remaining components are
                    // pushed onto it below.
                    auto folder = resolve_base_path(settings, package, env, "", static_cast<std::uint16_t>(*dir));
                    if (!folder) {
                        return std::unexpected(folder.error());
                    }
                    result = folder->native();
                    continue;
                }
            }
            path_push(result, part.text);
            continue;
        }
        // A ".." after the first component is left out, not applied: "$HOME/a/../b" gives a/b
        // under home, with "a" still there.
        if (part.kind == PathComponent::Kind::ParentDir) {
            continue;
        }
        path_push(result, part.text);
    }
    return std::filesystem::path(result);
}

std::optional<std::filesystem::path> app_resource_directory(const config::AppPackageInfo&, const config::LaunchEnv&) {
    return optional_resource_directory().transform([](std::string f) { return std::filesystem::path(f); });
}

}  // namespace zavik::core

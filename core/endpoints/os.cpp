/*
 * Answers one host question per call, reading the facts afresh from the os-release files, uname,
 * the environment and the file system; nothing is cached. A missing fact turns into fallback text
 * or an empty answer, and only the temporary folder can end in an error. That folder's path goes
 * through display_canonical_path, which relies on the name helpers to judge an extended-length
 * drive path. Those helpers work on plain text, so a path that starts with "/" comes back
 * unchanged.
 */
#include "core/endpoints/os.hpp"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/io_error.hpp"
#include "base/text_encoding.hpp"

namespace zavik::core::endpoints::os {
namespace {

// A key of /etc/os-release, unquoted.
std::optional<std::string> os_release_value(std::string_view key) {
    // The first file that opens decides: if it lacks the key, the answer is empty and the second
    // file is not consulted.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::string line;
        while (std::getline(file, line)) {
            // The "=" must follow the key directly, otherwise a longer key that begins with the
            // same letters would match.
            if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
            std::string value = line.substr(key.size() + 1);
            // Only a matching pair of quotes is removed: VERSION_ID="22.04" gives 22.04. The size
            // check keeps a lone quote from counting as both ends. Escapes inside the value stay
            // as written.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The system version as the OS facts report it: the release's version, a
// rolling release, or unknown.
std::string os_version_text() {
    // An empty VERSION_ID counts as absent, so the search goes on to BUILD_ID.
    if (auto version = os_release_value("VERSION_ID"); version && !version->empty()) return *version;
    if (auto build = os_release_value("BUILD_ID"); build && *build == "rolling") return "Rolling Release";
    return "Unknown";
}

std::string machine_arch() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    return names.machine;
}

// The first preferred UI language as a language tag ("en_US.UTF-8" ->
// "en-US"); the POSIX locales "C" and "POSIX" name none.
std::optional<std::string> preferred_language() {
    // Earlier names win, but an unset, empty or "C" value does not end the search: with LC_ALL=C
    // and LANG=de_DE.UTF-8 the result is "de-DE".
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text(value);
        // LANGUAGE may hold a list such as "de:en", of which the first entry counts. When find
        // returns npos, substr keeps the whole text, so each cut is harmless if its mark is
        // missing.
        text = text.substr(0, text.find(':'));
        text = text.substr(0, text.find('.'));
        text = text.substr(0, text.find('@'));
        // Tested after the cuts, so that "C.UTF-8" is recognised as "C".
        if (text.empty() || text == "C" || text == "POSIX") continue;
        for (char& c : text) {
            if (c == '_') c = '-';
        }
        return text;
    }
    return std::nullopt;
}

// Counts UTF-16 units without converting, because the length limits below are set in those units
// rather than in bytes.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        auto b = static_cast<unsigned char>(c);
        // Continuation bytes add nothing. A lead byte of 0xF0 or more starts a character outside
        // the basic plane, which takes a surrogate pair: a two-byte "é" counts 1, a four-byte
        // emoji 2.
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Tells whether one path component is an ordinary Windows file name: 1 to 255 units, valid UTF-8,
// no control or special characters, and no space or dot at the end. The last line may call back()
// because empty names are refused first.
bool valid_name(std::string_view name) {
    if (name.empty() || utf16_length(name) > 255 || !base::check_utf8(name)) return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
    }
    return name.back() != ' ' && name.back() != '.';
}

// Tells whether a name means a device. The part from the last dot on is ignored, as are trailing
// dots and spaces and letter case, so "nul.txt" and "Com1" are both reserved while "COM0" and
// "COM10" are not.
bool reserved_name(std::string_view name) {
    std::string_view stem = name;
    auto dot = name.rfind('.');
    // A dot at position 0 starts the name instead of an extension, so ".con" keeps its full text
    // as the stem.
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper) c = ascii_upper(c);
    if (upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON") return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        return upper[3] >= '1' && upper[3] <= '9';
    }
    return false;
}

// Accepts a path only if every component reads the same without the prefix. For "\\?\C:\a\nul" the
// drive and "a" pass, then "nul" fails and the prefix has to stay.
bool safe_to_strip(std::string_view path) {
    constexpr std::string_view kPrefix = "\\\\?\\";
    if (!path.starts_with(kPrefix)) return false;
    std::string_view rest = path.substr(kPrefix.size());
    if (rest.size() < 2 || !((ascii_upper(rest[0]) >= 'A' && ascii_upper(rest[0]) <= 'Z') && rest[1] == ':')) {
        return false;
    }
    rest.remove_prefix(2);
    if (!rest.empty()) {
        if (rest.front() != '\\') return false;
        rest.remove_prefix(1);
        while (!rest.empty()) {
            auto sep = rest.find('\\');
            std::string_view name = rest.substr(0, sep);
            // "." and ".." are literal names behind the prefix but would be resolved without it,
            // so they block the short form.
            if (name == "." || name == ".." || !valid_name(name) || reserved_name(name)) return false;
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + 1);
            if (rest.empty()) return false;  // a trailing separator leaves an empty name
        }
    }
    // The whole path is measured, so the four units of the prefix count towards the limit.
    return utf16_length(path) <= 260;
}

std::expected<base::Json, ChainedError> tempdir() {
    std::error_code ec;
    auto raw = std::filesystem::temp_directory_path(ec);
    // Resolves symbolic links and needs the folder to exist. It runs only if the lookup succeeded,
    // so ec still holds the first failure.
    if (!ec) raw = std::filesystem::canonical(raw, ec);
    if (ec) return std::unexpected(ChainedError::from_error(base::IoError::from_error_code(ec)));
    std::string shown = display_canonical_path(raw.native());
    // The reply is JSON text, so a folder name with other bytes is refused rather than altered.
    if (!base::check_utf8(shown)) return std::unexpected(ChainedError("path contains invalid UTF-8 characters"));
    return base::Json(std::move(shown));
}

}  // namespace

std::string display_canonical_path(std::string_view canonical) {
    // 4 is the length of the prefix "\\?\" that safe_to_strip has just confirmed.
    if (safe_to_strip(canonical)) return std::string(canonical.substr(4));
    return std::string(canonical);
}

std::expected<base::Json, ChainedError> os_cmd_run(Cmd cmd) {
    switch (cmd) {
        case Cmd::Platform: return base::Json("linux");
        case Cmd::Version: return base::Json(os_version_text());
        case Cmd::OsType: return base::Json("Linux");
        case Cmd::Arch: return base::Json(machine_arch());
        case Cmd::Tempdir: return tempdir();
        case Cmd::Locale: {
            auto language = preferred_language();
            // With no usable language the reply is an empty Json value, not an error.
            return language ? base::Json(*language) : base::Json();
        }
    }
    return base::Json();
}

}  // namespace zavik::core::endpoints::os

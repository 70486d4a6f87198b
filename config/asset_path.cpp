/*
 * Normalises a path by Windows rules into a text key, without touching the file system.
 * parse_prefix first measures a drive, UNC or device prefix, which key_of copies with its
 * separators as written; the remainder is then rebuilt component by component with "/" between
 * them. Both separators are accepted on input, so "a\b" and "/a//b/" give the same key, "/a/b".
 */
#include "config/asset_path.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include "base/decode_error.hpp"

namespace zavik::config {
namespace {

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

// Looks at two characters only, so "C:x" counts as well. The cast is needed because std::isalpha
// is undefined for negative char values.
bool is_drive(std::string_view s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) != 0 && s[1] == ':';
}

// The text up to the next separator.
std::string_view next_component(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_sep(s[i])) ++i;
    return s.substr(0, i);
}

std::string_view after_component(std::string_view s) {
    std::size_t n = next_component(s).size();
    return n < s.size() ? s.substr(n + 1) : std::string_view{};
}

struct Prefix {
    std::size_t length = 0;
    bool drive = false;          // C:
    bool verbatim = false;       // \\?\...
};

std::optional<Prefix> parse_prefix(std::string_view p) {
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        std::string_view rest = p.substr(2);
        if (rest.size() >= 2 && rest[0] == '?' && is_sep(rest[1])) {
            rest = rest.substr(2);
            if (rest.size() >= 4 && rest.starts_with("UNC") && is_sep(rest[3])) {
                std::string_view server = next_component(rest.substr(4));
                std::string_view share = next_component(after_component(rest.substr(4)));
                // 8 covers "\\?\UNC\", so "\\?\UNC\srv\share" gives 8 + 3 + 1 + 5 = 17.
                return Prefix{8 + server.size() + (share.empty() ? 0 : 1 + share.size()), false, true};
            }
            if (is_drive(rest) && (rest.size() == 2 || is_sep(rest[2]))) return Prefix{6, false, true};
            return Prefix{4 + next_component(rest).size(), false, true};
        }
        if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
            return Prefix{4 + next_component(rest.substr(2)).size(), false, false};
        }
        std::string_view server = next_component(rest);
        std::string_view share = next_component(after_component(rest));
        if (!server.empty() && !share.empty()) return Prefix{2 + server.size() + 1 + share.size(), false, false};
        // Without both a server and a share this is no prefix: "\\srv" counts as a rooted path and
        // its key is "/srv".
        return std::nullopt;
    }
    if (is_drive(p)) return Prefix{2, true, false};
    return std::nullopt;
}

AssetPath key_of(std::string_view path) {
    // A path with neither prefix nor root is joined onto "\".
    std::optional<Prefix> prefix = parse_prefix(path);
    // Declared out here because `path` may become a view into it and is read further down.
    std::string joined;
    if (!prefix && (path.empty() || !is_sep(path.front()))) {
        joined = "\\";
        joined += path;
        path = joined;
    }

    std::string key;
    std::string_view rest = path;
    if (prefix) {
        key += base::lossy_utf8(rest.substr(0, prefix->length));
        rest = rest.substr(prefix->length);
    }
    bool rooted = false;
    if (!rest.empty() && is_sep(rest.front())) {
        key += '/';
        rest = rest.substr(1);
        rooted = true;
    } else if (prefix && !prefix->drive && !prefix->verbatim) {
        // UNC and device prefixes carry their root with them.
        key += '/';
        rooted = true;
    } else if (prefix && prefix->verbatim) {
        // No "/" is added for a verbatim prefix without a following separator, so "\\?\C:" stays
        // as it is.
        rooted = true;
    }

    bool first = true;
    while (!rest.empty()) {
        std::string_view name = next_component(rest);
        rest = after_component(rest);
        if (name.empty()) continue;  // repeated or trailing separators
        // Dots vanish except right after a drive without a root: "C:./a" keeps its dot, while
        // "C:a/./b" becomes "C:a/b".
        if (name == ".") {
            // Only a rootless path keeps a leading ".".
            if (first && !rooted) key += "./";
        } else if (name == "..") {
            // Parents are not resolved: "a/../b" becomes "/a/../b".
            key += "../";
        } else {
            key += base::lossy_utf8(name);
            key += '/';
        }
        first = false;
    }

    // Drop the "/" written after the last component. Only a "/" goes: a key
    // that ends in its prefix ("C:") keeps every character.
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return AssetPath{std::move(key)};
}

}  // namespace

AssetPath asset_key_from_path(std::string_view path) {
    return key_of(path);
}

AssetPath asset_key_from_path(std::string&& path) {
    // Holds the text through the call; the key has its own copy.
    std::string owned = std::move(path);
    return key_of(owned);
}

}  // namespace zavik::config

#pragma once
// Keys of the asset store. Every candidate path of an app scheme request is
// normalised with the same rule as the store's own keys, so the rule is plain
// text processing of a Windows-style path and does not depend on the host.
#include <compare>
#include <string>
#include <string_view>

namespace zavik::config {

// "/"-separated; begins with "/" unless it carries a drive or device prefix;
// never ends with "/" except as the root itself. ".." stays in the key.
struct AssetPath {
    std::string text;

    bool operator==(const AssetPath&) const = default;
    auto operator<=>(const AssetPath&) const = default;
};

AssetPath asset_key_from_path(std::string_view path);
AssetPath asset_key_from_path(std::string&& path);
// Without this a literal would fit both forms above equally well.
inline AssetPath asset_key_from_path(const char* path) {
    return asset_key_from_path(std::string_view(path));
}

}  // namespace zavik::config

#pragma once
// The release manifest that an update endpoint answers: its two wire forms
// (one download for every machine, or one per target) decoded and checked.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "core/errors/updater_error.hpp"

namespace zavik::updater {

struct ReleaseManifestPlatform {
    base::Url url;
    std::string signature;
    bool with_elevated_task = false;
    bool operator==(const ReleaseManifestPlatform&) const = default;
};

struct ReleaseManifest {
    base::Version version;
    std::optional<std::string> notes;
    std::optional<base::OffsetDateTime> pub_date;
    // One entry for every target, or the entries by target key.
    std::variant<ReleaseManifestPlatform, std::map<std::string, ReleaseManifestPlatform, std::less<>>> payload;
};

// An object, or an array holding the fields by position.
base::Decoded<ReleaseManifest> decode_release_manifest(const base::Json& value);

// The selected entry's fields; TargetNotFound with the key when the
// platforms form has no entry under it.
std::expected<base::Url, core::UpdaterError> offer_download_url(const ReleaseManifest& manifest, std::string_view key);
std::expected<std::string, core::UpdaterError> offer_signature(const ReleaseManifest& manifest, std::string_view key);
std::expected<bool, core::UpdaterError> offer_elevated_task(const ReleaseManifest& manifest, std::string_view key);

}  // namespace zavik::updater

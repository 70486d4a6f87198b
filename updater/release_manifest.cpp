/*
 * Turns the JSON of a release manifest into a ReleaseManifest and reads the offer for one target
 * out of it. The decoder first gathers the fields in local optionals, through a callback that
 * base::decode_record calls with a field's index, and then builds the payload: the platforms map
 * if there is one, else the single top-level download. The three offer functions share select,
 * which hides from them which of the two forms the manifest holds.
 */
#include "updater/release_manifest.hpp"

#include <array>

namespace zavik::updater {
namespace {

using base::Field;
using base::Presence;
using base::Status;

// The order of the rows is a contract: a row's index is the case number in
// decode_release_manifest, and the array form of the manifest goes by position. `url` and
// `signature` are optional here because the platforms form does without them; the single form
// checks for them after decoding.
constexpr std::array kManifestFields = {
    Field{"version", Presence::required, "name"},
    Field{"notes", Presence::optional},
    Field{"pub_date", Presence::optional},
    Field{"platforms", Presence::optional},
    Field{"url", Presence::optional},
    Field{"signature", Presence::optional},
    Field{"with_elevated_task", Presence::defaulted},
};
constexpr base::RecordLayout kManifestLayout{"struct InnerRemoteRelease", kManifestFields};

// The row order matches the cases in decode_platform. Unlike at the top level, both texts are
// required, since an entry has no other place to take them from.
constexpr std::array kPlatformFields = {
    Field{"url", Presence::required},
    Field{"signature", Presence::required},
    Field{"with_elevated_task", Presence::defaulted},
};
constexpr base::RecordLayout kPlatformLayout{"struct ReleaseManifestPlatform", kPlatformFields};

// A text that is no URL becomes a decode error with the parser's message, so callers handle a
// wrong type and a bad URL alike.
base::Decoded<base::Url> decode_url(const base::Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    auto url = base::Url::parse(*text);
    if (!url) return base::fail(base::custom_error(std::string(base::url_error_text(url.error()))));
    return std::move(*url);
}

base::Decoded<ReleaseManifestPlatform> decode_platform(const base::Json& value) {
    std::optional<base::Url> url;
    // The blank URL only fills the member until the decoded one replaces it at the end; it does
    // not leave this function on success.
    ReleaseManifestPlatform entry{base::Url::parse("about:blank").value(), {}, false};
    auto status = base::decode_record(base::DecodeContext::direct(), value, kPlatformLayout,
                                      [&](std::size_t field, const base::Json& v, base::DecodeContext) -> Status {
                                          switch (field) {
                                          case 0: {
                                              auto u = decode_url(v);
                                              if (!u) return base::fail(std::move(u.error()));
                                              url = std::move(*u);
                                              return base::ok();
                                          }
                                          case 1: {
                                              auto s = base::decode_string(v);
                                              if (!s) return base::fail(std::move(s.error()));
                                              entry.signature = std::move(*s);
                                              return base::ok();
                                          }
                                          // Index 2, the elevated task flag, which stays false if
                                          // the manifest does not give it.
                                          default: {
                                              auto b = base::decode_bool(v);
                                              if (!b) return base::fail(std::move(b.error()));
                                              entry.with_elevated_task = *b;
                                              return base::ok();
                                          }
                                          }
                                      });
    if (!status) return base::fail(std::move(status.error()));
    // The dereference relies on `url` being marked required in kPlatformLayout: make it optional
    // there and this needs a check.
    entry.url = std::move(*url);
    return entry;
}

// The version after every leading lowercase "v".
base::Decoded<base::Version> decode_version(const base::Json& value) {
    auto text = base::decode_string(value);
    if (!text) return base::fail(std::move(text.error()));
    // A view into `text`, which must outlive the parsing. "vv1.2.3" is parsed as "1.2.3", while an
    // uppercase "V" is left for the parser to judge.
    std::string_view rest = *text;
    while (rest.starts_with('v')) rest.remove_prefix(1);
    auto version = base::Version::parse(rest);
    if (!version) return base::fail(base::custom_error(version.error().message));
    return std::move(*version);
}

// The member pointer names the wanted field, so one lookup serves all three offer functions, and
// the field is returned as a copy.
template <class T>
std::expected<T, core::UpdaterError> select(const ReleaseManifest& manifest, std::string_view key,
                                            T ReleaseManifestPlatform::*field) {
    // A single download serves every target, so the key is not looked at and TargetNotFound cannot
    // arise.
    if (const auto* single = std::get_if<ReleaseManifestPlatform>(&manifest.payload)) {
        return (*single).*field;
    }
    const auto& platforms = std::get<1>(manifest.payload);
    // The key must match exactly. The map's std::less<> lets it be searched with a string_view,
    // without building a string.
    auto it = platforms.find(key);
    if (it == platforms.end()) {
        return std::unexpected(core::UpdaterError(core::UpdaterError::TargetNotFound{std::string(key)}));
    }
    return it->second.*field;
}

}  // namespace

base::Decoded<ReleaseManifest> decode_release_manifest(const base::Json& value) {
    // Nothing is judged across fields until the whole record is read, so the order in which they
    // arrive does not matter.
    std::optional<base::Version> version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, ReleaseManifestPlatform, std::less<>>> platforms;
    std::optional<base::Url> url;
    std::optional<std::string> signature;
    bool with_elevated_task = false;

    auto status = base::decode_record(
        base::DecodeContext::direct(), value, kManifestLayout,
        [&](std::size_t field, const base::Json& v, base::DecodeContext) -> Status {
            switch (field) {
            case 0: {
                auto decoded = decode_version(v);
                if (!decoded) return base::fail(std::move(decoded.error()));
                version = std::move(*decoded);
                return base::ok();
            }
            // The three plain texts share one path: index 1 goes to `notes`, 2 to `pub_date` and 5
            // to `signature`. The date stays text here and is parsed once the record is complete.
            case 1:
            case 2:
            case 5: {
                auto text = base::decode_string(v);
                if (!text) return base::fail(std::move(text.error()));
                (field == 1 ? notes : field == 2 ? pub_date : signature) = std::move(*text);
                return base::ok();
            }
            case 3: {
                // One bad entry fails the whole manifest, even if it belongs to another target
                // than the one asked for later. Should a key come twice, the later entry replaces
                // the earlier.
                std::map<std::string, ReleaseManifestPlatform, std::less<>> entries;
                auto mapped = base::decode_map(v, [&](const std::string& key, const base::Json& entry) -> Status {
                    auto decoded = decode_platform(entry);
                    if (!decoded) return base::fail(std::move(decoded.error()));
                    entries.insert_or_assign(key, std::move(*decoded));
                    return base::ok();
                });
                if (!mapped) return mapped;
                platforms = std::move(entries);
                return base::ok();
            }
            case 4: {
                auto decoded = decode_url(v);
                if (!decoded) return base::fail(std::move(decoded.error()));
                url = std::move(*decoded);
                return base::ok();
            }
            default: {
                auto flag = base::decode_bool(v);
                if (!flag) return base::fail(std::move(flag.error()));
                with_elevated_task = *flag;
                return base::ok();
            }
            }
        });
    if (!status) return base::fail(std::move(status.error()));

    // `version` is required by the layout, so it is set here. The blank payload is replaced on
    // both successful ways out.
    ReleaseManifest manifest{std::move(*version), std::move(notes), std::nullopt,
                             ReleaseManifestPlatform{base::Url::parse("about:blank").value(), {}, false}};
    // A date that is present but malformed fails the manifest; an absent one just leaves
    // `pub_date` empty.
    if (pub_date) {
        auto date = base::parse_rfc3339(*pub_date);
        if (!date) return base::fail(base::custom_error("invalid value for `pub_date`: " + date.error().message));
        manifest.pub_date = *date;
    }
    // The map wins over a top-level download, whose fields are then dropped, though they had to
    // decode without error. An empty map counts as present too, and every lookup in it ends in
    // TargetNotFound.
    if (platforms) {
        manifest.payload = std::move(*platforms);
        return manifest;
    }
    // Only the single form needs these two. With both missing, the error names `url`.
    if (!url) return base::fail(base::custom_error("the `url` field was not set on the updater response"));
    if (!signature) return base::fail(base::custom_error("the `signature` field was not set on the updater response"));
    manifest.payload = ReleaseManifestPlatform{std::move(*url), std::move(*signature), with_elevated_task};
    return manifest;
}

std::expected<base::Url, core::UpdaterError> offer_download_url(const ReleaseManifest& manifest, std::string_view key) {
    return select(manifest, key, &ReleaseManifestPlatform::url);
}

std::expected<std::string, core::UpdaterError> offer_signature(const ReleaseManifest& manifest, std::string_view key) {
    return select(manifest, key, &ReleaseManifestPlatform::signature);
}

// In the platforms form the flag is the entry's own; a top-level `with_elevated_task` is no
// fallback for it.
std::expected<bool, core::UpdaterError> offer_elevated_task(const ReleaseManifest& manifest, std::string_view key) {
    return select(manifest, key, &ReleaseManifestPlatform::with_elevated_task);
}

}  // namespace zavik::updater

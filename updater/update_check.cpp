/*
 * Asks the configured endpoints in order and turns the first answer that decodes as a release
 * manifest into an offer. A failed send, a status outside 2xx or a manifest of the wrong shape
 * moves the search to the next endpoint, while a bad URL, a broken body, invalid JSON or a 204
 * ends the check at once. The accepted manifest is then read under one platform key for download
 * URL, signature and elevation flag, and the app, headers and timeout of the check pass into the
 * offer. A manifest that is not newer still gives an offer, with should_update false.
 */
#include "updater/update_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/decode_parse.hpp"
#include "base/fatal.hpp"
#include "config/framework_version.hpp"
#include "config/platform.hpp"
#include "core/services/http_client.hpp"
#include "updater/release_manifest.hpp"
#include "updater/updater_options.hpp"

namespace zavik::updater {
namespace {

using core::UpdaterError;

// Left to right, without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    // Only the input is searched, so text inserted from `to` is not matched again. `from` must not
    // be empty: it would match at `at` without advancing it, and the loop would not end.
    while (true) {
        std::size_t hit = text.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

// The URL parser keeps "{" and "}" of a path as "%7B" and "%7D"; the
// placeholders are matched in that form too, with either case of hex digits.
std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    // In a format string a doubled brace stands for one brace, so "target" becomes "{{target}}"
    // here.
    std::string out = replace_all(text, fmt::format("{{{{{}}}}}", name), value);
    for (auto [open, close] : std::array<std::pair<std::string_view, std::string_view>, 2>{
             {{"%7B%7B", "%7D%7D"}, {"%7b%7b", "%7d%7d"}}}) {
        out = replace_all(out, fmt::format("{}{}{}", open, name, close), value);
    }
    return out;
}

// Wraps URL, transport and JSON syntax errors alike, so callers see them under the one ZavikApi
// case.
core::UpdaterError api(core::ApiError error) { return UpdaterError(UpdaterError::ZavikApi{std::move(error)}); }

// The body is read as the http module reads a JSON answer: a failure is the
// client's decode error with the JSON reader's message as its cause.
std::expected<base::Json, core::ApiError> body_json(const std::string& body) {
    auto parsed = base::parse_json(body);
    if (!parsed) {
        core::services::HttpClientError error;
        error.kind = core::services::HttpErrorKind::Decode;
        error.reason = parsed.error().message;
        return std::unexpected(core::ApiError(core::ApiError::Network{base::BoxedError::from(error)}));
    }
    return std::move(*parsed);
}

}  // namespace

UpdateCheck new_update_check(core::ApplicationHandle app) {
    auto version = base::Version::parse(config::kZavikVersion);
    if (!version) base::fatal("the framework's own version does not parse");
    // The values follow the field order of UpdateCheck. The URL list starts empty and must be
    // filled before fetch_update_offer, which otherwise answers with a Builder error.
    return UpdateCheck{std::move(app), std::move(*version), {}, std::nullopt, {}, std::nullopt};
}

std::string escape_version_for_url(const base::Version& version) {
    std::string text = version.to_string();
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned copy keeps bytes from 0x80 up from being negative where char is signed. A
        // bare "+" is commonly read as a space in a query, so build metadata is escaped: "1.8.3+5"
        // becomes "1.8.3%2B5".
        if (byte < 0x20 || byte == 0x7F || byte == '+' || byte >= 0x80) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string template_update_url(std::string_view url, const base::Version& version, std::string_view target,
                                std::string_view arch) {
    // Each pass works on the result of the one before. With version 1.8.3, target "linux" and arch
    // "x86_64", "/{{target}}/{{arch}}/{{current_version}}" becomes "/linux/x86_64/1.8.3".
    std::string out = replace_placeholder(url, "current_version", escape_version_for_url(version));
    out = replace_placeholder(out, "target", target);
    return replace_placeholder(out, "arch", arch);
}

std::expected<UpdateOffer, UpdaterError> fetch_update_offer(UpdateCheck check) {
    if (check.urls.empty()) {
        return std::unexpected(UpdaterError(UpdaterError::Builder{"Unable to check update, `url` is required."}));
    }
    auto exe = config::current_exe();
    if (!exe) return std::unexpected(UpdaterError(UpdaterError::Io{exe.error()}));
    if (!exe->has_parent_path()) base::fatal("Can't determine extract path");
    std::filesystem::path extract_path = exe->parent_path();

    const UpdaterOptions& options = updater_options(check.app);
    const std::string arch = options.arch;
    const std::string target = check.target.value_or(options.os);
    // Without an explicit target, os "linux" and arch "x86_64" give target "linux" and key
    // "linux-x86_64". An explicit target "custom" serves as both, with no arch appended.
    const std::string key = check.target ? *check.target : fmt::format("{}-{}", target, arch);

    UpdateHeaders headers = check.headers;
    set_header(headers, "Accept", "application/json");
    // Keeps the latest manifest decoding error while later endpoints are tried. If the first
    // answers JSON of the wrong shape and the second a 404, the check reports the Json error; two
    // 404s give ReleaseNotFound.
    std::optional<UpdaterError> remembered;
    std::optional<ReleaseManifest> manifest;

    for (const auto& endpoint : check.urls) {
        auto url = base::Url::parse(template_update_url(endpoint, check.current_version, target, arch));
        // Parsing comes after templating, and a failure here ends the check even if later
        // endpoints are well formed.
        if (!url) return std::unexpected(api(core::ApiError(core::ApiError::Url{url.error()})));
        UpdateHttpRequest request;
        request.url = std::move(*url);
        request.headers = headers;
        // Set on this request's own copy, so the headers handed on in the offer do not gain the
        // updater's User-Agent.
        set_header(request.headers, "User-Agent", "zavik/updater");
        // A page can start checks at will: the answer is bounded in size and
        // time, and a stalled one is given up, as the package download is.
        request.timeout = check.timeout ? std::min(*check.timeout, options.endpoint_deadline) : options.endpoint_deadline;
        request.max_body_bytes = options.max_manifest_bytes;
        request.low_speed = std::pair{options.low_speed_bytes, std::chrono::seconds(options.low_speed_seconds)};
        // Only a 2xx answer other than 204 has a body worth reading.
        request.on_head = [](const UpdateHttpHead& head) {
            return head.status >= 200 && head.status <= 299 && head.status != 204;
        };
        auto response = options.send(std::move(request));
        if (!response) {
            // Unreachable: the next endpoint may answer. A client that cannot
            // be built or a body that broke ends the check.
            if (response.error().stage == UpdateHttpStage::send) continue;
            return std::unexpected(api(std::move(response.error().error)));
        }
        // An answer stopped by on_head comes back as a response with an empty body, not as an
        // error, so the status has to be judged before the body is parsed.
        const auto status = response->head.status;
        if (status < 200 || status > 299) continue;
        // A 204 means there is nothing newer, and later endpoints are not asked.
        if (status == 204) return std::unexpected(UpdaterError(UpdaterError::UpToDate{}));
        auto json = body_json(response->body);
        // Text that is not JSON ends the check, whereas valid JSON that is no release manifest is
        // only remembered below and the next endpoint gets its turn.
        if (!json) return std::unexpected(api(std::move(json.error())));
        auto decoded = decode_release_manifest(*json);
        if (!decoded) {
            remembered = UpdaterError(UpdaterError::Json{std::move(decoded.error())});
            continue;
        }
        remembered.reset();
        manifest = std::move(*decoded);
        break;
    }
    if (remembered) return std::unexpected(std::move(*remembered));
    if (!manifest) return std::unexpected(UpdaterError(UpdaterError::ReleaseNotFound{}));

    // Strictly greater: with 1.8.3 running, 1.8.3 and 1.8.2 both give false. The lookups below run
    // either way, so a failing one ends the check even when there is nothing to install. This
    // comparison must stay ahead of the return, which moves current_version away.
    const bool should_update = manifest->version > check.current_version;
    // The JSON Accept was meant for the manifest request only. The offer ends up with no Accept
    // header, even if the check came with one.
    remove_header(headers, "Accept");
    auto download_url = offer_download_url(*manifest, key);
    if (!download_url) return std::unexpected(std::move(download_url.error()));
    auto signature = offer_signature(*manifest, key);
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto elevated = offer_elevated_task(*manifest, key);
    if (!elevated) return std::unexpected(std::move(elevated.error()));

    // The timeout passed on is the check's own value, not the one capped by endpoint_deadline for
    // the manifest requests.
    return UpdateOffer{std::move(check.app),
                       target,
                       std::move(extract_path),
                       should_update,
                       manifest->version.to_string(),
                       manifest->pub_date,
                       std::move(check.current_version),
                       std::move(*download_url),
                       std::move(manifest->notes),
                       std::move(*signature),
                       *elevated,
                       check.timeout,
                       std::move(headers)};
}

}  // namespace zavik::updater

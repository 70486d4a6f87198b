#pragma once
// The update check: the configured endpoints asked in order with their
// templated URLs, each answer judged, the release manifest decoded and the
// entry for this machine picked.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "core/application/manager.hpp"
#include "core/errors/updater_error.hpp"
#include "updater/update_http.hpp"

namespace zavik::updater {

struct UpdateCheck {
    core::ApplicationHandle app;
    base::Version current_version;
    std::vector<std::string> urls;
    // Replaces the host's operating-system name as "{{target}}" and as the
    // platforms key.
    std::optional<std::string> target;
    UpdateHeaders headers;
    std::optional<std::chrono::nanoseconds> timeout;
};

struct UpdateOffer {
    core::ApplicationHandle app;
    std::string target;
    std::filesystem::path extract_path;
    bool should_update = false;
    std::string version;
    std::optional<base::OffsetDateTime> date;
    base::Version current_version;
    base::Url download_url;
    std::optional<std::string> body;
    std::string signature;
    bool with_elevated_task = false;
    std::optional<std::chrono::nanoseconds> timeout;
    UpdateHeaders headers;
};

// The framework's own version 1.8.3, no URLs, no target, no headers, no timeout.
UpdateCheck new_update_check(core::ApplicationHandle app);

// The version's text with control bytes, "+" and non-ASCII bytes written as
// "%XX" (uppercase hex).
std::string escape_version_for_url(const base::Version& version);

// Every "{{current_version}}", then "{{target}}", then "{{arch}}" replaced,
// left to right; the "%7B%7B...%7D%7D" form that the URL parser makes of
// them is replaced the same way.
std::string template_update_url(std::string_view url, const base::Version& version, std::string_view target,
                                std::string_view arch);

// Asks the endpoints through the sender; see the check's rules in the code.
std::expected<UpdateOffer, core::UpdaterError> fetch_update_offer(UpdateCheck check);

}  // namespace zavik::updater

#include "updater/download.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "config/platform.hpp"
#include "updater/signature.hpp"
#include "updater/updater_options.hpp"
#include "updater/windows_install.hpp"

namespace zavik::updater {
namespace {

using core::UpdaterError;

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Makes room for `more` bytes of a package held to `bound`: doubling as a
// vector does would hold the old copy beside a new one of twice its size
// near the bound, so once a doubling would pass half of it the package goes
// straight to the bound, and a package at the bound costs about the bound.
void grow_package(std::vector<std::uint8_t>& package, std::size_t more, std::uint64_t bound) {
    const std::size_t need = package.size() + more;
    if (need <= package.capacity()) return;
    std::size_t next = std::max(need, 2 * package.capacity());
    if (next > bound / 2) next = std::max<std::size_t>(need, static_cast<std::size_t>(bound));
    package.reserve(next);
}

// What a failed download hook is told as.
std::string hook_failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "out of memory while downloading the update package";
    } catch (const std::exception& error) {
        return fmt::format("the update download failed: {}", error.what());
    } catch (...) {
        return "the update download failed";
    }
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
    std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::expected<void, UpdaterError> download_and_install_update(const UpdateOffer& offer, std::string_view key_text,
                                                              const ChunkCallback& on_chunk,
                                                              const DownloadedCallback& on_downloaded) {
    const UpdaterOptions& options = updater_options(offer.app);

    UpdateHttpRequest request;
    request.url = offer.download_url;
    request.headers = offer.headers;
    set_header(request.headers, "Accept", "application/octet-stream");
    set_header(request.headers, "User-Agent", "zavik/updater");
    request.max_redirections = 5;
    request.timeout = offer.timeout;
    // The package is fetched without a time limit, but a stalled transfer
    // must not hold the update task for ever.
    request.low_speed = std::pair{options.low_speed_bytes, std::chrono::seconds(options.low_speed_seconds)};

    // The length is judged here, not by the client, which would refuse a
    // value such as "-1" that gives no length: the body is read to its end,
    // or up to the announced length, and one that ends short of it fails.
    request.ignore_content_length = true;

    std::optional<std::uint16_t> refused_status;
    std::optional<std::uint64_t> content_length;
    bool too_large = false;
    bool complete = false;
    // A hook that fails (the package's growth, the progress callback) stops
    // the download there; what it threw is kept (no allocation) and told
    // once the send has returned, so nothing reaches the transfer.
    std::exception_ptr hook_failure;
    std::vector<std::uint8_t> package;
    auto on_head = [&](const UpdateHttpHead& head) {
        if (head.status < 200 || head.status > 299) {
            refused_status = head.status;
            return false;
        }
        if (auto value = find_header(head.headers, "Content-Length")) content_length = parse_content_length(*value);
        if (content_length == 0u) {
            complete = true;  // nothing to wait for on a kept connection
            return false;
        }
        // An announced length within the bound is held in one allocation.
        if (content_length && *content_length <= options.max_package_bytes) {
            package.reserve(static_cast<std::size_t>(*content_length));
        }
        return true;
    };
    auto on_chunk_bytes = [&](std::span<const std::uint8_t> chunk) {
        // Bytes past the announced length are not the package's.
        if (content_length) {
            chunk = chunk.first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), *content_length - package.size())));
        }
        if (package.size() + chunk.size() > options.max_package_bytes) {
            too_large = true;
            return false;
        }
        if (!chunk.empty()) {
            if (on_chunk) on_chunk(chunk.size(), content_length);
            grow_package(package, chunk.size(), options.max_package_bytes);
            package.insert(package.end(), chunk.begin(), chunk.end());
        }
        if (content_length && package.size() == *content_length) {
            complete = true;
            return false;
        }
        return true;
    };

    auto guarded = [&hook_failure](auto& hook, const auto& arg) noexcept {
        try {
            return hook(arg);
        } catch (...) {
            hook_failure = std::current_exception();
            return false;
        }
    };
    request.on_head = [&](const UpdateHttpHead& head) { return guarded(on_head, head); };
    request.on_chunk = [&](std::span<const std::uint8_t> chunk) { return guarded(on_chunk_bytes, chunk); };

    auto response = options.send(std::move(request));
    if (hook_failure) {
        // The package (what held the memory) goes first.
        package = std::vector<std::uint8_t>();
        return std::unexpected(UpdaterError(UpdaterError::Network{hook_failure_text(hook_failure)}));
    }
    if (refused_status) {
        return std::unexpected(UpdaterError(UpdaterError::Network{
            fmt::format("Download request failed with status: {}", status_with_reason(*refused_status))}));
    }
    if (too_large) {
        return std::unexpected(UpdaterError(UpdaterError::Network{
            fmt::format("the update package is larger than {} bytes", options.max_package_bytes)}));
    }
    // The client, the send and a broken or cut body all end the download
    // here, before the downloaded callback.
    if (!response) return std::unexpected(UpdaterError(UpdaterError::ZavikApi{std::move(response.error().error)}));
    if (on_downloaded) on_downloaded();

    auto verified = verify_update_signature(package, offer.signature, key_text);
    if (!verified) return std::unexpected(std::move(verified.error()));

    if (options.install != InstallKind::windows) {
        return std::unexpected(UpdaterError(UpdaterError::UnsupportedLinuxPackage{}));
    }
    const auto settings = offer.app.manager()->settings();
    std::vector<std::string> launch_args;
    if (const auto* env = offer.app.manager()->state()->find<config::LaunchEnv>()) launch_args = env->args;
    return install_windows_update(package, offer.with_elevated_task, settings->selfUpdate, launch_args,
                                  options.install_host);
}

}  // namespace zavik::updater

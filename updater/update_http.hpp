#pragma once
// The one way the updater reaches the network: a GET with headers whose
// head and body chunks are handed to the caller as they arrive. The program
// sends through the system's HTTP client; tests may put their own sender in
// the updater options.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "core/errors/api_error.hpp"

namespace zavik::updater {

// Header pairs in order; a name may come more than once.
using UpdateHeaders = std::vector<std::pair<std::string, std::string>>;

struct UpdateHttpHead {
    std::uint16_t status = 0;
    UpdateHeaders headers;
};

struct UpdateHttpRequest {
    base::Url url;
    UpdateHeaders headers;
    std::optional<std::chrono::nanoseconds> timeout;
    // Redirects followed for this request; more fail the send.
    std::uint64_t max_redirections = 10;
    // A transfer slower than this for this long fails; unset: no bound.
    std::optional<std::pair<long, std::chrono::seconds>> low_speed;
    // A body that grows past this many bytes (as received, after any
    // content decoding) fails; unset: no bound.
    std::optional<std::uint64_t> max_body_bytes;
    // The client reads the body to its end whatever the head's Content-Length
    // says; the caller judges that value and stops at it.
    bool ignore_content_length = false;
    // Called with the final head before any body byte; false stops the
    // transfer and the send answers the head with no error.
    std::function<bool(const UpdateHttpHead&)> on_head;
    // When set, the body goes here chunk by chunk; false stops the transfer
    // and the send answers the head with no error.
    std::function<bool(std::span<const std::uint8_t>)> on_chunk;
};

struct UpdateHttpResponse {
    UpdateHttpHead head;
    std::string body;  // empty when the request had a chunk sink
    // Set when the caller's on_head or on_chunk stopped the transfer.
    bool stopped = false;
};

// Where a request failed: the client could not be built, the request got
// no final head (connection, TLS, redirects, time), or its body broke after
// the head had arrived. The callers judge each differently.
enum class UpdateHttpStage { client, send, body };

struct UpdateHttpFailure {
    UpdateHttpStage stage = UpdateHttpStage::send;
    // The network API error ("Network Error: ...") of the client.
    core::ApiError error;
};

// A body shorter than the head's Content-Length fails in the body stage.
using UpdateSend = std::function<std::expected<UpdateHttpResponse, UpdateHttpFailure>(UpdateHttpRequest request)>;

// Sends through the system's HTTP client, one fresh client per request.
UpdateSend system_update_sender();

// Sets the header, dropping every value the list held under that name
// (names compared without regard to ASCII case).
void set_header(UpdateHeaders& headers, std::string_view name, std::string value);
void remove_header(UpdateHeaders& headers, std::string_view name);
// The first value under the name, if any.
std::optional<std::string_view> find_header(const UpdateHeaders& headers, std::string_view name);

// A Content-Length value as a number: visible ASCII or tabs only, decimal,
// one leading "+" allowed; anything else ("-1", "", "12a", beyond 64 bits)
// is none, which is no error.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace zavik::updater

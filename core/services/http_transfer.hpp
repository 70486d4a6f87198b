#pragma once
// One hop's transfer as libcurl's callbacks see it: the head as it
// arrives, the body as it grows within its room (internal to the HTTP
// client).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/services/http_client.hpp"

namespace zavik::core::services::http_detail {

struct BodyRoom;

std::string lower(std::string_view text);
std::string_view trim_ows(std::string_view text);
// Header names compare without regard to case.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);
void erase_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names);
bool is_web_scheme(const base::Url& url);
HttpClientError make_error(HttpErrorKind kind, const base::Url& url, std::string reason, std::string detail = {});

// One hop's transfer state, shared with libcurl's callbacks.
struct Transfer {
    const HttpClientRequest* request = nullptr;
    std::uint64_t max_trailer_bytes = kMaxTrailerBytes;
    base::Url url;
    bool follow_redirects = true;

    std::uint16_t status = 0;
    HttpHeaders headers;
    bool head_done = false;
    bool redirect_hop = false;  // the body is a redirect's, never read
    // A redirect's transfer ends at its head: its body is not wanted, and
    // the server decides how long it is (endless, or dripped) and whether
    // it ends before the connection's close.
    bool ended_at_head = false;
    // Where the redirect leads, resolved from its Location at its head: one
    // that does not resolve makes the redirect the answer, body and all.
    std::optional<base::Url> next;
    // Trailer lines (after a chunked body, or an HTTP/2 stream's last
    // headers): libcurl keeps each one it hands us, so they are counted.
    std::uint64_t trailer_bytes = 0;
    std::string body;
    std::uint64_t received = 0;
    // Why the transfer was stopped, when it was.
    std::optional<HttpClientError> stop;
    // Set instead when a callback failed and even its reason could not be
    // made: the request ends with "out of memory" of this kind.
    std::optional<HttpErrorKind> failed;
    // Where the held body takes its bytes from; none for a sink's body.
    BodyRoom* room = nullptr;
    // Bytes reserved ahead of what arrived.
    std::uint64_t read_ahead = 0;
    // The final head's Content-Length, when it is plain.
    std::optional<std::uint64_t> announced;

    HttpResponseHead head() const { return HttpResponseHead{url, status, headers}; }
};

// libcurl's header and write callbacks, with the Transfer as their data.
// Nothing they call throws through libcurl: a failure (a hook that throws,
// a growth that cannot be made) stops the transfer with its reason.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;

}  // namespace zavik::core::services::http_detail

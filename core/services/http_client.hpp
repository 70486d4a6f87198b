#pragma once
// The HTTP client under the http module and the self-updater: libcurl
// (HTTP/1.1 and HTTP/2, the system's CA store, proxies from the usual
// environment variables), one connection pool per client.
//
// Only http and https are spoken, for the first URL and every redirect.
// Redirects are followed here, not by libcurl, so that every hop can be
// checked by the caller's redirect hook and counted against the client's
// limit; a hop to another origin drops the credentials that the request
// carried. The body of a redirect that is followed is never read; a
// redirect that is the answer (none followed, or a Location that does not
// resolve) is read as any answer. TLS verification is never turned off.
//
// Every client's transfers run on one thread of their own (libcurl's multi
// interface), so a request waiting for its server holds no other thread:
// send_async answers from that thread, and send waits for that answer on
// the caller's. A client has a bounded number of requests on the wire and
// of connections kept; past the first, and past the bound on transfers of
// all clients together, requests wait in a queue. A response body that is
// held (no chunk sink) takes its bytes from the client's memory budget
// before they are allocated: the transfer pauses while the budget has no
// room, and fails when it never can. Copies of an HttpClient share one
// client; it is released with its last copy, and its connections close.
//
// No exception crosses libcurl's frames: a hook of the request or a growth
// that throws in one of libcurl's callbacks stops that transfer, and the
// request is answered once with the reason ("out of memory" when even the
// reason cannot be made), giving back its room, its slot and its
// descriptors.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/boxed_error.hpp"
#include "base/memory_budget.hpp"
#include "base/url.hpp"
#include "config/limits.hpp"

namespace zavik::core::services {

// Header pairs in order; names in lower case. A name may come more than once.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What kind of step failed; each has its fixed text.
enum class HttpErrorKind {
    Builder,   // "builder error"
    Request,   // "error sending request"
    Redirect,  // "error following redirect"
    Body,      // "request or response body error"
    Decode,    // "error decoding response body"
};

// A failure of the client: "<kind text>[ for url (<url>)][: <reason>]",
// with the reason ("operation timed out", "too many redirects", ...) as its
// cause too.
struct HttpClientError {
    HttpErrorKind kind = HttpErrorKind::Request;
    std::optional<std::string> url;
    std::optional<std::string> reason;
    // libcurl's own detail, for the debug form only.
    std::string detail;
    // Set when the redirect hook refused the hop to `url`.
    bool redirect_refused = false;
    // Set when the request ended because its client was dropped.
    bool client_dropped = false;

    std::string message() const;
    std::string debug() const;
    std::optional<base::BoxedError> cause() const;
};

std::string_view http_error_kind_text(HttpErrorKind kind);

// Headers that frame or route a request (its length and transfer coding,
// its host, the connection and its upgrade, interim answers): the client
// writes them from the URL, the body and its own connection, so a request
// that names one is refused before anything is sent. Either letter case.
bool is_framing_header(std::string_view name);
// The first such header of `headers`, in lower case.
std::optional<std::string> find_framing_header(const HttpHeaders& headers);
// "header `{}` cannot be set: it frames or routes the request"
std::string framing_header_message(std::string_view name);

// Fails the transfer ("operation timed out") when fewer than
// `bytes_per_second` arrive for `time` in a row.
struct HttpLowSpeed {
    long bytes_per_second = 0;
    std::chrono::seconds time{0};
};

// "response body exceeds the limit of {} bytes"
std::string body_limit_message(std::uint64_t max_body_bytes);

// "response trailers exceed the limit of {} bytes"
std::string trailer_limit_message(std::uint64_t max_trailer_bytes);

// The most bytes of trailer lines that one answer may send after its body.
// A page reads none of them, and libcurl keeps every line it is handed, so a
// server that sends them without end would fill the memory at many times
// the rate it sends; real trailers (a checksum, a status) are a few lines.
inline constexpr std::uint64_t kMaxTrailerBytes = 64 * 1024;

struct HttpClientConfig {
    // The most redirects followed for one request; 0 makes a redirect
    // response the answer.
    std::uint64_t max_redirections = 10;
    // Bounds opening each connection; unset: libcurl's own bound.
    std::optional<std::chrono::nanoseconds> connect_timeout;
    // The most bytes of a response body, for every request that sets none
    // of its own; unset: no bound.
    std::optional<std::uint64_t> max_body_bytes;
    // The low-speed rule of every request that sets none of its own.
    std::optional<HttpLowSpeed> low_speed;
    // Trailer bytes past this fail the transfer (a Body error,
    // trailer_limit_message).
    std::uint64_t max_trailer_bytes = kMaxTrailerBytes;
    // Requests of this client on the wire at once (each with at most one
    // connection); more wait in the client's queue.
    std::size_t max_in_flight = config::limits::kHttpClientInFlight;
    // Idle connections kept for the client's next requests.
    std::size_t max_kept_connections = config::limits::kHttpClientKeptConnections;
    // A held body reserves what arrived and at most this much ahead of it
    // (or half of what arrived, once that is larger), never what its head
    // announces.
    std::uint64_t read_ahead_bytes = config::limits::kHttpReadAheadBytes;
};

// Transfers of all clients on the wire at once, until set otherwise.
inline constexpr std::size_t kDefaultMaxTransfers = config::limits::kHttpRequestsInFlight;

// The response's status line and headers, as the last hop gave them.
struct HttpResponseHead {
    base::Url url;  // the final URL, after redirects
    std::uint16_t status = 0;
    HttpHeaders headers;
};

struct HttpClientRequest {
    std::string method = "GET";  // sent as given: a valid token, upper case by convention
    base::Url url;
    // Sent in this order after the client's own "accept: */*" (dropped when
    // the request names its own accept). Beyond these only what the
    // protocol needs goes out: no accept-encoding, so a compressed body
    // comes back as the server sent it. None may frame or route the request.
    HttpHeaders headers;
    std::optional<std::string> body;  // bytes
    // Bounds the whole request, redirects and body included; a bound past
    // what the clock can hold is no bound.
    std::optional<std::chrono::nanoseconds> timeout;
    // Overrides the client's limit for this request.
    std::optional<std::uint64_t> max_redirections;
    // Replaces the client's low-speed rule for this request.
    using LowSpeed = HttpLowSpeed;
    std::optional<LowSpeed> low_speed;
    // Replaces the client's bound for this request. A body that grows past
    // it fails the transfer (a Body error, body_limit_message) before the
    // bytes past it are kept, and so does a final head whose Content-Length
    // announces more, before any body byte is read: a redirect answer too
    // when it is the answer, never a HEAD's or a 204's or a 304's, which
    // carry no body.
    std::optional<std::uint64_t> max_body_bytes;
    // The response's Content-Length is left to the caller, who stops the
    // transfer at the length it judges: the body is read to its end (chunked
    // end, stream end or the connection's close), and a value libcurl would
    // refuse ("-1", empty) fails nothing; the bound above then counts the
    // bytes alone.
    bool ignore_content_length = false;

    // Asked before each redirect is followed, with the next URL; false
    // stops the send with an error whose `redirect_refused` is set.
    std::function<bool(const base::Url&)> allow_redirect;
    // The share of the client's budget that a held body takes its bytes in
    // (none: the budget alone).
    base::Share share;
    // Where every wait of the request for room ends (the caller counts it
    // from its call, so time in the client's queue counts too): a held
    // body paused for room past it is refused with the budget's text, and
    // room that is not there at once past it is refused without a wait.
    // Unset: each wait ends at the budget's own limit.
    std::optional<std::chrono::steady_clock::time_point> room_deadline;
    // Called once when the final head has arrived, before any body byte;
    // false stops the transfer (the send fails with a Body error).
    std::function<bool(const HttpResponseHead&)> on_head;
    // When set, the body goes here chunk by chunk instead of into the
    // response; false stops the transfer (the send fails with a Body error).
    std::function<bool(std::span<const std::uint8_t>)> on_chunk;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;  // bytes; empty when the request had an on_chunk sink
    // The budget's bytes that `body` stands on (its capacity), given back
    // with the response unless moved on with the body; none when no body
    // was held.
    base::Reservation room;
};

using HttpDone = std::move_only_function<void(std::expected<HttpResponse, HttpClientError>)>;

class HttpClient {
public:
    const HttpClientConfig& config() const;

    // Sends the request and waits for the whole response (never call it
    // from a request's own hooks or `done`).
    std::expected<HttpResponse, HttpClientError> send(HttpClientRequest request) const;
    // Sends the request and returns at once. `done` is called once, on the
    // transfer thread (or on this one for a request refused before it is
    // queued), and should only hand its work on; the request's hooks run
    // on the transfer thread too.
    void send_async(HttpClientRequest request, HttpDone done) const;
    // Tells the client that its holder let it go: every request it sent
    // that has not ended (queued or on the wire) ends at once, each
    // answered once with an error whose `client_dropped` is set, and its
    // connections close; a request sent with it afterwards ends so too.
    void drop() const;

    struct Inner;

private:
    friend std::expected<HttpClient, HttpClientError> http_client_build(const HttpClientConfig& config);
    explicit HttpClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

std::expected<HttpClient, HttpClientError> http_client_build(const HttpClientConfig& config);

// The bound on transfers of all clients at once (at least 1); waiting
// requests start as it allows.
void http_set_max_transfers(std::size_t most);

// The most idle connections that every client together keeps (counted as
// each client's most: the fewer of its own bound and the most it had on
// the wire at once); past it the least recently used clients without a
// request on the wire close theirs.
void http_set_max_kept_connections(std::size_t most);

struct HttpTransferCounts {
    std::size_t running = 0;  // on the wire
    std::size_t queued = 0;   // waiting for their client's or the whole's room
    std::size_t kept = 0;     // idle connections that clients may keep, at most
};
HttpTransferCounts http_transfer_counts();

// Tests only: every client built afterwards trusts the CA certificates of
// this PEM file instead of the system's store (empty path: the system's
// store again). Verification stays on.
void http_client_set_test_ca_file(std::filesystem::path pem_file);

}  // namespace zavik::core::services

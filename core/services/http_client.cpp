/*
 * Checks HTTP requests, fills in the client's defaults and hands them as jobs to the shared
 * Engine. http_client_build opens a pool there and ties it to the client's shared Inner, whose
 * destructor gives the pool back. send_async either submits a job or answers a refusal itself, and
 * send blocks on that same path, so both apply the same checks.
 */
#include "core/services/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <list>
#include <mutex>

#include "core/services/http_engine.hpp"
#include "core/services/http_job.hpp"
#include "core/services/http_transfer.hpp"

namespace zavik::core::services {
namespace {

using http_detail::Clock;
using http_detail::Engine;
using http_detail::Job;
using http_detail::is_web_scheme;
using http_detail::lower;
using http_detail::make_error;

// Several threads may build their first client together: one runs libcurl's set-up and the others
// wait here until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Guards the path below, which one thread may set while another builds a client. Each client takes
// its own copy when built, so a later change does not reach it.
std::mutex& test_ca_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::filesystem::path& test_ca_file() {
    static std::filesystem::path path;
    return path;
}

// Saturates: a timeout longer than the clock can count ends at its end.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const Clock::time_point now = Clock::now();
    // A zero or negative timeout gives a deadline that is already reached.
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    // Compared before adding: for a timeout such as nanoseconds::max() the sum would overflow the
    // clock's signed count.
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

std::string_view http_error_kind_text(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Builder: return "builder error";
        case HttpErrorKind::Request: return "error sending request";
        case HttpErrorKind::Redirect: return "error following redirect";
        case HttpErrorKind::Body: return "request or response body error";
        case HttpErrorKind::Decode: return "error decoding response body";
    }
    // Reached only by a value outside the enumerators; without a default label above, compilers
    // can warn about a kind that has no case.
    return "error sending request";
}

// A Body error with no url and the reason "timed out" reads "request or response body error: timed
// out". The detail is left out here, while debug() shows it.
std::string HttpClientError::message() const {
    std::string out(http_error_kind_text(kind));
    if (url) out += fmt::format(" for url ({})", *url);
    if (reason) out += fmt::format(": {}", *reason);
    return out;
}

// The name is lowered before the search, so "Content-Length" matches; a new entry must be written
// in lower case or it would never be found.
bool is_framing_header(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kFraming = {
        "connection", "content-length", "expect",  "host",    "http2-settings",    "keep-alive",
        "proxy-connection", "te",       "trailer", "transfer-encoding", "upgrade",
    };
    const std::string lowered = lower(name);
    return std::find(kFraming.begin(), kFraming.end(), lowered) != kFraming.end();
}

// Stops at the first match in the headers' order and gives it in lower case: "Host" comes back as
// "host".
std::optional<std::string> find_framing_header(const HttpHeaders& headers) {
    for (const auto& header : headers) {
        if (is_framing_header(header.first)) return lower(header.first);
    }
    return std::nullopt;
}

std::string body_limit_message(std::uint64_t max_body_bytes) {
    return fmt::format("response body exceeds the limit of {} bytes", max_body_bytes);
}

std::string trailer_limit_message(std::uint64_t max_trailer_bytes) {
    return fmt::format("response trailers exceed the limit of {} bytes", max_trailer_bytes);
}

std::string framing_header_message(std::string_view name) {
    return fmt::format("header `{}` cannot be set: it frames or routes the request", name);
}

std::string HttpClientError::debug() const {
    // Indexed by the enum's number, so the order here must follow HttpErrorKind, and a new kind
    // needs its name in the same place.
    static constexpr std::string_view kNames[] = {"Builder", "Request", "Redirect", "Body", "Decode"};
    std::string out = fmt::format("HttpClientError {{ kind: {}", kNames[static_cast<int>(kind)]);
    if (url) out += fmt::format(", url: \"{}\"", *url);
    if (reason) out += fmt::format(", source: \"{}\"", *reason);
    if (!detail.empty()) out += fmt::format(", detail: \"{}\"", detail);
    return out + " }";
}

std::optional<base::BoxedError> HttpClientError::cause() const {
    if (!reason) return std::nullopt;
    return base::BoxedError(*reason);
}

// The note was allocated while the client was built, so the destructor need not make one, where a
// throw would end the process.
HttpClient::Inner::~Inner() { Engine::instance().close_pool(close_note); }

const HttpClientConfig& HttpClient::config() const { return inner_->config; }

std::expected<HttpClient, HttpClientError> http_client_build(const HttpClientConfig& config) {
    global_init();
    // Made before the pool opens: a client that cannot be made opens none,
    // and its notes are there for its drop and its end.
    auto inner = std::make_shared<HttpClient::Inner>();
    // The 0 holds the place until the pool's id is known. If open_pool fails, Inner is destroyed
    // with it, and close_pool is called with a note that holds 0.
    inner->drop_note.push_back(0);
    inner->close_note.push_back(0);
    inner->config = config;
    {
        std::lock_guard lock(test_ca_mutex());
        inner->ca_file = test_ca_file();
    }
    auto pool = Engine::instance().open_pool(config);
    if (!pool) return std::unexpected(std::move(pool.error()));
    inner->pool = *pool;
    inner->drop_note.front() = *pool;
    inner->close_note.front() = *pool;
    return HttpClient(std::move(inner));
}

void http_client_set_test_ca_file(std::filesystem::path pem_file) {
    std::lock_guard lock(test_ca_mutex());
    test_ca_file() = std::move(pem_file);
}

void http_set_max_transfers(std::size_t most) { Engine::instance().set_max_running(most); }

void http_set_max_kept_connections(std::size_t most) { Engine::instance().set_max_kept(most); }

// Uses a note of its own, so that close_note is left for the destructor.
void HttpClient::drop() const { Engine::instance().drop_pool(inner_->drop_note); }

HttpTransferCounts http_transfer_counts() { return Engine::instance().counts(); }

void HttpClient::send_async(HttpClientRequest request, HttpDone done) const {
    // A request refused here, or one that cannot be handed over, is
    // answered here, once.
    std::optional<HttpClientError> refused;
    try {
        if (auto framing = find_framing_header(request.headers)) {
            refused = make_error(HttpErrorKind::Builder, request.url, framing_header_message(*framing));
        } else if (!is_web_scheme(request.url) || !request.url.host() || request.url.host()->empty()) {
            refused = make_error(HttpErrorKind::Builder, request.url, "URL scheme is not allowed");
            // A URL that passes the scheme check came into this branch for its host, so the reason
            // is replaced.
            if (is_web_scheme(request.url)) refused->reason = "URL has no host";
        } else {
            // The job's node, in which it moves between the engine's queues.
            http_detail::JobList node;
            node.push_back(std::make_unique<Job>());
            Job& job = *node.front();
            // The job remembers its own place in the list; a std::list iterator stays valid when
            // its node is spliced into another list.
            job.where = node.begin();
            job.pool = inner_->pool;
            job.client = inner_;
            // The request's own value wins and the client's config fills in what was left unset: 3
            // on the request beats 10 in the config, and so for the body limit and low speed
            // below.
            job.max_redirections = request.max_redirections.value_or(inner_->config.max_redirections);
            if (!request.max_body_bytes) request.max_body_bytes = inner_->config.max_body_bytes;
            if (!request.low_speed) request.low_speed = inner_->config.low_speed;
            // A fixed point in time, taken before the job is submitted, so time spent in the
            // engine's queues uses up part of the timeout.
            if (request.timeout) job.deadline = deadline_after(*request.timeout);
            // Moved only now, since the lines above still read and complete the request.
            job.request = std::move(request);
            job.done = std::move(done);
            Engine::instance().submit(std::move(node));
            return;
        }
    } catch (...) {
        refused = http_detail::out_of_memory_error(HttpErrorKind::Request);
    }
    if (done) done(std::unexpected(std::move(*refused)));
}

// Waits on a promise that the callback fills; a refused request fills it inside send_async, so
// get() returns at once. The callback refers to the local promise, which lives on because get()
// waits for the answer. Calling this on the thread that has to run the callback would wait for
// ever.
std::expected<HttpResponse, HttpClientError> HttpClient::send(HttpClientRequest request) const {
    std::promise<std::expected<HttpResponse, HttpClientError>> answered;
    auto answer = answered.get_future();
    send_async(std::move(request), [&answered](std::expected<HttpResponse, HttpClientError> result) {
        answered.set_value(std::move(result));
    });
    return answer.get();
}

}  // namespace zavik::core::services

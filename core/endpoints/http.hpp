#pragma once
// The http module's run: the process-wide client table, the scope checks
// and the request itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "config/limits.hpp"
#include "core/endpoints/http_cmd.hpp"
#include "core/pages/reply.hpp"
#include "core/errors/chained_error.hpp"
#include "core/services/http_client.hpp"

namespace zavik::core {
struct AccessScopes;
}
namespace zavik::config {
struct LimitsSettings;
}

namespace zavik::core::endpoints::http {

// The clients that pages made, by id. One per process, created on first
// use; its mutex is held only to insert, remove or copy a handle.
class HttpClientTable {
public:
    static HttpClientTable& instance();

    // Stores the client under a random id (replacing a client that had
    // it) with its record's room in the budget, and answers the id.
    std::uint32_t insert(services::HttpClient client, base::Reservation record = {});
    std::size_t size() const;
    // Drops the client: every request sent with it that has not ended
    // (waiting for room, queued or on the wire) ends at once, answered with
    // "http client dropped or not initialized", its room and sockets given
    // back (services::HttpClient::drop).
    void remove(std::uint32_t id);
    std::optional<services::HttpClient> find(std::uint32_t id) const;

private:
    struct Impl;
    HttpClientTable();
    std::shared_ptr<Impl> impl_;
};

// What bounds every answer of a page's client, whatever its options say.
struct ClientLimits {
    // The most bytes of a response body (a redirect's too when it is the
    // answer), by its Content-Length before it is read and by the bytes as
    // they come: the answer reaches the page as one script, so this is far
    // above what a page can use.
    std::uint64_t max_body_bytes = config::limits::kHttpMaxBodyBytes;
    // A transfer that stays below 1 byte a second (as libcurl measures it,
    // over the last few seconds) for 10 minutes in a row is taken as dead:
    // a long poll held open that long without a byte outlives what proxies
    // and load balancers give an idle connection many times over, and a
    // page's "timeout" still bounds the whole request.
    services::HttpLowSpeed low_speed{1, std::chrono::minutes(10)};
    // Requests of one client on the wire at once, each on a connection of
    // its own or sharing one (HTTP/2); more wait in the client's queue and
    // hold no thread. A page that sends many at once to one server gets
    // them answered in turn instead of opening a connection each.
    std::size_t max_in_flight = config::limits::kHttpClientInFlight;
    // Idle connections one client keeps for its next requests.
    std::size_t max_kept_connections = config::limits::kHttpClientKeptConnections;
    // An answer reserves what arrived and this much ahead (or half of what
    // arrived, once that is more), never what its head announces.
    std::uint64_t read_ahead_bytes = config::limits::kHttpReadAheadBytes;
};

// What bounds the module as a whole: the deployment's settings
// (config::LimitsSettings), since their sums meet the process's descriptor
// and memory limits.
// The number of clients is not bounded: what they hold is (their records
// in the budget, kept connections across all of them; a dropped client's
// requests end with its drop).
struct ModuleLimits {
    // Requests of every client on the wire at once.
    std::size_t max_transfers = config::limits::kHttpRequestsInFlight;
    // Idle connections kept by every client together.
    std::size_t max_kept_connections = config::limits::kHttpKeptConnections;
    // Requests waiting for room in the budget, every client together.
    std::size_t max_queued = config::limits::kHttpQueuedRequests;
    // The longest a request waits for room, counted once from its call
    // across every place it waits: the budget's queue before it is sent,
    // its client's queue, and its answer's body paused for room. Past it,
    // room that is not there at once is refused with the budget's text.
    std::chrono::milliseconds wait_limit{config::limits::kBudgetWaitMillis};
    // What one request holds at most: its body and encoding, its answer's
    // body and what that becomes.
    std::uint64_t request_share_bytes = config::limits::kHttpRequestShareBytes;
    // The bounds of every client a page creates.
    ClientLimits client;
};

// The module's bounds as the deployment set them.
ModuleLimits module_limits_from(const config::LimitsSettings& limits);

// "at most {} HTTP requests may wait for room in the client's memory budget at once"
std::string too_many_waiting_message(std::size_t most);

// A command's answer, with the room its value holds (an answer's body).
using HttpCmdDone = std::move_only_function<void(std::expected<HeldValue, ChainedError>)>;

// The client that a page's options describe, held to `limits`.
std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits = {});

// One http call: createClient, dropClient or httpRequest, checked against
// the HTTP scope (at every redirect too) and, for form files, the fs scope.
// Returns once the request is on its way: `done` is called once, from a
// task when the transfer has ended, so no thread waits for the server.
// Form files are judged here, before this returns (and opened again as
// judged once the request has room); the scopes are not used afterwards.
// What a page's calls hold is its room: a client's record is held in
// `page_share` until the client is dropped (a page past its share is
// refused createClient with the budget's text), and each request takes its
// room in a share of its own (request_share_bytes) inside `page_share`
// (none: the whole budget). A request that waits for room holds its record
// counted in its share, is refused past `max_queued` waiting, by its
// "timeout" as a request on the wire is, and at `wait_limit` from its call
// with the budget's text.
void http_cmd_start(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done,
                    base::Share page_share = {});

// The same, waiting for the answer (not from a task worker).
std::expected<HeldValue, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes,
                                                    const ModuleLimits& limits = {}, base::Share page_share = {});

// Requests of the module waiting for room in the budget now.
std::size_t http_waiting_requests();

}  // namespace zavik::core::endpoints::http

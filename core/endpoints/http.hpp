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
#include "core/endpoints/http_cmd.hpp"
#include "core/errors/chained_error.hpp"
#include "core/services/http_client.hpp"

namespace zavik::core {
struct AccessScopes;
}

namespace zavik::core::endpoints::http {

// The clients that pages made, by id. One per process, created on first
// use; its mutex is held only to insert, remove or copy a handle.
class HttpClientTable {
public:
    static HttpClientTable& instance();

    // Stores the client under a random id (replacing a client that had
    // it) and answers the id.
    std::uint32_t insert(services::HttpClient client);
    // The same, unless `most` clients are held already.
    std::optional<std::uint32_t> insert_bounded(services::HttpClient client, std::size_t most);
    std::size_t size() const;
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
    std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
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
    std::size_t max_in_flight = 16;
    // Idle connections one client keeps for its next requests.
    std::size_t max_kept_connections = 4;
};

// What bounds the module as a whole: the deployment's settings
// (config::LimitsSettings), since their sums meet the process's descriptor
// and memory limits.
struct ModuleLimits {
    // Clients held at once (created and not dropped), every page together.
    std::size_t max_clients = 64;
    // Requests of every client on the wire at once.
    std::size_t max_transfers = services::kDefaultMaxTransfers;
};

// "at most {} HTTP clients may be held at once: drop one before creating another"
std::string too_many_clients_message(std::size_t most);

using HttpCmdDone = std::move_only_function<void(std::expected<base::Json, ChainedError>)>;

// The client that a page's options describe, held to `limits`.
std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits = {});

// One http call: createClient, dropClient or httpRequest, checked against
// the HTTP scope (at every redirect too) and, for form files, the fs scope.
// Returns once the request is on its way: `done` is called once, from a
// task when the transfer has ended, so no thread waits for the server.
// Form files are judged and opened here, before this returns; the scopes
// are not used afterwards.
void http_cmd_start(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done);

// The same, waiting for the answer (not from a task worker).
std::expected<base::Json, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes,
                                                     const ModuleLimits& limits = {});

}  // namespace zavik::core::endpoints::http

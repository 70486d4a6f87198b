#pragma once
// The http module's run: the process-wide client table, the scope checks
// and the request itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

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
};

// The client that a page's options describe, held to `limits`.
std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits = {});

// One http call: createClient, dropClient or httpRequest, checked against
// the HTTP scope (at every redirect too) and, for form files, the fs scope.
std::expected<base::Json, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes);

}  // namespace zavik::core::endpoints::http

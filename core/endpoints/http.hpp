#pragma once
// The http module's run: the process-wide client table, the scope checks
// and the request itself.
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

// The client that a page's options describe.
std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options);

// One http call: createClient, dropClient or httpRequest, checked against
// the HTTP scope (at every redirect too) and, for form files, the fs scope.
std::expected<base::Json, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes);

}  // namespace zavik::core::endpoints::http

#include "core/endpoints/http.hpp"

#include <mutex>
#include <random>
#include <unordered_map>

#include "base/random.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/errors/core_error.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/fs_scope.hpp"
#include "core/scope/http_scope.hpp"
#include "core/scope/access_scopes.hpp"

namespace zavik::core::endpoints::http {
namespace {

std::uint32_t random_id() {
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(base::random_u64()));
    return std::uniform_int_distribution<std::uint32_t>()(generator);
}

ChainedError core_failure(CoreError error) { return core_error_to_chained_error(std::move(error)); }
ChainedError api_failure(const ApiError& error) { return ChainedError::from_error(error); }

std::expected<base::Json, ChainedError> http_request(HttpRequest request, const AccessScopes& scopes) {
    const base::Url url = request.options.url;
    if (!http_scope_is_allowed(scopes.http, url)) return std::unexpected(core_failure(CoreError::UrlNotAllowed{url}));

    auto client = HttpClientTable::instance().find(request.client);
    if (!client) return std::unexpected(core_failure(CoreError::HttpClientNotInitialized{}));

    for (const auto& path : form_file_paths(request.options)) {
        if (!new_traversal_free_path(path) || !fs_scope_check(scopes.fs, path)) {
            return std::unexpected(core_failure(CoreError::PathNotAllowed{path}));
        }
    }

    // Every redirect hop must stay inside the scope as the first URL did.
    services::HttpClientRequest hooks;
    std::optional<base::Url> refused;
    hooks.allow_redirect = [&scopes, &refused](const base::Url& next) {
        if (http_scope_is_allowed(scopes.http, next)) return true;
        refused = next;
        return false;
    };
    auto response = http_client_send(*client, std::move(request.options), std::move(hooks));
    if (!response) {
        if (refused) return std::unexpected(core_failure(CoreError::UrlNotAllowed{*refused}));
        return std::unexpected(api_failure(response.error()));
    }
    auto data = http_response_read(std::move(*response));
    if (!data) return std::unexpected(api_failure(data.error()));
    return response_data_to_reply(std::move(*data));
}

}  // namespace

struct HttpClientTable::Impl {
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, services::HttpClient> clients;
};

HttpClientTable::HttpClientTable() : impl_(std::make_shared<Impl>()) {}

HttpClientTable& HttpClientTable::instance() {
    static HttpClientTable table;
    return table;
}

std::uint32_t HttpClientTable::insert(services::HttpClient client) {
    std::lock_guard lock(impl_->mutex);
    const std::uint32_t id = random_id();
    impl_->clients.insert_or_assign(id, std::move(client));
    return id;
}

void HttpClientTable::remove(std::uint32_t id) {
    std::optional<services::HttpClient> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        auto found = impl_->clients.find(id);
        if (found == impl_->clients.end()) return;
        dropped = std::move(found->second);
        impl_->clients.erase(found);
    }
    // The client's connections close here, outside the lock.
}

std::optional<services::HttpClient> HttpClientTable::find(std::uint32_t id) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->clients.find(id);
    if (found == impl_->clients.end()) return std::nullopt;
    return found->second;
}

std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits) {
    services::HttpClientConfig config;
    config.max_body_bytes = limits.max_body_bytes;
    config.low_speed = limits.low_speed;
    if (options.maxRedirections) config.max_redirections = *options.maxRedirections;
    if (options.connectTimeout) config.connect_timeout = wire_duration_to_nanoseconds(*options.connectTimeout);
    auto client = services::http_client_build(config);
    if (!client) return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(client.error())}));
    return std::move(*client);
}

std::expected<base::Json, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes) {
    return std::visit(
        [&](auto& command) -> std::expected<base::Json, ChainedError> {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, CreateClient>) {
                auto client = http_client_build(command.options.value_or(ClientBuilder{}));
                if (!client) return std::unexpected(api_failure(client.error()));
                return base::Json(HttpClientTable::instance().insert(std::move(*client)));
            } else if constexpr (std::is_same_v<C, DropClient>) {
                HttpClientTable::instance().remove(command.client);
                return base::Json();
            } else {
                return http_request(std::move(command), scopes);
            }
        },
        cmd);
}

}  // namespace zavik::core::endpoints::http

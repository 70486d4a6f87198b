#include "core/endpoints/http.hpp"

#include <fcntl.h>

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
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::http {
namespace {

std::uint32_t random_id() {
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(base::random_u64()));
    return std::uniform_int_distribution<std::uint32_t>()(generator);
}

ChainedError core_failure(CoreError error) { return core_error_to_chained_error(std::move(error)); }
ChainedError api_failure(const ApiError& error) { return ChainedError::from_error(error); }

// Replaces each form file given by path with its bytes, read from the
// judged forms in form_file_paths' order.
std::expected<void, ApiError> read_form_files(HttpRequestBuilder& builder, const std::vector<std::string>& judged,
                                              std::optional<std::uint64_t> max_body_bytes) {
    auto& form = std::get<FormBody>(builder.body->value);
    std::size_t next = 0;
    for (auto& [name, part] : form) {
        auto* field = std::get_if<FileField>(&part.value);
        if (!field) continue;
        auto* path = std::get_if<std::filesystem::path>(&field->file.value);
        if (!path) continue;
        auto fd = open_judged(judged[next++], O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd) return std::unexpected(ApiError(ApiError::Io{fd.error()}));
        auto bytes = read_form_file(std::move(*fd), *path, max_body_bytes);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        field->file.value = std::move(*bytes);
    }
    return {};
}

std::expected<base::Json, ChainedError> http_request(HttpRequest request, const AccessScopes& scopes) {
    const base::Url url = request.options.url;
    if (!http_scope_is_allowed(scopes.http, url)) return std::unexpected(core_failure(CoreError::UrlNotAllowed{url}));

    auto client = HttpClientTable::instance().find(request.client);
    if (!client) return std::unexpected(core_failure(CoreError::HttpClientNotInitialized{}));

    // Every file is judged before any is read, then read as the fs module
    // reads: what the scope judged is opened, a regular file only.
    std::vector<std::string> judged;
    for (const auto& path : form_file_paths(request.options)) {
        auto form = new_traversal_free_path(path) ? fs_scope_judge(scopes.fs, path) : std::nullopt;
        if (!form) return std::unexpected(core_failure(CoreError::PathNotAllowed{path}));
        judged.push_back(std::move(*form));
    }
    if (!judged.empty()) {
        auto read = read_form_files(request.options, judged, client->config().max_body_bytes);
        if (!read) return std::unexpected(api_failure(read.error()));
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

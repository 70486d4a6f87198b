#include "core/endpoints/http.hpp"

#include <fcntl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/memory_budget.hpp"
#include "base/random.hpp"
#include "core/application/async_runtime.hpp"
#include "core/endpoints/http_request.hpp"
#include "core/errors/core_error.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/bounded_file.hpp"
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

// The client that a page's options describe, held to the module's bounds.
services::HttpClientConfig client_config(const ClientBuilder& options, const ClientLimits& limits) {
    services::HttpClientConfig config;
    config.max_body_bytes = limits.max_body_bytes;
    config.low_speed = limits.low_speed;
    config.max_in_flight = limits.max_in_flight;
    config.max_kept_connections = limits.max_kept_connections;
    if (options.maxRedirections) config.max_redirections = *options.maxRedirections;
    if (options.connectTimeout) config.connect_timeout = wire_duration_to_nanoseconds(*options.connectTimeout);
    return config;
}

// Answers the call once, whatever throws on the way.
void answer_guarded(HttpCmdDone& done, std::move_only_function<std::expected<base::Json, ChainedError>()> work) {
    std::expected<base::Json, ChainedError> result = std::unexpected(ChainedError("the request could not be answered"));
    try {
        result = work();
    } catch (const std::bad_alloc&) {
        result = std::unexpected(ChainedError("out of memory while reading the response"));
    } catch (const std::exception& error) {
        result = std::unexpected(ChainedError(error.what()));
    }
    done(std::move(result));
}

// What a request makes the client hold before it is sent, known before any
// of it is made: a form's encoding by its files' sizes (at most the body
// bound), or the text or bytes as the body. A JSON body's text is measured
// once it is written.
std::uint64_t planned_body_bytes(const HttpRequestBuilder& builder, const std::vector<FormFile>& files,
                                 std::optional<std::uint64_t> max_body_bytes) {
    if (!builder.body) return 0;
    const auto& value = builder.body->value;
    std::uint64_t bytes = 0;
    if (const auto* form = std::get_if<FormBody>(&value)) {
        bytes = form_body_size(*form, files).most;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        bytes = text->size();
    } else if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&value)) {
        bytes = raw->size();
    }
    return max_body_bytes ? std::min(bytes, *max_body_bytes) : bytes;
}

struct Sending {
    HttpRequest request;
    std::vector<FormFile> files;
    services::HttpClient client;
    std::shared_ptr<const HttpAccessScope> scope;
    HttpCmdDone done;
};

// Encodes the request within its reserved room and hands it to the client.
void send_request(Sending sending, base::Reservation room) {
    const ResponseType type = sending.request.options.responseType.value_or(ResponseType::Json);
    const bool json_body = sending.request.options.body && std::holds_alternative<base::Json>(sending.request.options.body->value);
    // Every redirect hop must stay inside the scope as the first URL did.
    auto refused = std::make_shared<std::optional<base::Url>>();
    services::HttpClientRequest hooks;
    hooks.allow_redirect = [scope = sending.scope, refused](const base::Url& next) {
        if (http_scope_is_allowed(*scope, next)) return true;
        *refused = next;
        return false;
    };
    auto encoded = encode_http_request(std::move(sending.request.options), std::move(hooks),
                                       sending.client.config().max_body_bytes, std::move(sending.files));
    if (!encoded) return sending.done(std::unexpected(api_failure(encoded.error())));
    const std::uint64_t body_bytes = encoded->body ? encoded->body->size() : 0;
    if (json_body && !room.try_grow(body_bytes)) {
        return sending.done(std::unexpected(ChainedError(base::client_budget().exceeded_message(body_bytes))));
    }
    if (!json_body && room.bytes() > body_bytes) room.shrink(room.bytes() - body_bytes);

    sending.client.send_async(
        std::move(*encoded), [room = std::move(room), type, refused, done = std::move(sending.done)](
                                 std::expected<services::HttpResponse, services::HttpClientError> result) mutable {
            // The request's body is gone with its transfer.
            room.release();
            // Reading the answer (a JSON parse, a text decoding) is no work
            // for the transfer thread.
            start_task([result = std::move(result), type, refused, done = std::move(done)]() mutable {
                answer_guarded(done, [&]() -> std::expected<base::Json, ChainedError> {
                    if (!result) {
                        if (*refused) return std::unexpected(core_failure(CoreError::UrlNotAllowed{**refused}));
                        return std::unexpected(
                            api_failure(ApiError(ApiError::Network{base::BoxedError::from(result.error())})));
                    }
                    auto data = http_response_read(Response{std::move(*result), type});
                    if (!data) return std::unexpected(api_failure(data.error()));
                    return response_data_to_reply(std::move(*data));
                });
            });
        });
}

void http_request_start(HttpRequest request, const AccessScopes& scopes, HttpCmdDone done) {
    const base::Url& url = request.options.url;
    if (!http_scope_is_allowed(scopes.http, url)) return done(std::unexpected(core_failure(CoreError::UrlNotAllowed{url})));

    auto client = HttpClientTable::instance().find(request.client);
    if (!client) return done(std::unexpected(core_failure(CoreError::HttpClientNotInitialized{})));
    const auto max_body_bytes = client->config().max_body_bytes;

    // Every file is judged before any is opened, then opened as the fs
    // module opens: what the scope judged, a regular file only, never
    // waited on; they are read by the fs module's reader too.
    const auto paths = form_file_paths(request.options);
    std::vector<std::string> judged;
    for (const auto& path : paths) {
        auto form = new_traversal_free_path(path) ? fs_scope_judge(scopes.fs, path) : std::nullopt;
        if (!form) return done(std::unexpected(core_failure(CoreError::PathNotAllowed{path})));
        judged.push_back(std::move(*form));
    }
    std::vector<FormFile> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto fd = open_regular_judged(judged[i], O_RDONLY);
        if (!fd) return done(std::unexpected(api_failure(ApiError(ApiError::Io{fd.error()}))));
        auto file = form_file_from(std::move(*fd), paths[i]);
        if (!file) return done(std::unexpected(api_failure(file.error())));
        files.push_back(std::move(*file));
    }
    // The fields share the body bound: a form that cannot fit is refused
    // by its files' sizes, before a byte of any is read.
    if (request.options.body) {
        if (const auto* form = std::get_if<FormBody>(&request.options.body->value)) {
            if (auto fits = check_form_fits(*form, files, max_body_bytes); !fits) {
                return done(std::unexpected(api_failure(fits.error())));
            }
        }
    }

    const std::uint64_t planned = planned_body_bytes(request.options, files, max_body_bytes);
    Sending sending{std::move(request), std::move(files), std::move(*client),
                    std::make_shared<const HttpAccessScope>(scopes.http), std::move(done)};
    // Granted at once on this thread when the budget has room; else later,
    // on the thread that makes room, which only hands the work on.
    const auto caller = std::this_thread::get_id();
    base::client_budget().reserve_later(planned, [sending = std::move(sending), caller](base::Reservation room) mutable {
        if (std::this_thread::get_id() == caller) return send_request(std::move(sending), std::move(room));
        start_task([sending = std::move(sending), room = std::move(room)]() mutable {
            send_request(std::move(sending), std::move(room));
        });
    });
}

// Applies the deployment's bound on transfers of every client.
void apply_module_limits(const ModuleLimits& limits) {
    static std::atomic<std::size_t> applied{services::kDefaultMaxTransfers};
    if (applied.exchange(limits.max_transfers) != limits.max_transfers) services::http_set_max_transfers(limits.max_transfers);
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
    // Released outside the lock: with the last copy (requests still on the
    // wire hold one), the transfer thread closes the client's connections.
}

std::optional<services::HttpClient> HttpClientTable::find(std::uint32_t id) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->clients.find(id);
    if (found == impl_->clients.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint32_t> HttpClientTable::insert_bounded(services::HttpClient client, std::size_t most) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->clients.size() >= most) return std::nullopt;
    const std::uint32_t id = random_id();
    impl_->clients.insert_or_assign(id, std::move(client));
    return id;
}

std::size_t HttpClientTable::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clients.size();
}

std::string too_many_clients_message(std::size_t most) {
    return fmt::format("at most {} HTTP clients may be held at once: drop one before creating another", most);
}

std::expected<services::HttpClient, ApiError> http_client_build(const ClientBuilder& options,
                                                                const ClientLimits& limits) {
    auto client = services::http_client_build(client_config(options, limits));
    if (!client) return std::unexpected(ApiError(ApiError::Network{base::BoxedError::from(client.error())}));
    return std::move(*client);
}

void http_cmd_start(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits, HttpCmdDone done) {
    apply_module_limits(limits);
    std::visit(
        [&](auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, CreateClient>) {
                auto& table = HttpClientTable::instance();
                // Judged before the client is made, and again as it is stored.
                if (table.size() >= limits.max_clients) {
                    return done(std::unexpected(ChainedError(too_many_clients_message(limits.max_clients))));
                }
                auto client = http_client_build(command.options.value_or(ClientBuilder{}));
                if (!client) return done(std::unexpected(api_failure(client.error())));
                auto id = table.insert_bounded(std::move(*client), limits.max_clients);
                if (!id) return done(std::unexpected(ChainedError(too_many_clients_message(limits.max_clients))));
                done(base::Json(*id));
            } else if constexpr (std::is_same_v<C, DropClient>) {
                HttpClientTable::instance().remove(command.client);
                done(base::Json());
            } else {
                http_request_start(std::move(command), scopes, std::move(done));
            }
        },
        cmd);
}

std::expected<base::Json, ChainedError> http_cmd_run(Cmd cmd, const AccessScopes& scopes, const ModuleLimits& limits) {
    std::promise<std::expected<base::Json, ChainedError>> answered;
    auto answer = answered.get_future();
    http_cmd_start(std::move(cmd), scopes, limits,
                   [&answered](std::expected<base::Json, ChainedError> result) { answered.set_value(std::move(result)); });
    return answer.get();
}

}  // namespace zavik::core::endpoints::http

// The updater's requests go through the system's HTTP client.
#include "updater/update_http.hpp"

#include "core/services/http_client.hpp"

namespace zavik::updater {

namespace {

core::ApiError network_error(const core::services::HttpClientError& error) {
    return core::ApiError(core::ApiError::Network{base::BoxedError::from(error)});
}

}  // namespace

UpdateSend system_update_sender() {
    return [](UpdateHttpRequest request) -> std::expected<UpdateHttpResponse, core::ApiError> {
        core::services::HttpClientConfig config;
        config.max_redirections = request.max_redirections;
        auto client = core::services::http_client_build(config);
        if (!client) return std::unexpected(network_error(client.error()));

        core::services::HttpClientRequest out{.method = "GET", .url = std::move(request.url)};
        out.headers.assign(request.headers.begin(), request.headers.end());
        out.timeout = request.timeout;
        if (request.low_speed) {
            out.low_speed = core::services::HttpClientRequest::LowSpeed{request.low_speed->first, request.low_speed->second};
        }
        bool stopped = false;
        std::optional<UpdateHttpHead> head;
        out.on_head = [&](const core::services::HttpResponseHead& received) {
            head = UpdateHttpHead{received.status, {received.headers.begin(), received.headers.end()}};
            if (request.on_head && !request.on_head(*head)) {
                stopped = true;
                return false;
            }
            return true;
        };
        if (request.on_chunk) {
            out.on_chunk = [&](std::span<const std::uint8_t> chunk) {
                if (!request.on_chunk(chunk)) {
                    stopped = true;
                    return false;
                }
                return true;
            };
        }
        auto response = client->send(std::move(out));
        if (stopped && head) return UpdateHttpResponse{std::move(*head), {}, true};
        if (!response) return std::unexpected(network_error(response.error()));
        return UpdateHttpResponse{
            UpdateHttpHead{response->head.status, {response->head.headers.begin(), response->head.headers.end()}},
            std::move(response->body), false};
    };
}


}  // namespace zavik::updater

// The updater's requests go through the system's HTTP client.
#include "updater/update_http.hpp"

#include "core/services/http_client.hpp"

namespace zavik::updater {

namespace {

core::ApiError network_error(const core::services::HttpClientError& error) {
    return core::ApiError(core::ApiError::Network{base::BoxedError::from(error)});
}

std::unexpected<UpdateHttpFailure> failure(UpdateHttpStage stage, const core::services::HttpClientError& error) {
    return std::unexpected(UpdateHttpFailure{stage, network_error(error)});
}

}  // namespace

UpdateSend system_update_sender() {
    return [](UpdateHttpRequest request) -> std::expected<UpdateHttpResponse, UpdateHttpFailure> {
        core::services::HttpClientConfig config;
        config.max_redirections = request.max_redirections;
        auto client = core::services::http_client_build(config);
        if (!client) return failure(UpdateHttpStage::client, client.error());

        core::services::HttpClientRequest out{.method = "GET", .url = std::move(request.url)};
        out.headers.assign(request.headers.begin(), request.headers.end());
        out.timeout = request.timeout;
        if (request.low_speed) {
            out.low_speed = core::services::HttpClientRequest::LowSpeed{request.low_speed->first, request.low_speed->second};
        }
        out.max_body_bytes = request.max_body_bytes;
        bool stopped = false;
        std::optional<UpdateHttpHead> head;
        out.on_head = [&](const core::services::HttpResponseHead& got) {
            head = UpdateHttpHead{got.status, {got.headers.begin(), got.headers.end()}};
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
        // A failure after the final head is the body's; before it, the send's.
        if (!response) return failure(head ? UpdateHttpStage::body : UpdateHttpStage::send, response.error());
        return UpdateHttpResponse{
            UpdateHttpHead{response->head.status, {response->head.headers.begin(), response->head.headers.end()}},
            std::move(response->body), false};
    };
}

}  // namespace zavik::updater

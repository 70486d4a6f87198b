// The updater's requests go through the system's HTTP client.
#include "updater/update_http.hpp"

#include "core/events/page_share.hpp"
#include "core/services/http_client.hpp"

namespace zavik::updater {

namespace {

core::ApiError network_error(const core::services::HttpClientError& error) {
    return core::ApiError(core::ApiError::Network{base::BoxedError::from(error)});
}

std::unexpected<UpdateHttpFailure> failure(UpdateHttpStage stage, const core::services::HttpClientError& error) {
    return std::unexpected(UpdateHttpFailure{stage, network_error(error)});
}

// Statuses whose answers carry no body whatever their head announces.
bool has_no_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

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
        // The updater's bodies are the client's own: they take the room the
        // client keeps, not a page's.
        out.share = core::client_share();
        out.ignore_content_length = request.ignore_content_length;
        bool stopped = false;
        std::optional<UpdateHttpHead> head;
        std::optional<base::Url> final_url;
        std::uint64_t received = 0;
        out.on_head = [&](const core::services::HttpResponseHead& got) {
            head = UpdateHttpHead{got.status, {got.headers.begin(), got.headers.end()}};
            final_url = got.url;
            if (request.on_head && !request.on_head(*head)) {
                stopped = true;
                return false;
            }
            return true;
        };
        if (request.on_chunk) {
            out.on_chunk = [&](std::span<const std::uint8_t> chunk) {
                received += chunk.size();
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
        if (!request.on_chunk) received = response->body.size();

        UpdateHttpResponse answer{
            UpdateHttpHead{response->head.status, {response->head.headers.begin(), response->head.headers.end()}},
            std::move(response->body), false};
        // The client reads to the connection's end when it cannot hold an
        // announced length itself (one beyond 63 bits): a body that ends
        // short of what its head announced is cut, not whole.
        if (!has_no_body(answer.head.status)) {
            if (auto announced = find_header(answer.head.headers, "Content-Length")) {
                if (auto length = parse_content_length(*announced); length && received < *length) {
                    core::services::HttpClientError cut;
                    cut.kind = core::services::HttpErrorKind::Body;
                    cut.url = (final_url ? *final_url : response->head.url).str();
                    cut.reason = "unexpected end of body";
                    return failure(UpdateHttpStage::body, cut);
                }
            }
        }
        return answer;
    };
}

}  // namespace zavik::updater

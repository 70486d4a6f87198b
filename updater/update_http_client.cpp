// The updater's requests go through the system's HTTP client.
#include "updater/update_http.hpp"

#if __has_include("core/services/http_client.hpp")
#include "core/services/http_client.hpp"
#define ZAVIK_UPDATER_HAS_HTTP_CLIENT 1
#else
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#endif

namespace zavik::updater {

#ifdef ZAVIK_UPDATER_HAS_HTTP_CLIENT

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

#else

// Until the system's HTTP client is part of the build, a direct libcurl
// transfer with the same rules: http and https only, TLS verified.
namespace {

struct Transfer {
    UpdateHttpRequest* request = nullptr;
    UpdateHttpHead head;
    bool head_done = false;
    bool stopped = false;
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->head.headers.clear();
        auto space = line.find(' ');
        if (space != std::string_view::npos) t->head.status = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(space + 1, 3)).c_str()));
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return v;
        };
        t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->head_done) {
        t->head_done = true;
        if (t->request->on_head && !t->request->on_head(t->head)) {
            t->stopped = true;
            return 0;
        }
    }
    if (t->request->on_chunk) {
        if (!t->request->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n})) {
            t->stopped = true;
            return 0;
        }
    } else {
        t->body.append(data, n);
    }
    return n;
}

}  // namespace

UpdateSend system_update_sender() {
    return [](UpdateHttpRequest request) -> std::expected<UpdateHttpResponse, core::ApiError> {
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        (void)initialised;
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return std::unexpected(core::ApiError(core::ApiError::Network{base::BoxedError("builder error")}));
        Transfer t;
        t.request = &request;
        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, request.url.str().c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirections));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        if (request.timeout) {
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*request.timeout).count()));
        }
        if (request.low_speed) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->first);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->second.count()));
        }
        CURLcode rc = curl_easy_perform(c);
        if (!t.head_done && rc == CURLE_OK) {
            // A body-less answer: the head is all there is.
            t.head_done = true;
            if (request.on_head && !request.on_head(t.head)) t.stopped = true;
        }
        if (t.stopped) return UpdateHttpResponse{std::move(t.head), {}, true};
        if (rc != CURLE_OK) {
            return std::unexpected(core::ApiError(core::ApiError::Network{
                base::BoxedError("error sending request", "Request", base::BoxedError(curl_easy_strerror(rc)))}));
        }
        return UpdateHttpResponse{std::move(t.head), std::move(t.body), false};
    };
}

#endif

}  // namespace zavik::updater

#pragma once
// One request across its redirect hops, and the client it belongs to
// (internal to the HTTP client).
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/services/http_body_room.hpp"
#include "core/services/http_client.hpp"
#include "core/services/http_transfer.hpp"

namespace zavik::core::services {

struct HttpClient::Inner {
    HttpClientConfig config;
    std::filesystem::path ca_file;
    std::uint32_t pool = 0;
    ~Inner();
};

}  // namespace zavik::core::services

namespace zavik::core::services::http_detail {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A header list built at its tail: curl_slist_append walks the whole list
// for every line. Each node is a one-line list of libcurl's own making, so
// curl_slist_free_all frees the whole as it frees any list.
class SlistBuilder {
public:
    void append(const std::string& line) {
        curl_slist* node = curl_slist_append(nullptr, line.c_str());
        if (!node) return;  // out of memory: the line is left out, as before
        if (tail_) {
            tail_->next = node;
        } else {
            head_.reset(node);
        }
        tail_ = node;
    }
    curl_slist* list() const { return head_.get(); }

private:
    Slist head_;
    curl_slist* tail_ = nullptr;
};

// One request across its redirect hops, owned by the transfer thread from
// its submission to its end.
struct Job {
    std::uint64_t id = 0;
    std::shared_ptr<HttpClient::Inner> client;
    HttpClientRequest request;
    HttpDone done;
    std::uint64_t max_redirections = 0;
    std::uint64_t redirects = 0;
    std::optional<Clock::time_point> deadline;

    EasyHandle handle;
    Transfer t;
    BodyRoom room;
    std::array<char, CURL_ERROR_SIZE> detail{};
    SlistBuilder headers;
    // Counted on the slots of dropped clients.
    bool on_dropped_slot = false;
    // Its client was dropped while it was on the wire: it keeps its live
    // slot until one of the dropped clients' slots is free.
    bool awaiting_dropped_slot = false;
    std::string url_text;
};

}  // namespace zavik::core::services::http_detail

#pragma once
// One request across its redirect hops, and the client it belongs to
// (internal to the HTTP client).
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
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
    // The client's notes to the transfer thread that it was dropped and
    // closed, made with the client: handing them over allocates nothing,
    // so that a drop is never lost and the last copy's destructor cannot
    // fail. Taken under the engine's lock.
    std::list<std::uint32_t> drop_note;
    std::list<std::uint32_t> close_note;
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

struct Job;
// Requests move between the engine's queues (handed over, waiting for
// their client's room, on the wire) in nodes made by the thread that sends
// them: each move is a splice, which allocates nothing, so that no request
// is ever lost between two queues for want of memory.
using JobList = std::list<std::unique_ptr<Job>>;

// One request across its redirect hops, owned by the transfer thread from
// its submission to its end.
struct Job {
    std::uint64_t id = 0;
    std::uint32_t pool = 0;
    // Its node, wherever it is queued.
    JobList::iterator where;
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
    std::string url_text;
};

}  // namespace zavik::core::services::http_detail

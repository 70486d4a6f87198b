#pragma once
// The one thread that carries every client's transfers: libcurl's multi
// interface of each client, driven by one epoll set. Everything libcurl is
// asked happens there; other threads hand over work through the queues
// under the engine's lock and wake the thread (internal to the HTTP
// client).
#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/services/http_client.hpp"
#include "core/services/http_client_table.hpp"
#include "core/services/http_job.hpp"

namespace zavik::core::services::http_detail {

// The budget's answer to a paused transfer's ask for room: made before the
// ask, so that recording the answer in the budget's callback only fills it
// in and splices it onto the engine's queue.
struct RoomAnswer {
    std::uint64_t job = 0;
    std::optional<base::Reservation> granted;
    std::optional<std::string> refused;
};
using RoomAnswers = std::list<RoomAnswer>;

// An error built for a request's end; when even that cannot be made, the
// fixed "out of memory" of `kind`, which needs no allocation.
HttpClientError error_or_out_of_memory(HttpErrorKind kind, const base::Url& url, std::string_view reason) noexcept;
HttpClientError out_of_memory_error(HttpErrorKind kind) noexcept;

class Engine {
public:
    // Never destroyed: transfers may end while the process exits.
    static Engine& instance();

    std::expected<std::uint32_t, HttpClientError> open_pool(const HttpClientConfig& config);
    // The client's notes (see HttpClient::Inner): nothing is allocated.
    void drop_pool(std::list<std::uint32_t>& note) noexcept;
    void close_pool(std::list<std::uint32_t>& note) noexcept;
    // Hands over a request in its own node; nothing is allocated.
    void submit(JobList node) noexcept;
    // The budget's answer to a paused transfer's ask for room, in the node
    // made for it before the ask.
    void answer_room(RoomAnswers& node) noexcept;
    void set_max_running(std::size_t most);
    void set_max_kept(std::size_t most);
    HttpTransferCounts counts() const;

private:
    Engine();

    static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

    void wake() noexcept;
    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*);
    static int on_timer(CURLM*, long timeout_ms, void* user);
    void run();
    // One turn of the loop: hand-overs, starts, one wait and what it woke.
    void turn();
    void take_handed_over();
    // The pool's multi handle, made when its first request starts.
    bool open_connections(Pool& pool);
    // Starts waiting requests while their client and the whole have room,
    // each client in turn so that one client's queue holds no other back.
    void start_waiting();
    int next_timeout_ms() const;
    // A waiting request whose whole time has passed ends without starting,
    // and a body paused for room past its deadline is refused.
    void expire_waiting(Clock::time_point now);
    // Sets up the job's next hop and hands it to the client's multi; an
    // error when it cannot start.
    std::optional<HttpClientError> start_hop(Pool& pool, Job& job);
    // start_hop, and the job's end when it cannot start.
    void start_or_end(Pool& pool, Job& job) noexcept;
    // Goes on with a transfer paused for room. libcurl hands the paused bytes
    // on at once; a write that fails there is returned here and never
    // reported by the multi handle, so the transfer ends here.
    void unpause(Pool& pool, Job& job) noexcept;
    // Takes the transfers that libcurl has finished.
    void finish_done(Pool& pool) noexcept;
    void hop_done(Pool& pool, Job& job, CURLcode code) noexcept;
    void hop_done_or_throw(Pool& pool, Job& job, CURLcode code);
    // Ends every request of a dropped client, queued or on the wire.
    void end_dropped(Pool& pool) noexcept;
    Job* find_running(std::uint64_t id);
    void end_running(Pool& pool, Job& job, std::expected<HttpResponse, HttpClientError> result) noexcept;
    // Answers the request. The job goes first: its client may be the last
    // copy, whose pool then closes through the queue.
    static void end(std::unique_ptr<Job> job, std::expected<HttpResponse, HttpClientError> result) noexcept;

    int epoll_ = -1;
    int wake_ = -1;

    // What other threads hand over, each in a node of its own.
    mutable std::mutex mutex_;
    std::vector<PoolNode> opened_;
    std::list<std::uint32_t> closing_;
    std::list<std::uint32_t> dropping_;
    JobList submitted_;
    RoomAnswers answered_;
    std::uint32_t last_pool_ = 0;
    std::uint64_t last_job_ = 0;

    ClientTable table_;
    // The transfer thread's own: the requests on the wire.
    JobList running_;
};

}  // namespace zavik::core::services::http_detail

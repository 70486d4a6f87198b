#pragma once
// The one thread that carries every client's transfers: libcurl's multi
// interface of each client, driven by one epoll set. Everything libcurl is
// asked happens there; other threads hand over work through the queues
// under the engine's lock and wake the thread (internal to the HTTP
// client).
#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/services/http_client.hpp"
#include "core/services/http_client_table.hpp"
#include "core/services/http_job.hpp"

namespace zavik::core::services::http_detail {

class Engine {
public:
    // Never destroyed: transfers may end while the process exits.
    static Engine& instance();

    std::expected<std::uint32_t, HttpClientError> open_pool(const HttpClientConfig& config);
    void drop_pool(std::uint32_t id);
    void close_pool(std::uint32_t id);
    void submit(std::uint32_t pool, std::unique_ptr<Job> job);
    // The budget's answer to a paused transfer's ask for room.
    void resume(std::uint64_t job, base::Reservation room);
    void refuse(std::uint64_t job, std::string text);
    void set_max_running(std::size_t most);
    void set_max_kept(std::size_t most);
    HttpTransferCounts counts() const;

private:
    Engine();

    static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

    void wake();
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
    // Goes on with a transfer paused for room. libcurl hands the paused bytes
    // on at once; a write that fails there is returned here and never
    // reported by the multi handle, so the transfer ends here.
    void unpause(Pool& pool, Job& job);
    // Takes the transfers that libcurl has finished.
    void finish_done(Pool& pool);
    void hop_done(Pool& pool, Job& job, CURLcode code);
    // Moves requests of dropped clients that are on live slots to the
    // dropped clients' slots, as far as those are free.
    void move_to_dropped_slots();
    void end_running(Pool& pool, std::uint64_t id, std::expected<HttpResponse, HttpClientError> result);
    // Answers the request. The job goes first: its client may be the last
    // copy, whose pool then closes through the queue.
    static void end(std::unique_ptr<Job> job, std::expected<HttpResponse, HttpClientError> result);

    int epoll_ = -1;
    int wake_ = -1;

    mutable std::mutex mutex_;
    std::vector<PoolNode> opened_;
    std::vector<std::uint32_t> closing_;
    std::vector<std::uint32_t> dropping_;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<Job>>> submitted_;
    std::vector<std::pair<std::uint64_t, base::Reservation>> resumed_;
    std::vector<std::pair<std::uint64_t, std::string>> refused_;
    std::uint32_t last_pool_ = 0;
    std::uint64_t last_job_ = 0;

    ClientTable table_;
    // Requests of dropped clients that still hold a live slot.
    std::size_t awaiting_dropped_ = 0;
    // The transfer thread's own.
    std::unordered_map<std::uint64_t, std::pair<Pool*, std::unique_ptr<Job>>> jobs_;
};

}  // namespace zavik::core::services::http_detail

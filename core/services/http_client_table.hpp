#pragma once
// The clients as the transfer thread keeps them: each one's connections
// (its multi handle and the idle connections it keeps) and its waiting
// requests, the bound on idle connections of every client together, and
// the slots on the wire (internal to the HTTP client).
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/limits.hpp"
#include "core/services/http_client.hpp"
#include "core/services/http_job.hpp"

namespace zavik::core::services::http_detail {

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

class Engine;

// One client's connections and requests, on the transfer thread. Its multi
// handle (with its wake-up descriptors and its kept connections) is made
// when a request starts and goes when the client's connections are closed:
// a client that sends nothing holds no descriptor.
struct Pool {
    Engine* engine = nullptr;
    std::uint32_t id = 0;
    MultiHandle multi;
    std::size_t max_in_flight = 1;
    std::size_t max_kept = 1;
    std::size_t running = 0;
    // The most on the wire at once since the multi was made: no more
    // connections than that can be kept.
    std::size_t peak = 0;
    // When a request of it last ended, for closing the least recently used.
    std::uint64_t last_used = 0;
    // Dropped by its holder: its requests have ended and its connections
    // are closed; a request sent with it afterwards ends at once.
    bool dropped = false;
    JobList waiting;
    // Its capacity (max_kept) is made with the pool, so that keeping a
    // handle never allocates on the transfer thread.
    std::vector<EasyHandle> idle;
    std::optional<Clock::time_point> timer;

    std::size_t kept_bound() const { return multi ? std::min(max_kept, peak) : 0; }
};

using Pools = std::map<std::uint32_t, std::unique_ptr<Pool>>;
// A pool in the node that holds it in the table: made by the thread that
// opens the client, so that taking it in allocates nothing on the
// transfer thread.
using PoolNode = Pools::node_type;

// The pools by id (the transfer thread's own) and the counts that other
// threads read and set (under the table's lock).
class ClientTable {
public:
    // ---- any thread ----
    void set_max_running(std::size_t most);
    void set_max_kept(std::size_t most);
    // A request handed over: it waits for its client's or the whole's room.
    void add_queued();
    HttpTransferCounts counts() const;

    // ---- the transfer thread ----
    void insert(PoolNode pool);
    Pool* find(std::uint32_t id);
    // Every request of a client holds the client, so a closing pool has
    // none left: its connections close here.
    void erase(std::uint32_t id);
    Pools& pools() { return pools_; }
    const Pools& pools() const { return pools_; }

    // A waiting request leaves its queue without starting.
    void remove_queued();
    // A slot on the wire for the next waiting request, which then leaves
    // the queue; false when none is free.
    bool take_slot();
    // Gives back the slot of a request that ended.
    void give_slot();

    // A request of the pool ended now.
    void touch(Pool& pool) { pool.last_used = ++last_use_; }
    // Closes a pool's connections (its multi handle), with none on the wire.
    void close_connections(Pool& pool);
    // Idle connections of every client together stay within the bound:
    // the least recently used clients without a request on the wire close
    // theirs first. Each client is counted at the most it can keep.
    void keep_within_bound();

private:
    mutable std::mutex mutex_;
    std::size_t max_kept_ = config::limits::kHttpKeptConnections;
    std::size_t max_running_ = kDefaultMaxTransfers;
    std::size_t running_ = 0;
    std::size_t queued_ = 0;
    std::size_t kept_ = 0;

    Pools pools_;
    std::uint64_t last_use_ = 0;
};

}  // namespace zavik::core::services::http_detail

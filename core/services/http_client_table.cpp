/*
 * Keeps the pools by id for the transfer thread and, behind a mutex, the counts and bounds that
 * other threads share. A request counted by add_queued moves to running in take_slot and leaves
 * through give_slot, or leaves unstarted through remove_queued. The pool map is reached without
 * the lock, so it must stay on the transfer thread.
 */
#include "core/services/http_client_table.hpp"

#include <algorithm>

namespace zavik::core::services::http_detail {

void ClientTable::set_max_running(std::size_t most) {
    std::lock_guard lock(mutex_);
    max_running_ = std::max<std::size_t>(most, 1);
}

void ClientTable::set_max_kept(std::size_t most) {
    std::lock_guard lock(mutex_);
    max_kept_ = most;
}

void ClientTable::add_queued() {
    std::lock_guard lock(mutex_);
    ++queued_;
}

HttpTransferCounts ClientTable::counts() const {
    std::lock_guard lock(mutex_);
    return HttpTransferCounts{running_, queued_, kept_};
}

void ClientTable::insert(PoolNode pool) { pools_.insert(std::move(pool)); }

Pool* ClientTable::find(std::uint32_t id) {
    auto found = pools_.find(id);
    return found == pools_.end() ? nullptr : found->second.get();
}

void ClientTable::erase(std::uint32_t id) { pools_.erase(id); }

void ClientTable::remove_queued() {
    std::lock_guard lock(mutex_);
    --queued_;
}

bool ClientTable::take_slot() {
    std::lock_guard lock(mutex_);
    // A lowered bound stops nothing on the wire: with 8 running and a new bound of 5, slots are
    // refused until running is down to 4.
    if (running_ >= max_running_) return false;
    ++running_;
    --queued_;
    return true;
}

void ClientTable::give_slot() {
    std::lock_guard lock(mutex_);
    --running_;
}

void ClientTable::close_connections(Pool& pool) {
    pool.multi.reset();
    pool.timer.reset();
    pool.peak = 0;
    pool.idle.clear();
}

void ClientTable::keep_within_bound() {
    std::size_t most = 0;
    {
        std::lock_guard lock(mutex_);
        most = max_kept_;
    }
    std::size_t kept = 0;
    for (const auto& [id, pool] : pools_) kept += pool->kept_bound();
    while (kept > most) {
        Pool* oldest = nullptr;
        for (auto& [id, pool] : pools_) {
            if (!pool->multi || pool->running > 0) continue;
            if (!oldest || pool->last_used < oldest->last_used) oldest = pool.get();
        }
        // The pools left count 0 or have requests on the wire, so the sum may stay above the bound
        // until a later call.
        if (!oldest) break;
        kept -= oldest->kept_bound();
        close_connections(*oldest);
    }
    std::lock_guard lock(mutex_);
    kept_ = kept;
}

}  // namespace zavik::core::services::http_detail

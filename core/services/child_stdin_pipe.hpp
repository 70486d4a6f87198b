#pragma once
// The writing end of a child's standard input, written by a thread of its
// own so that a child that never reads holds no caller.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/errors/api_error.hpp"

namespace zavik::core::services {

// The most that may wait for a child's standard input behind the write in
// progress, counted as what each waiting write costs: its bytes and
// kStdinWriteCost besides (its queue entry, its answer's callback and the
// call it answers). A write past it is refused at once, however small; a
// write of any size goes when nothing is written or waiting.
inline constexpr std::size_t kMaxPendingStdinBytes = std::size_t{64} << 20;
inline constexpr std::size_t kStdinWriteCost = 256;

using StdinWriteDone = std::move_only_function<void(std::expected<void, ApiError>)>;

// Writes wait in a queue and are written by a thread of the pipe's own, so a
// child that never reads holds no caller and no task worker; closing the
// pipe ends them with "Broken pipe". The end is closed when the last user
// lets go.
class StdinPipe : public std::enable_shared_from_this<StdinPipe> {
public:
    explicit StdinPipe(int fd);
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;
    ~StdinPipe();
    // Queues the bytes; `done` is called once they are all written or the
    // write has failed, on the writer thread (or here, for a refusal).
    void write_async(std::vector<std::uint8_t> bytes, StdinWriteDone done);
    // The same, waiting for the answer.
    std::expected<void, ApiError> write_all(std::span<const std::uint8_t> bytes);
    // Ends the write in progress and every queued one with "Broken pipe";
    // later writes fail at once.
    void close_writes();

private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        StdinWriteDone done;
        std::size_t cost = 0;
        base::Reservation held;  // the cost, in the client's memory budget
    };
    void run_writer();
    std::expected<void, ApiError> write_one(std::span<const std::uint8_t> bytes);

    std::mutex mutex_;
    std::deque<Pending> queue_;
    std::size_t queued_cost_ = 0;  // of the writes waiting behind the one in progress
    bool writer_running_ = false;
    bool closed_ = false;
    int fd_;
    int wake_fd_;  // an eventfd that close_writes signals
};

}  // namespace zavik::core::services

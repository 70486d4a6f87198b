/*
 * Queues writes for a child's standard input and makes them in order on a detached thread, which
 * starts when a write finds no writer and ends when the queue is empty. write_async admits or
 * refuses a write; run_writer takes one at a time and gives it to write_one, which polls the pipe
 * together with an eventfd. close_writes sets closed_ and signals that eventfd, so a waiting poll
 * wakes and the queued writes are answered with a broken pipe. mutex_ guards the queue, its cost
 * and both flags, and is released before bytes are written or a callback runs.
 */
#include "core/services/child_stdin_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/held_buffer.hpp"
#include "base/io_error.hpp"

namespace zavik::core::services {
namespace {

ApiError broken_pipe() { return ApiError(ApiError::Io{base::IoError::from_errno(EPIPE)}); }

}  // namespace

// Non-blocking mode makes a full pipe answer EAGAIN, so the writer waits in poll, where the
// eventfd can wake it, and not inside write.
StdinPipe::StdinPipe(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Our own end only: the child's reading end is another open file.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// A running writer holds a shared_ptr to the pipe, so the descriptors are not closed under its
// write.
StdinPipe::~StdinPipe() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StdinPipe::write_async(std::vector<std::uint8_t> bytes, StdinWriteDone done) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        // Unlocked first, because the callback may call the pipe again and the mutex is not
        // recursive.
        lock.unlock();
        done(std::unexpected(broken_pipe()));
        return;
    }
    const std::size_t cost = bytes.size() + kStdinWriteCost;
    auto refuse = [&](std::string text) {
        lock.unlock();
        done(std::unexpected(ApiError(ApiError::Io{base::IoError(base::IoErrorKind::WouldBlock, std::move(text))})));
    };
    // Alone, a write of any size goes; behind another, every waiting write
    // counts, the small ones too.
    if ((writer_running_ || !queue_.empty()) && (cost > kMaxPendingStdinBytes || queued_cost_ > kMaxPendingStdinBytes - cost)) {
        refuse(fmt::format("more than {} bytes wait for the child's standard input", kMaxPendingStdinBytes));
        return;
    }
    auto held = base::admit_new(cost, base::Account{});
    if (!held) {
        refuse(std::move(held.error()));
        return;
    }
    queued_cost_ += cost;
    queue_.push_back(Pending{std::move(bytes), std::move(done), cost, std::move(*held)});
    // The writer checks the queue and clears this flag under the same lock, so a write queued
    // while it is set will be picked up.
    if (writer_running_) return;
    writer_running_ = true;
    lock.unlock();
    try {
        std::thread([self = shared_from_this()] { self->run_writer(); }).detach();
    } catch (...) {
        // No thread to write with (std::system_error, or std::bad_alloc for
        // its state): every waiting write fails, none hangs.
        std::deque<Pending> failed;
        {
            std::lock_guard relock(mutex_);
            // This may include writes that other callers queued since the lock was released, as
            // they saw a writer marked as running.
            failed.swap(queue_);
            queued_cost_ = 0;
            writer_running_ = false;
        }
        for (auto& pending : failed) {
            try {
                pending.done(std::unexpected(ApiError(ApiError::Io{base::IoError(
                    base::IoErrorKind::Other, "failed to spawn thread")})));
            } catch (...) {
                // Its answer's handle answers for the call as it goes.
            }
        }
    }
}

void StdinPipe::run_writer() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        Pending pending = std::move(queue_.front());
        queue_.pop_front();
        // The write in progress no longer counts against the bound for waiting ones.
        queued_cost_ -= pending.cost;
        // A close after this read reaches write_one through the eventfd.
        const bool closed = closed_;
        lock.unlock();
        // The thread's top: a write's failure texts and its answer may want
        // memory that is not there; the write is answered all the same.
        std::optional<std::expected<void, ApiError>> written;
        try {
            written = closed ? std::expected<void, ApiError>(std::unexpected(broken_pipe())) : write_one(pending.bytes);
        } catch (...) {
        }
        // The bytes and their reservation go before the answer, so a callback that queues another
        // write finds the room free again.
        pending.bytes = {};
        pending.held.release();
        try {
            if (written) {
                pending.done(std::move(*written));
            } else {
                pending.done(std::unexpected(ApiError(ApiError::Io{base::IoError(base::IoErrorKind::OutOfMemory, "out of memory")})));
            }
        } catch (...) {
            // Its answer's handle answers for the call as it goes.
        }
        // Whatever the callback captured is destroyed while the mutex is free.
        pending.done = nullptr;
        lock.lock();
    }
    writer_running_ = false;
}

std::expected<void, ApiError> StdinPipe::write_one(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                std::array<pollfd, 2> fds{pollfd{fd_, POLLOUT, 0}, pollfd{wake_fd_, POLLIN, 0}};
                if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                    return std::unexpected(ApiError(ApiError::Io{base::IoError::last_os_error()}));
                }
                // The eventfd is never read, so once signalled it ends later polls too. It is
                // looked at before the pipe's own result, so closing wins over room to write.
                if (fds[1].revents != 0) return std::unexpected(broken_pipe());
                continue;
            }
            return std::unexpected(ApiError(ApiError::Io{base::IoError::last_os_error()}));
        }
        if (written == 0) {
            return std::unexpected(
                ApiError(ApiError::Io{base::IoError(base::IoErrorKind::WriteZero, "failed to write whole buffer")}));
        }
        // A pipe may take part of the data: if 65536 of 100000 bytes went, the next round writes
        // the remaining 34464.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Not to be called from a write's callback on the writer thread, which would then wait for a write
// that it has to make itself.
std::expected<void, ApiError> StdinPipe::write_all(std::span<const std::uint8_t> bytes) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<void, ApiError>> answer;
    write_async(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), [&](std::expected<void, ApiError> result) {
        std::lock_guard lock(mutex);
        answer = std::move(result);
        // Notified under the lock, so the waiter cannot return and destroy these locals while the
        // callback still uses them.
        cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
}

void StdinPipe::close_writes() {
    std::lock_guard lock(mutex_);
    // The descriptor stays open, since the writer may be using it; the destructor closes it.
    closed_ = true;
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace zavik::core::services

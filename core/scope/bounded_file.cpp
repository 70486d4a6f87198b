#include "core/scope/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "core/scope/scoped_open.hpp"

namespace zavik::core {

namespace {

using base::IoError;

IoError out_of_memory(const FileReadBound& bound, std::uint64_t bytes) {
    return IoError(base::IoErrorKind::OutOfMemory,
                   bound.shown.empty()
                       ? fmt::format("the file is too large to hold in memory: {} bytes", bytes)
                       : fmt::format("the file {} is too large to hold in memory: {} bytes", bound.shown, bytes));
}

IoError no_room(const base::MemoryBudget& budget, std::uint64_t bytes) {
    return IoError(base::IoErrorKind::OutOfMemory, budget.exceeded_message(bytes));
}

// Reads into `Bytes` (a byte vector or a string), reserving each byte before
// it is held.
template <class Bytes>
std::expected<std::pair<Bytes, base::Reservation>, IoError> read_whole(int fd, const FileReadBound& bound) {
    if (auto regular = require_regular_file(fd); !regular) {
        return std::unexpected(regular.error());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size > bound.most) {
        return std::unexpected(bound.too_large(size));
    }
    base::MemoryBudget& budget = bound.budget ? *bound.budget : base::client_budget();
    auto held = budget.try_reserve(size, bound.share);
    if (!held) {
        return std::unexpected(no_room(budget, size));
    }
    Bytes bytes;
    try {
        bytes.reserve(static_cast<std::size_t>(size));
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(IoError::last_os_error());
            }
            if (n == 0) {
                // What a short text's own buffer holds beyond its size (a
                // text held inside its string takes nothing more).
                if (bytes.capacity() > Bytes().capacity() && bytes.capacity() > held->bytes()) {
                    held->force_grow(bytes.capacity() - held->bytes());
                }
                return std::pair<Bytes, base::Reservation>(std::move(bytes), std::move(*held));
            }
            const std::uint64_t total = bytes.size() + static_cast<std::size_t>(n);
            if (total > bound.most) {
                return std::unexpected(bound.too_large(total));
            }
            if (total > bytes.capacity()) {
                // A file that grew since its size was taken: the buffer grows
                // as the container would, and its new capacity is reserved
                // before it is taken.
                const std::uint64_t grown =
                    std::min<std::uint64_t>(std::max<std::uint64_t>(total, 2 * bytes.capacity()), bound.most);
                if (grown > held->bytes() && !held->try_grow(grown - held->bytes())) {
                    return std::unexpected(no_room(budget, grown - held->bytes()));
                }
                bytes.reserve(static_cast<std::size_t>(grown));
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(bound, std::max<std::uint64_t>(size, bytes.size())));
    }
}

}  // namespace

std::expected<UniqueFd, IoError> open_regular_judged(std::string_view judged, int flags, mode_t mode) {
    auto fd = open_judged(judged, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) {
        return fd;
    }
    if (auto r = require_regular_file(fd->get()); !r) {
        return std::unexpected(r.error());
    }
    return fd;
}

std::expected<HeldFileBytes, IoError> read_bounded_file(int fd, const FileReadBound& bound) {
    auto read = read_whole<std::vector<std::uint8_t>>(fd, bound);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return HeldFileBytes{std::move(read->first), std::move(read->second)};
}

std::expected<HeldFileText, IoError> read_bounded_text_file(int fd, const FileReadBound& bound) {
    auto read = read_whole<std::string>(fd, bound);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return HeldFileText{std::move(read->first), std::move(read->second)};
}

}  // namespace zavik::core

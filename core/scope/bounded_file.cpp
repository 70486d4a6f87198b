#include "core/scope/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <span>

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

// A growth that was refused: by the budget (its text), or by the system's
// allocator.
IoError refused(const FileReadBound& bound, const std::string& text, std::uint64_t bytes) {
    if (text == base::kOutOfMemoryText) {
        return out_of_memory(bound, bytes);
    }
    return IoError(base::IoErrorKind::OutOfMemory, text);
}

base::Account account_of(const FileReadBound& bound) { return base::Account{bound.budget, bound.share}; }

std::expected<base::Held<std::string>, IoError> read_whole(int fd, const FileReadBound& bound) {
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
    // Admitted now or never: no read waits for room holding a thread.
    base::HeldBuffer buffer(account_of(bound));
    if (auto room = buffer.grow_to(static_cast<std::size_t>(size)); !room) {
        return std::unexpected(refused(bound, room.error(), size));
    }
    // Once the buffer is full its end is seen here, so a file that kept its
    // size is held in exactly its size; what a grown file gives more is
    // appended by the buffer's rule, its room admitted before it is made.
    char probe[16384];
    for (;;) {
        std::span<char> into = buffer.spare();
        const bool probing = into.empty();
        if (probing) {
            into = probe;
        }
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            return buffer.release();
        }
        const std::uint64_t total = buffer.size() + static_cast<std::uint64_t>(n);
        if (total > bound.most) {
            return std::unexpected(bound.too_large(total));
        }
        if (!probing) {
            buffer.commit(static_cast<std::size_t>(n));
        } else if (auto grown = buffer.append({probe, static_cast<std::size_t>(n)}, bound.most); !grown) {
            return std::unexpected(refused(bound, grown.error(), total));
        }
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

std::expected<base::Held<std::string>, IoError> read_bounded_text_file(int fd, const FileReadBound& bound) {
    return read_whole(fd, bound);
}

std::expected<base::Held<std::vector<std::uint8_t>>, IoError> read_bounded_file(int fd, const FileReadBound& bound) {
    auto read = read_whole(fd, bound);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    base::Held<std::vector<std::uint8_t>> out{{}, std::move(read->room)};
    const std::string& text = read->value;
    if (text.empty()) {
        return out;
    }
    // The copy's room is taken beside the buffer's, which is held until the
    // buffer is gone: the room goes on with the bytes, never given back to
    // be asked again.
    const std::uint64_t before = out.room.bytes();
    if (auto admitted = base::admit(out.room, text.size(), account_of(bound)); !admitted) {
        return std::unexpected(refused(bound, admitted.error(), text.size()));
    }
    try {
        out.value.reserve(text.size());
    } catch (const std::bad_alloc&) {
        out.room.shrink(out.room.bytes() - before);
        return std::unexpected(out_of_memory(bound, text.size()));
    }
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    out.value.insert(out.value.end(), first, first + text.size());
    read->value = std::string();
    // What the vector holds is what stays counted.
    if (out.room.bytes() > out.value.capacity()) {
        out.room.shrink(out.room.bytes() - out.value.capacity());
    }
    return out;
}

}  // namespace zavik::core

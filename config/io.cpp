/*
 * Passes bytes from a read function through one fixed buffer and cuts them into lines. The unread
 * bytes are the range from begin_ to end_: fill_buf shows them, consume moves begin_ forward, and
 * read_line alternates the two until it meets a terminator or the end of input. A span from
 * fill_buf points into the buffer, so its bytes must be used before the next refill overwrites
 * them.
 */
#include "config/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fatal.hpp"

namespace zavik::config {

// At least one byte of room is kept, because a read into an empty span would give 0 and look like
// end of input.
BufferedReader::BufferedReader(ReadFn read, std::size_t capacity)
    : read_(std::move(read)), buffer_(std::max<std::size_t>(capacity, 1)) {}

BufferedReader BufferedReader::from_fd(int fd, std::size_t capacity) {
    return BufferedReader(
        [fd](std::span<std::uint8_t> out) -> std::expected<std::size_t, IoError> {
            ssize_t n = ::read(fd, out.data(), out.size());
            if (n < 0) return std::unexpected(IoError::from_errno(errno));
            return static_cast<std::size_t>(n);
        },
        capacity);
}

std::expected<std::span<const std::uint8_t>, IoError> BufferedReader::fill_buf() {
    // End of input is not remembered: it leaves both indexes at 0, so a later call asks the source
    // again.
    if (begin_ == end_) {
        while (true) {
            auto n = read_(std::span<std::uint8_t>(buffer_));
            if (n) {
                if (*n > buffer_.size()) base::fatal("read function returned more bytes than asked for");
                begin_ = 0;
                end_ = *n;
                break;
            }
            if (n.error().kind() != base::IoErrorKind::Interrupted) return std::unexpected(std::move(n.error()));
        }
    }
    return std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_);
}

// A count beyond the buffered bytes stops at end_, which leaves the buffer empty and makes the
// next fill_buf read.
void BufferedReader::consume(std::size_t count) { begin_ = std::min(begin_ + count, end_); }

std::expected<std::size_t, IoError> read_line(BufferedReader& reader, std::string& line) {
    std::size_t total = 0;
    while (true) {
        auto chunk = reader.fill_buf();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        const auto* data = reinterpret_cast<const char*>(chunk->data());
        const std::string_view bytes(data, chunk->size());
        std::size_t end = bytes.find('\n');
        // CR counts only when the chunk has no LF: "a\rb\n" is one line, while "10%\r20%\r" gives
        // "10%\r" first. A CR LF pair split between two reads gives "a\r" and then a line of "\n"
        // alone.
        if (end == std::string_view::npos) end = bytes.find('\r');
        if (end != std::string_view::npos) {
            line.append(bytes.substr(0, end + 1));
            reader.consume(end + 1);
            return total + end + 1;
        }
        line.append(bytes);
        reader.consume(bytes.size());
        total += bytes.size();
        // An empty chunk is end of input. A last line without a terminator is returned here with
        // its length, and the next call then returns 0.
        if (bytes.empty()) return total;
    }
}

}  // namespace zavik::config

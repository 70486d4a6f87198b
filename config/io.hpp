#pragma once
// Byte input for the child-process pipes: a buffered reader over any read
// function, and the line reader built on it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.hpp"

namespace zavik::config {

using base::IoError;

// Reads through a buffer from an unbuffered source. Interrupted reads are
// retried; every other read error is handed to the caller.
class BufferedReader {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    // Reads at most the span's size; 0 means end of input.
    using ReadFn = std::function<std::expected<std::size_t, IoError>(std::span<std::uint8_t>)>;

    explicit BufferedReader(ReadFn read, std::size_t capacity = kDefaultCapacity);
    // Reads from `fd`, which the reader does not own or close.
    static BufferedReader from_fd(int fd, std::size_t capacity = kDefaultCapacity);

    // The buffered bytes, refilled with one read when none are left; an
    // empty span at end of input.
    std::expected<std::span<const std::uint8_t>, IoError> fill_buf();
    // Marks `count` buffered bytes as used.
    void consume(std::size_t count);

private:
    ReadFn read_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Appends one line to `line` (a byte buffer, never cleared) and returns the
// number of bytes appended; 0 at end of input. The line ends at the first
// LF of a buffered chunk, or, when the chunk holds no LF, at its first CR;
// the terminator stays in the line. On a read error the bytes already
// appended stay in `line`.
std::expected<std::size_t, IoError> read_line(BufferedReader& reader, std::string& line);

}  // namespace zavik::config

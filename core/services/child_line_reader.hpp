#pragma once
// How one output pipe of a child becomes events: line by line, a line
// without an end in pieces of bounded size, each decoded to text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/io_error.hpp"
#include "base/text_encoding.hpp"
#include "config/io.hpp"
#include "core/services/event_channel.hpp"

namespace zavik::core::services {

// The longest piece of a line that a reader gathers: a line without an end
// reaches the page in pieces of at most this many bytes, cut where the
// decoder can go on, so that memory stays bounded however long the line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// A short fixed text, held without an allocation, for the one failure that
// cannot afford a longer one.
inline constexpr const char* kChildOutOfMemory = "out of memory";

// Appends one line, or a piece of at most `max` bytes of a longer one, to
// `line`. The line ends as read_line ends it; answers whether it was cut at
// the bound instead. An empty `line` afterwards means end of input.
std::expected<bool, base::IoError> read_line_piece(config::BufferedReader& reader, std::string& line, std::size_t max);

// Reads the pipe to its end and sends each line or piece as a Stdout or
// Stderr event, a failure as an Error event. Closes the descriptor.
void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel);

}  // namespace zavik::core::services

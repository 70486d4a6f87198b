#pragma once
// How one output pipe of a child becomes events: line by line, a line
// without an end in pieces of bounded size, each decoded to text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/io_error.hpp"
#include "base/memory_budget.hpp"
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

// Called before a line's buffer grows, with the capacity it is about to
// take: room for it (in the budget) or the text of why there is none.
using LineRoom = std::function<std::expected<void, std::string>(std::size_t capacity)>;

// Appends one line, or a piece of at most `max` bytes of a longer one, to
// `line`. The line ends as read_line ends it; answers whether it was cut at
// the bound instead. An empty `line` afterwards means end of input. With
// `room`, the buffer grows in steps that `room` grants first (doubling, up
// to `max`); a step it refuses fails the read with its text, the bytes not
// yet appended left in the reader.
std::expected<bool, base::IoError> read_line_piece(config::BufferedReader& reader, std::string& line, std::size_t max,
                                                   const LineRoom& room = {});

// Reads the pipe to its end and sends each line or piece as a Stdout or
// Stderr event, a failure as an Error event. Closes the descriptor.
// The piece being read and the text it becomes are reserved in `share` of
// the client's budget before they are held (the reader, and so the child
// in its write, waits for room); the text's room goes with its event. A
// piece's waits end together, `wait_limit` after its first began (without
// one, each at the budget's own limit), and its event carries that
// deadline on. A wait that fails drops the piece and sends the budget's
// text as an Error event. Once the channel discards the child's output,
// the reader stops reading and closes the pipe.
void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel, base::Share share = {},
                      std::optional<std::chrono::milliseconds> wait_limit = {});

}  // namespace zavik::core::services

#pragma once
// How one output pipe of a child becomes events: line by line, a line
// without an end in pieces of bounded size, each decoded to text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "base/held_buffer.hpp"
#include "base/io_error.hpp"
#include "base/memory_budget.hpp"
#include "base/text_encoding.hpp"
#include "config/io.hpp"
#include "core/services/child_room.hpp"
#include "core/services/event_channel.hpp"

namespace zavik::core::services {

// The longest piece of a line that a reader gathers: a line without an end
// reaches the page in pieces of at most this many bytes, cut where the
// decoder can go on, so that memory stays bounded however long the line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// A short fixed text, held without an allocation, for the one failure that
// cannot afford a longer one.
inline constexpr const char* kChildOutOfMemory = "out of memory";

// Why a piece was not read: its pipe failed, or its line had no room
// (`room`: the budget's text, or kOutOfMemoryText).
struct PieceError {
    base::IoError error;
    bool room = false;
};

// Appends one line, or a piece of at most `max` bytes of a longer one, to
// `line`. The line ends as read_line ends it; answers whether it was cut at
// the bound instead. An empty `line` afterwards means end of input. The
// buffer grows as a held buffer does (doubling, up to `max`), its room
// admitted first, now or waiting until `deadline`; a growth refused fails
// the read, the bytes not yet appended left in the reader.
std::expected<bool, PieceError> read_line_piece(config::BufferedReader& reader, base::HeldBuffer& line,
                                                std::size_t max, RoomDeadline& deadline, std::stop_token stop = {});

// Reads the pipe to its end and sends each line or piece as a Stdout or
// Stderr event, a failure as an Error event. Closes the descriptor.
// The piece being read and the text it becomes are reserved in `share` of
// the client's budget before they are held (the reader, and so the child
// in its write, waits for room); the text's room goes with its event. A
// piece's waits end together, `wait_limit` after its first began (without
// one, each at the budget's own limit), and its event carries that
// deadline on. A wait that fails drops the piece and sends the budget's
// text as an Error event. The reader's own read buffer is admitted first,
// out of the floor if need be, else waited for as a piece is: a reader
// that cannot get it sends the budget's text as an Error event and reads
// the pipe to its end without a word more. Once the channel discards the
// child's output, the reader stops reading and closes the pipe. Nothing
// leaves it: a failure outside a piece (memory for the read buffer's
// admission, its wait or its failure's text) sends kChildOutOfMemory as an
// Error event, and the pipe is read to its end.
void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel, base::Share share = {},
                      std::optional<std::chrono::milliseconds> wait_limit = {}) noexcept;

}  // namespace zavik::core::services

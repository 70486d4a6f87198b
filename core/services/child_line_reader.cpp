#include "core/services/child_line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>

#include "base/text_line_cut.hpp"
#include "core/services/child_output.hpp"
#include "core/services/child_room.hpp"

namespace zavik::core::services {

std::expected<bool, base::IoError> read_line_piece(config::BufferedReader& reader, std::string& line,
                                                   std::size_t max, const LineRoom& room) {
    // Room for `more` bytes beside the line, in doubling steps granted first.
    auto make_room = [&](std::size_t more) -> std::expected<void, base::IoError> {
        if (!room || line.size() + more <= line.capacity()) return {};
        const std::size_t want = std::max(line.size() + more, std::min(max, line.capacity() * 2));
        if (auto granted = room(want); !granted) {
            return std::unexpected(base::IoError(base::IoErrorKind::OutOfMemory, std::move(granted.error())));
        }
        line.reserve(want);
        return {};
    };
    for (;;) {
        auto chunk = reader.fill_buf();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        if (bytes.empty()) return false;
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) end = bytes.find('\r');
        const std::size_t space = max - line.size();
        if (end != std::string_view::npos && end < space) {
            if (auto made = make_room(end + 1); !made) return std::unexpected(std::move(made.error()));
            line.append(bytes.substr(0, end + 1));
            reader.consume(end + 1);
            return false;
        }
        const std::size_t take = std::min(bytes.size(), space);
        if (auto made = make_room(take); !made) return std::unexpected(std::move(made.error()));
        line.append(bytes.substr(0, take));
        reader.consume(take);
        if (line.size() >= max) return true;
    }
}

namespace {

// Without memory for a reader, the output is read and dropped, so that the
// child is never left blocked on a pipe that nobody reads.
void drain(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

// A line buffer larger than this is let go after its piece, with its room,
// rather than kept for the reader's life.
constexpr std::size_t kKeptLineCapacity = std::size_t{64} << 10;

}  // namespace

void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel, base::Share share, std::optional<std::chrono::milliseconds> wait_limit) {
    base::MemoryBudget& budget = base::client_budget();
    const std::stop_token stop = channel.stop_token();
    std::optional<config::BufferedReader> made;
    // With an encoding, the pieces of a cut line go through one decoder, so
    // that their texts join to the line decoded whole.
    std::optional<base::PieceDecoder> decoder;
    // The room of the reader's own buffers (its read buffer and the line),
    // in the child's share.
    base::Reservation line_room;
    try {
        line_room = budget.reserve_small(0, share);
        made.emplace(config::BufferedReader::from_fd(fd));
        if (encoding) decoder.emplace(*encoding);
    } catch (const std::bad_alloc&) {
        channel.send(CommandError{kChildOutOfMemory});
        drain(fd);
        ::close(fd);
        return;
    }
    // The read buffer is small and fixed: held at once, never waited for.
    line_room.force_grow(config::BufferedReader::kDefaultCapacity);
    const std::uint64_t fixed = line_room.bytes();
    config::BufferedReader& reader = *made;
    std::string line;
    // Without one, the bytes of an unfinished character that the next piece
    // begins with.
    std::string carried;
    // A piece that goes on a cut line is not the start of a line: a
    // byte-order mark there is text.
    bool continues = false;
    // Why the budget had no room for a piece, when it had none.
    std::optional<std::string> refused;
    // The one deadline of the piece's waits, for its reader and its page.
    RoomDeadline piece(wait_limit);
    // Made before the first read: making it may fail for want of memory too.
    std::optional<LineRoom> made_room;
    try {
        made_room.emplace([&](std::size_t capacity) -> std::expected<void, std::string> {
            const std::uint64_t want = fixed + capacity;
            if (want <= line_room.bytes()) return {};
            if (auto grown = grow_until(line_room, want - line_room.bytes(), piece, stop); !grown) {
                refused = grown.error();
                return std::unexpected(std::move(grown.error()));
            }
            return {};
        });
    } catch (const std::bad_alloc&) {
        channel.send(CommandError{kChildOutOfMemory});
        drain(fd);
        ::close(fd);
        return;
    }
    const LineRoom& room = *made_room;
    // The piece is dropped, its decoder's state with it.
    auto drop_piece = [&] {
        line = std::string();
        carried = std::string();
        if (line_room.bytes() > fixed) line_room.shrink(line_room.bytes() - fixed);
        if (decoder) decoder->reset();
        continues = false;
    };
    while (!channel.discarding()) {
        try {
            piece.reset();
            line.assign(carried);
            carried.clear();
            auto read = read_line_piece(reader, line, kMaxLineBytes, room);
            if (!read && refused) {
                // No room came within the wait: the piece goes, the page is
                // told why, and reading goes on.
                drop_piece();
                if (channel.discarding()) break;
                channel.send(CommandError{std::move(*refused)}, {}, piece.start());
                refused.reset();
                continue;
            }
            if (!read) {
                channel.send(CommandError{read.error().message()}, {}, piece.start());
                break;
            }
            if (line.empty()) break;
            const bool cut = *read;
            std::expected<std::string, base::Utf8Error> text;
            base::Reservation text_room;
            if (decoder) {
                std::string_view bytes(line);
                const auto mark = encoding->bom();
                if (!continues && !mark.empty() && bytes.starts_with(mark)) bytes.remove_prefix(mark.size());
                // Room for the most the piece decodes to, before it is made.
                auto taken = reserve_until(budget, decoded_size_bound(bytes.size(), true), share, piece, stop);
                if (!taken) {
                    drop_piece();
                    if (channel.discarding()) break;
                    channel.send(CommandError{std::move(taken.error())}, {}, piece.start());
                    continue;
                }
                text_room = std::move(*taken);
                text = decoder->decode(bytes, !cut);
                if (text->capacity() > text_room.bytes()) text->shrink_to_fit();
                if (text->capacity() > text_room.bytes()) {
                    text_room.force_grow(text->capacity() - text_room.bytes());
                } else {
                    text_room.shrink(text_room.bytes() - text->capacity());
                }
            } else {
                if (cut) {
                    const std::size_t end = base::resume_point(line, encoding);
                    carried.assign(line, end, std::string::npos);
                    line.resize(end);
                }
                if (auto checked = base::check_utf8(line); !checked) {
                    text = std::unexpected(checked.error());
                } else {
                    // The line itself becomes the text, its room with it.
                    text_room = line_room.split(line_room.bytes() - fixed);
                    text = std::move(line);
                    line = std::string();
                }
            }
            if (line.capacity() > kKeptLineCapacity) {
                line = std::string();
                line_room.shrink(line_room.bytes() - fixed);
            }
            continues = cut;
            // A piece that did not wait here has the whole limit for its page.
            const auto deadline = piece.start();
            if (!text) {
                channel.send(CommandError{text.error().message()}, {}, deadline);
            } else if (is_stdout) {
                channel.send(CommandStdout{std::move(*text)}, std::move(text_room), deadline);
            } else {
                channel.send(CommandStderr{std::move(*text)}, std::move(text_room), deadline);
            }
        } catch (const std::bad_alloc&) {
            // The piece is lost; the reader goes on, so the child is
            // never left blocked on a pipe that nobody reads.
            drop_piece();
            channel.send(CommandError{kChildOutOfMemory});
        }
    }
    ::close(fd);
}

}  // namespace zavik::core::services

#include "core/services/child_line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/text_line_cut.hpp"
#include "core/services/child_output.hpp"

namespace zavik::core::services {

std::expected<bool, PieceError> read_line_piece(config::BufferedReader& reader, base::HeldBuffer& line,
                                                std::size_t max, RoomDeadline& deadline, std::stop_token stop) {
    auto append = [&](std::string_view bytes) -> std::expected<void, PieceError> {
        if (auto room = grow_buffer_by(line, bytes.size(), max, deadline, stop); !room) {
            return std::unexpected(PieceError{base::IoError(base::IoErrorKind::OutOfMemory, std::move(room.error())), true});
        }
        if (!bytes.empty()) std::memcpy(line.spare().data(), bytes.data(), bytes.size());
        line.commit(bytes.size());
        return {};
    };
    for (;;) {
        auto chunk = reader.fill_buf();
        if (!chunk) return std::unexpected(PieceError{std::move(chunk.error())});
        const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        if (bytes.empty()) return false;
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) end = bytes.find('\r');
        const std::size_t space = max - line.size();
        if (end != std::string_view::npos && end < space) {
            if (auto added = append(bytes.substr(0, end + 1)); !added) return std::unexpected(std::move(added.error()));
            reader.consume(end + 1);
            return false;
        }
        const std::size_t take = std::min(bytes.size(), space);
        if (auto added = append(bytes.substr(0, take)); !added) return std::unexpected(std::move(added.error()));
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

namespace {

// The reading itself; `fd` is -1 once it is closed.
void read_lines(int& fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding, EventChannel& channel,
                base::Share share, std::optional<std::chrono::milliseconds> wait_limit) {
    base::MemoryBudget& budget = base::client_budget();
    const base::Account account{&budget, share};
    const std::stop_token stop = channel.stop_token();
    // The one deadline of the piece's waits, for its reader and its page.
    RoomDeadline piece(wait_limit);
    // The page is told, and the pipe read to its end all the same.
    auto give_up = [&](std::string why) {
        channel.send(CommandError{std::move(why)}, {}, piece.start());
        drain(fd);
        ::close(std::exchange(fd, -1));
    };
    // The read buffer is small and fixed: admitted at once, out of the
    // floor if need be, else waited for as the first piece's room is.
    auto reader_room =
        base::admit_new(config::BufferedReader::kDefaultCapacity, account, base::Admission(base::Admit::floor));
    if (!reader_room) reader_room = admit_by(config::BufferedReader::kDefaultCapacity, account, piece, stop);
    if (!reader_room) {
        give_up(std::move(reader_room.error()));
        return;
    }
    std::optional<config::BufferedReader> made;
    // With an encoding, the pieces of a cut line go through one decoder, so
    // that their texts join to the line decoded whole.
    std::optional<base::PieceDecoder> decoder;
    try {
        made.emplace(config::BufferedReader::from_fd(fd));
        if (encoding) decoder.emplace(*encoding);
    } catch (const std::bad_alloc&) {
        give_up(kChildOutOfMemory);
        return;
    }
    config::BufferedReader& reader = *made;
    // The line, in the child's share.
    base::HeldBuffer line(account);
    // Without an encoding, the bytes of an unfinished character that the
    // next piece begins with: at most three of UTF-8.
    std::array<char, 4> carried{};
    std::size_t carried_size = 0;
    // A piece that goes on a cut line is not the start of a line: a
    // byte-order mark there is text.
    bool continues = false;
    // The piece is dropped, its decoder's state with it.
    auto drop_piece = [&] {
        line.clear();
        carried_size = 0;
        if (decoder) decoder->reset();
        continues = false;
    };
    auto room_error = [](std::string why) { return PieceError{base::IoError(base::IoErrorKind::OutOfMemory, std::move(why)), true}; };
    // The next piece begins with what the last one carried.
    auto begin_piece = [&]() -> std::expected<void, PieceError> {
        line.truncate(0);
        if (carried_size == 0) return {};
        if (auto room = grow_buffer_by(line, carried_size, kMaxLineBytes, piece, stop); !room) {
            return std::unexpected(room_error(std::move(room.error())));
        }
        std::memcpy(line.spare().data(), carried.data(), carried_size);
        line.commit(carried_size);
        carried_size = 0;
        return {};
    };
    while (!channel.discarding()) {
        try {
            piece.reset();
            std::expected<bool, PieceError> read;
            if (auto begun = begin_piece(); !begun) {
                read = std::unexpected(std::move(begun.error()));
            } else {
                read = read_line_piece(reader, line, kMaxLineBytes, piece, stop);
            }
            if (!read && read.error().room) {
                // No room came within the wait: the piece goes, the page is
                // told why, and reading goes on.
                drop_piece();
                if (channel.discarding()) break;
                channel.send(CommandError{read.error().error.message()}, {}, piece.start());
                continue;
            }
            if (!read) {
                channel.send(CommandError{read.error().error.message()}, {}, piece.start());
                break;
            }
            if (line.empty()) break;
            const bool cut = *read;
            std::expected<std::string, base::Utf8Error> text;
            base::Reservation text_room;
            if (decoder) {
                std::string_view bytes = line.view();
                const auto mark = encoding->bom();
                if (!continues && !mark.empty() && bytes.starts_with(mark)) bytes.remove_prefix(mark.size());
                // Room for the most the piece decodes to, before it is made.
                auto taken = admit_by(decoded_size_bound(bytes.size(), true), account, piece, stop);
                if (taken) {
                    text_room = std::move(*taken);
                    text = decoder->decode(bytes, !cut);
                    // The text keeps the room of what it holds.
                    if (text->capacity() > text_room.bytes()) text->shrink_to_fit();
                    const std::uint64_t holds = text->capacity() > std::string().capacity() ? text->capacity() : 0;
                    if (holds <= text_room.bytes()) {
                        text_room.shrink(text_room.bytes() - holds);
                    } else if (auto more = base::admit(text_room, holds - text_room.bytes(), account); !more) {
                        taken = std::unexpected(std::move(more.error()));
                    }
                }
                if (!taken) {
                    drop_piece();
                    if (channel.discarding()) break;
                    channel.send(CommandError{std::move(taken.error())}, {}, piece.start());
                    continue;
                }
            } else {
                if (cut) {
                    const std::size_t end = base::resume_point(line.view(), encoding);
                    carried_size = std::min(line.size() - end, carried.size());
                    std::memcpy(carried.data(), line.data() + end, carried_size);
                    line.truncate(end);
                }
                if (auto checked = base::check_utf8(line.view()); !checked) {
                    text = std::unexpected(checked.error());
                } else {
                    // The line itself becomes the text, its room with it.
                    auto held = line.release();
                    text_room = std::move(held.room);
                    text = std::move(held.value);
                }
            }
            if (line.capacity() > kKeptLineCapacity) line.clear();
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
    ::close(std::exchange(fd, -1));
}

}  // namespace

void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel, base::Share share, std::optional<std::chrono::milliseconds> wait_limit) noexcept {
    try {
        read_lines(fd, is_stdout, encoding, channel, std::move(share), wait_limit);
    } catch (...) {
        // What failed outside a piece (the read buffer's admission, a wait's
        // node, a failure's own text): the page is told with the fixed text,
        // which needs no memory, and the pipe is read to its end, so that
        // the child is never left blocked on it.
        if (fd < 0) return;
        try {
            channel.send(CommandError{kChildOutOfMemory});
        } catch (...) {
        }
        drain(fd);
        ::close(fd);
    }
}

}  // namespace zavik::core::services

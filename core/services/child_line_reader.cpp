#include "core/services/child_line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "base/text_line_cut.hpp"
#include "core/services/child_output.hpp"

namespace zavik::core::services {

std::expected<bool, base::IoError> read_line_piece(config::BufferedReader& reader, std::string& line,
                                                   std::size_t max) {
    for (;;) {
        auto chunk = reader.fill_buf();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        const std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        if (bytes.empty()) return false;
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) end = bytes.find('\r');
        const std::size_t room = max - line.size();
        if (end != std::string_view::npos && end < room) {
            line.append(bytes.substr(0, end + 1));
            reader.consume(end + 1);
            return false;
        }
        const std::size_t take = std::min(bytes.size(), room);
        line.append(bytes.substr(0, take));
        reader.consume(take);
        if (line.size() >= max) return true;
    }
}

void read_child_lines(int fd, bool is_stdout, const std::optional<base::TextEncoding>& encoding,
                      EventChannel& channel) {
    config::BufferedReader reader = config::BufferedReader::from_fd(fd);
    std::string line;
    // The bytes of a cut piece that the next piece begins with.
    std::string carried;
    // A piece that goes on a cut line is not the start of a line: a
    // byte-order mark there is text.
    bool continues = false;
    for (;;) {
        try {
            line.assign(carried);
            carried.clear();
            auto read = read_line_piece(reader, line, kMaxLineBytes);
            if (!read) {
                channel.send(CommandError{read.error().message()});
                break;
            }
            if (line.empty()) break;
            const bool cut = *read;
            if (cut) {
                const std::size_t end = base::resume_point(line, encoding);
                carried.assign(line, end, std::string::npos);
                line.resize(end);
            }
            std::expected<std::string, base::Utf8Error> text;
            if (continues && encoding) {
                text = encoding->decode(line);
            } else {
                text = decode_child_output(line, encoding);
            }
            continues = cut;
            if (!text) {
                channel.send(CommandError{text.error().message()});
            } else if (is_stdout) {
                channel.send(CommandStdout{std::move(*text)});
            } else {
                channel.send(CommandStderr{std::move(*text)});
            }
        } catch (const std::bad_alloc&) {
            // The piece is lost; the reader goes on, so the child is
            // never left blocked on a pipe that nobody reads.
            line = std::string();
            carried = std::string();
            continues = false;
            channel.send(CommandError{kChildOutOfMemory});
        }
    }
    ::close(fd);
}

}  // namespace zavik::core::services

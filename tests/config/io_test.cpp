/*
 * Tests read_line() on a BufferedReader, both with scripted reads and with real descriptors. A
 * list of Steps goes into fake_reader(), which replays one Step per read, and all_lines() calls
 * read_line() until end of input and collects what each call appended. How the input is cut into
 * chunks is part of each case, because line ends depend on it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/io.hpp"

using namespace zavik::config;
using zavik::base::IoErrorKind;

namespace {

// A source that hands out the given chunks, one per read, then end of input.
// An entry of nullopt answers that read with the given error instead.
struct Step {
    // When a chunk is present, error is ignored; when it is absent, error is the errno value that
    // the read reports.
    std::optional<std::string> chunk;
    int error = 0;
};

// The queue sits behind a shared pointer, so copies of the callable use up the same steps. Once it
// is empty, further reads return 0, which means end of input. If reads is given, it must outlive
// the reader.
BufferedReader fake_reader(std::vector<Step> steps, int* reads = nullptr) {
    auto queue = std::make_shared<std::deque<Step>>(steps.begin(), steps.end());
    return BufferedReader([queue, reads](std::span<std::uint8_t> out) -> std::expected<std::size_t, IoError> {
        // Failed reads and end of input are counted too, which lets a test see retries.
        if (reads) ++*reads;
        if (queue->empty()) return 0;
        Step step = std::move(queue->front());
        queue->pop_front();
        if (!step.chunk) return std::unexpected(IoError::from_errno(step.error));
        // A chunk is delivered whole in one read, so it must be no longer than the buffer the
        // reader offers.
        EXPECT_LE(step.chunk->size(), out.size());
        std::memcpy(out.data(), step.chunk->data(), step.chunk->size());
        return step.chunk->size();
    });
}

// Reads lines until end of input; each element is one call's appended bytes.
std::vector<std::string> all_lines(BufferedReader& reader) {
    std::vector<std::string> lines;
    // The bound turns a reader that never reports end of input into a failed comparison instead of
    // a hang.
    for (int guard = 0; guard < 100; ++guard) {
        std::string line;
        auto n = read_line(reader, line);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) {
            EXPECT_TRUE(line.empty());
            break;
        }
        // The line starts empty on each round, so the returned count must equal its size.
        EXPECT_EQ(*n, line.size());
        lines.push_back(line);
    }
    return lines;
}

std::vector<Step> chunks(std::initializer_list<const char*> texts) {
    std::vector<Step> steps;
    for (const char* t : texts) steps.push_back({std::string(t)});
    return steps;
}

}  // namespace

TEST(ReadLine, SplitsAtTheChunksTerminators) {
    // A CR with more bytes after it in the same chunk does not end a line, so "a\rb\n" stays
    // whole. A CR that is the chunk's last byte does: "x\r" then "\ny" gives "x\r", "\n" and "y".
    struct Case {
        const char* name;
        std::vector<Step> input;
        std::vector<std::string> lines;
    } cases[] = {
        {"crlf then tail", chunks({"a\r\nb"}), {"a\r\n", "b"}},
        {"cr inside a line that ends in lf", chunks({"a\rb\n"}), {"a\rb\n"}},
        {"chunk ends right after cr", chunks({"a\r", "b\n"}), {"a\r", "b\n"}},
        {"lf arrives in a later read", chunks({"x\r", "\ny"}), {"x\r", "\n", "y"}},
        {"line spread over reads", chunks({"ab", "cd", "e\nf"}), {"abcde\n", "f"}},
        {"several lines in one chunk", chunks({"1\n2\n\n3"}), {"1\n", "2\n", "\n", "3"}},
        {"empty input", {}, {}},
    };
    for (auto& c : cases) {
        BufferedReader reader = fake_reader(c.input);
        EXPECT_EQ(all_lines(reader), c.lines) << c.name;
    }
}

TEST(ReadLine, AppendsToTheLineBuffer) {
    BufferedReader reader = fake_reader(chunks({"one\ntwo\n"}));
    std::string line = "kept:";
    // The count covers only the four bytes of "one\n", not the five already in the buffer.
    ASSERT_EQ(read_line(reader, line).value(), 4u);
    ASSERT_EQ(read_line(reader, line).value(), 4u);
    EXPECT_EQ(line, "kept:one\ntwo\n");
    EXPECT_EQ(read_line(reader, line).value(), 0u);
    EXPECT_EQ(read_line(reader, line).value(), 0u);
}

TEST(ReadLine, RetriesInterruptedReads) {
    int reads = 0;
    BufferedReader reader = fake_reader({{std::nullopt, EINTR}, {"ab"}, {std::nullopt, EINTR}, {"c\n"}}, &reads);
    std::string line;
    ASSERT_EQ(read_line(reader, line).value(), 4u);
    EXPECT_EQ(line, "abc\n");
    // Both interrupted reads are repeated inside the one call, and the newline ends it without a
    // fifth read.
    EXPECT_EQ(reads, 4);
}

TEST(ReadLine, OtherErrorsEndTheCallAndKeepWhatWasRead) {
    BufferedReader reader = fake_reader({{"par"}, {std::nullopt, EIO}, {"t\n"}});
    std::string line;
    auto n = read_line(reader, line);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind(), zavik::base::IoError::from_errno(EIO).kind());
    EXPECT_EQ(n.error().raw_os_error(), EIO);
    // The bytes taken before the error stay in the caller's buffer, so the next call adds "t\n"
    // and completes the line.
    EXPECT_EQ(line, "par");
    // The reader stays usable after the failure.
    EXPECT_EQ(read_line(reader, line).value(), 2u);
    EXPECT_EQ(line, "part\n");
}

TEST(ReadLine, LinesLongerThanTheBuffer) {
    std::string long_line(20000, 'z');
    long_line += '\n';
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string written = long_line + "end";
    // Nothing reads the pipe yet, so all 20004 bytes must fit in its buffer or this write would
    // block.
    ASSERT_EQ(write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    // End of input only arrives once the write end is closed; left open, the last read would wait
    // forever.
    close(fds[1]);
    BufferedReader reader = BufferedReader::from_fd(fds[0]);
    std::vector<std::string> lines = all_lines(reader);
    close(fds[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], long_line);
    EXPECT_EQ(lines[1], "end");
}

TEST(ReadLine, BadDescriptorIsAnError) {
    BufferedReader reader = BufferedReader::from_fd(-1);
    std::string line;
    auto n = read_line(reader, line);
    ASSERT_FALSE(n.has_value());
    // Wrapping a bad descriptor succeeds, and the error surfaces at the first read.
    EXPECT_EQ(n.error().raw_os_error(), EBADF);
}

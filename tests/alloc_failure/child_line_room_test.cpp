// A child's line buffer on its way from the pipe: at every large
// allocation of the reader, the blocks it made are covered by what its
// share reserved, however the reads cut the line.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "core/services/child_line_reader.hpp"
#include "core/services/event_channel.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::services;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A 2 MiB line written 5,003 bytes at a time: the first read takes one
// write whole, so the buffer doubles from an odd size and meets the 1 MiB
// bound between two steps, where a growth that rounds up would take more
// than its room. (Without an encoding: a decoder's own working buffers are
// not the line's.)
TEST(ChildLineRoom, ALongLineInOddReadsIsHeldAtItsCapacity) {
    constexpr std::size_t kWrite = 5003;
    constexpr std::size_t kLine = std::size_t{2} << 20;
    auto& budget = base::client_budget();
    const std::uint64_t before = budget.reserved();
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string chunk(kWrite, 'a');
        write_all(fds[1], chunk);
        auto share = budget.make_share(64 << 20);
        EventChannel channel(1);
        std::vector<HeldEvent> events;
        events.reserve(16);
        std::optional<std::int64_t> unreserved;
        {
            alloc_failure::WatchBudget watch(budget);
            std::thread reader([&] {
                read_child_lines(fds[0], true, std::nullopt, channel, share);
                channel.drop_sender();
            });
            std::thread writer([&] {
                // Only once the first write was read whole.
                for (int i = 0; i < 5000 && share->reserved() < config::BufferedReader::kDefaultCapacity + kWrite; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                for (std::size_t written = kWrite; written < kLine; written += kWrite) {
                    write_all(fds[1], std::string_view(chunk).substr(0, std::min(kWrite, kLine - written)));
                }
                ::close(fds[1]);
            });
            while (auto held = channel.receive_held()) events.push_back(std::move(*held));
            writer.join();
            reader.join();
            unreserved = watch.most_unreserved();
        }
        EXPECT_LT(*unreserved, static_cast<std::int64_t>(alloc_failure::kLargeBlockBytes));
        std::size_t text = 0;
        std::size_t pieces = 0;
        for (const auto& held : events) {
            const auto* line = std::get_if<CommandStdout>(&held.event);
            ASSERT_NE(line, nullptr);
            ++pieces;
            text += line->line.size();
            EXPECT_GE(held.room.bytes(), line->line.capacity());
        }
        EXPECT_EQ(pieces, 2u);
        EXPECT_EQ(text, kLine);
        EXPECT_LE(share->peak(), share->capacity());
        events.clear();
        EXPECT_EQ(share->reserved(), 0u);
    }
    EXPECT_EQ(budget.reserved(), before);
}

}  // namespace

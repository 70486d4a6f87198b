/*
 * Exercises reading and writing clipboard text through the runtime's clipboard cell, from worker
 * threads and from the loop thread. The headless clipboard plays the system's part: tests set its
 * contents, make it fail or have it hold requests, and do so on the loop thread. Later tests cover
 * the timing: a read that waits must not stall the loop, and a caller must get an error, not a
 * hang, when the loop ends first or is already gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/toolkit/toolkit_bounds.hpp"
#include "runtime/clipboard.hpp"
#include "runtime_harness.hpp"

namespace zavik::runtime {
namespace {

using testing::Harness;
using Failure = platform::toolkit::ClipboardFailure;

constexpr const char* kEmpty =
    "ClipboardError: The clipboard contents were not available in the requested format or the clipboard is empty.";

TEST(Clipboard, TextRoundTripsFromAWorker) {
    Harness h;
    auto main = h.create();
    auto& cell = *h.runtime.clipboard;
    h.run_worker([&] {
        for (std::string text : {"héllo", "", "line\nbreak \xF0\x9F\x98\x80"}) {
            ASSERT_TRUE(clipboard_write_text(cell, text));
            auto read = clipboard_read_text(cell);
            ASSERT_TRUE(read) << read.error().message();
            // The outer result tells whether the read worked, the inner optional whether there was
            // text. An empty string must come back as present text.
            EXPECT_EQ(read->value(), text);  // present, also when empty
        }
        // The explicit length of 7 keeps the NUL inside the std::string; without it the literal
        // would already end at "cut". Reading back gives only the part before the NUL.
        ASSERT_TRUE(clipboard_write_text(cell, std::string("cut\0off", 7)));
        EXPECT_EQ(clipboard_read_text(cell)->value(), "cut");

        // The bound, and one byte past it: refused before the toolkit has it.
        const std::size_t bound = platform::toolkit::kMaxClipboardTextBytes;
        ASSERT_TRUE(clipboard_write_text(cell, std::string(bound, 'a')));
        auto past = clipboard_write_text(cell, std::string(bound + 1, 'b'));
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().message(),
                  "ClipboardError: the text has 16777217 bytes, and the clipboard takes at most 16777216");
        // The refused write left the earlier text in place.
        EXPECT_EQ(clipboard_read_text(cell)->value().size(), bound);
    });
}

TEST(Clipboard, FailuresCarryTheServicesText) {
    Harness h;
    auto main = h.create();
    auto& cell = *h.runtime.clipboard;
    auto& clipboard = h.loop->headless_clipboard();
    h.run_worker([&] {
        // Only an image, as another program would leave it.
        h.on_loop([&] {
            clipboard.text.reset();
            clipboard.image = true;
        });
        auto image = clipboard_read_text(cell);
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().is<RuntimeError::Clipboard>());
        EXPECT_EQ(image.error().message(), kEmpty);

        // The failure is set on the loop thread just before the call that should meet it, and set
        // again for the write below.
        h.on_loop([&] { clipboard.fail_next = Failure{Failure::Kind::Occupied, {}}; });
        EXPECT_EQ(clipboard_read_text(cell).error().message(),
                  "ClipboardError: The native clipboard is not accessible due to being held by another party.");

        // The same Occupied failure reads differently on a write: a read names the other holder, a
        // write reports a general failure to place the text.
        h.on_loop([&] { clipboard.fail_next = Failure{Failure::Kind::Occupied, {}}; });
        auto write = clipboard_write_text(cell, "x");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().message(),
                  "ClipboardError: Unknown error while interacting with the clipboard: Could not place the specified "
                  "text to the clipboard");
        EXPECT_EQ(write.error().debug(),
                  "Clipboard(ClipboardError(\"Unknown error while interacting with the clipboard: Could not place the "
                  "specified text to the clipboard\"))");
    });
}

// The callback occupies the loop thread, so a read that queued its work and waited would wait for
// itself. Both calls must therefore finish inline.
TEST(Clipboard, OnTheLoopThreadRunsAtOnce) {
    Harness h;
    auto main = h.create();
    auto cell = h.runtime.clipboard;
    std::optional<std::expected<std::optional<std::string>, RuntimeError>> read;
    h.runtime.start_callbacks.push_back([&](auto&) {
        EXPECT_TRUE(clipboard_write_text(*cell, "from the loop"));
        read = clipboard_read_text(*cell);
        (void)main.dispatcher.close();
    });
    h.run();
    // Three layers are unwrapped: whether the callback ran, whether the read succeeded, and
    // whether there was text.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(***read, "from the loop");
}

TEST(Clipboard, ConcurrentWritesAreSerialised) {
    Harness h;
    auto main = h.create();
    auto& cell = *h.runtime.clipboard;
    h.run_worker([&] {
        std::vector<std::thread> writers;
        std::atomic<int> failed{0};
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value, because t changes while earlier writers are
            // still running.
            writers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    if (!clipboard_write_text(cell, "writer " + std::to_string(t))) ++failed;
                }
            });
        }
        for (auto& writer : writers) writer.join();
        EXPECT_EQ(failed, 0);
        int writes = 0;
        h.on_loop([&] { writes = h.loop->headless_clipboard().writes; });
        // 4 writers with 50 writes each make 200, so a lost write would show in the count.
        EXPECT_EQ(writes, 200);
        // Which writer comes last is not fixed, so only the common prefix is checked.
        EXPECT_THAT(clipboard_read_text(cell)->value(), ::testing::StartsWith("writer "));
    });
}

// A slow clipboard owner holds nothing else up: while a worker's read waits
// for the answer, the loop goes on serving other callers.
TEST(Clipboard, ReadWaitsForASlowOwnerWhileTheLoopRuns) {
    Harness h;
    auto main = h.create();
    auto& cell = *h.runtime.clipboard;
    auto& clipboard = h.loop->headless_clipboard();
    h.run_worker([&] {
        h.on_loop([&] {
            clipboard.text = "slow answer";
            clipboard.hold_requests = true;
        });
        std::optional<std::expected<std::optional<std::string>, RuntimeError>> read;
        std::thread reader([&] { read = clipboard_read_text(cell); });
        std::size_t held = 0;
        // Polls until the request is held, so that the checks below really run while the read is
        // pending.
        while (held == 0) {
            h.on_loop([&] { held = clipboard.held(); });
            std::this_thread::yield();
        }
        // Both calls need the loop to serve them; if the pending read blocked it, get_title would
        // not return.
        EXPECT_TRUE(main.dispatcher.set_title("still served"));
        auto title = main.dispatcher.get_title();
        ASSERT_TRUE(title);
        EXPECT_EQ(*title, "still served");
        EXPECT_FALSE(read.has_value());
        h.on_loop([&] { clipboard.answer_held(); });
        // Joining first makes the result written by the reader visible here.
        reader.join();
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, "slow answer");
    });
}

// An owner that never answers before the loop ends does not leave the
// reader waiting for ever.
TEST(Clipboard, AReadStillWaitingWhenTheLoopEndsFails) {
    Harness h;
    auto main = h.create();
    auto cell = h.runtime.clipboard;
    std::optional<std::expected<std::optional<std::string>, RuntimeError>> read;
    std::thread reader;
    auto* loop = h.loop;
    h.runtime.start_callbacks.push_back([&, loop](auto&) {
        loop->headless_clipboard().hold_requests = true;
        reader = std::thread([&, loop] {
            // The ender quits only once the read is held. Quitting earlier could end the loop
            // before the request got in, which is a different error: failed to send.
            std::thread ender([&, loop] {
                std::size_t held = 0;
                while (held == 0) {
                    h.on_loop([&] { held = loop->headless_clipboard().held(); });
                    std::this_thread::yield();
                }
                loop->quit(0);
            });
            read = clipboard_read_text(*cell);
            // The ender must be joined before its std::thread is destroyed, or the program
            // terminates.
            ender.join();
        });
    });
    h.run();
    reader.join();
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    // The request was accepted but never answered, hence a receive error and not a send error.
    EXPECT_TRUE(read->error().is<RuntimeError::FailedToReceiveMessage>());
}

TEST(Clipboard, AGoneLoopIsReportedNotAwaited) {
    Harness h;
    auto main = h.create();
    auto cell = h.runtime.clipboard;
    // Closing the only window ends the loop, so both calls below come after its end and fail at
    // the send.
    h.runtime.start_callbacks.push_back([&](auto&) { (void)main.dispatcher.close(); });
    h.run();
    std::thread([&] {
        EXPECT_TRUE(clipboard_read_text(*cell).error().is<RuntimeError::FailedToSendMessage>());
        EXPECT_TRUE(clipboard_write_text(*cell, "x").error().is<RuntimeError::FailedToSendMessage>());
    }).join();
}

}  // namespace
}  // namespace zavik::runtime

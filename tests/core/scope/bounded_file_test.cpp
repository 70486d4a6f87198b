/*
 * Checks that reading a file holds memory only within two limits, the caller's own bound and a
 * shared MemoryBudget. A file is opened through open_regular_judged or plain open, and its
 * descriptor goes to a bounded reader, which returns the content together with the reservation
 * that covers it. The tests then compare the budget's reserved and peak figures with what is still
 * held, for plain, refused, concurrent and growing reads.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scope/bounded_file.hpp"
#include "tests/core/fs_test_util.hpp"
#include "tests/core/scope/growing_file.hpp"

using namespace zavik::core;
using zavik::base::IoError;
using zavik::base::IoErrorKind;
using zavik::base::MemoryBudget;
using zavik::base::Reservation;
namespace stdfs = std::filesystem;

namespace {

// Builds the limits for one read. The bound keeps a pointer to the budget, so the budget must
// outlive it. The callback puts the size it is given into the message, which lets a test see which
// size was judged: a 50-byte file under a bound of 49 gives "too large: 50".
FileReadBound bound_of(std::uint64_t most, MemoryBudget& budget) {
    return FileReadBound{most,
                         [](std::uint64_t bytes) {
                             return IoError(IoErrorKind::FileTooLarge, "too large: " + std::to_string(bytes));
                         },
                         {},
                         &budget};
}

}  // namespace

// What is held for a file, and what a reader says when it may not hold it.
TEST(BoundedFile, ReservesWhatItHoldsAndRefusesPastTheBoundOrTheBudget) {
    fstest::TempDir root;
    const auto file = root.path() / "f.bin";
    fstest::write_file(file, std::string(50, 'x'));
    // The file has 50 bytes throughout. With 60 of 100 held elsewhere only 40 are free, so the
    // read is refused; with a capacity of 10 it is refused even when nothing else is held. The
    // error text names the capacity and the bytes asked for, not the bytes free.
    const struct {
        const char* name;
        std::uint64_t capacity;
        std::uint64_t held_before;  // by another holder
        std::uint64_t most;
        std::optional<IoErrorKind> error;
        std::string text;
    } cases[] = {
        {"fits", 100, 0, 1000, std::nullopt, ""},
        {"past the caller's bound", 100, 0, 49, IoErrorKind::FileTooLarge, "too large: 50"},
        {"no room beside another holder", 100, 60, 1000, IoErrorKind::OutOfMemory,
         "the client's memory budget of 100 bytes has no room for 50 more bytes"},
        {"larger than the budget, even alone", 10, 0, 1000, IoErrorKind::OutOfMemory,
         "the client's memory budget of 10 bytes has no room for 50 more bytes"},
        {"larger than the budget, beside another", 10, 1, 1000, IoErrorKind::OutOfMemory,
         "the client's memory budget of 10 bytes has no room for 50 more bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBudget budget(c.capacity);
        // Stands for another user of the same budget and holds its bytes until the end of the
        // iteration. It is declared after the budget, so it is destroyed first.
        std::optional<Reservation> other;
        if (c.held_before) other = budget.try_reserve(c.held_before);
        auto fd = open_regular_judged(file.native(), O_RDONLY);
        ASSERT_TRUE(fd);
        auto read = read_bounded_file(fd->get(), bound_of(c.most, budget));
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind(), *c.error);
            EXPECT_EQ(read.error().message(), c.text);
            // A refused read must leave no reservation behind; only the other holder's bytes
            // remain.
            EXPECT_EQ(budget.reserved(), c.held_before);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value.size(), 50u);
        EXPECT_EQ(read->room.bytes(), 50u);
        EXPECT_EQ(budget.reserved(), c.held_before + 50);
        // The room is given back by releasing the reservation, even though the content in
        // read->value is still alive. A caller must therefore keep the room for as long as it
        // keeps the bytes.
        read->room.release();
        EXPECT_EQ(budget.reserved(), c.held_before);
    }
}

TEST(BoundedFile, OnlyRegularFilesAreOpenedOrRead) {
    fstest::TempDir root;
    stdfs::create_directory(root.path() / "dir");
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(open_regular_judged((root.path() / "dir").native(), O_RDONLY).error().raw_os_error(), EISDIR);
    // A FIFO without a writer: refused at once, never waited on.
    EXPECT_EQ(open_regular_judged((root.path() / "fifo").native(), O_RDONLY).error().raw_os_error(), EINVAL);
    MemoryBudget budget(100);
    // Opened directly, because open_regular_judged would already refuse the folder. This way the
    // reader's own check of the descriptor is reached.
    UniqueFd dir(::open((root.path() / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto read = read_bounded_text_file(dir.get(), bound_of(1000, budget));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().raw_os_error(), EISDIR);
    // The peak, unlike the current total, would also show a reservation that was made and given
    // back, so the folder is refused before any room is taken.
    EXPECT_EQ(budget.peak(), 0u);
}

// Many readers at once: the budget's total never passes its capacity, each
// reader gets the whole file or the budget's text, and all is given back.
TEST(BoundedFile, ConcurrentReadersStayWithinTheBudget) {
    fstest::TempDir root;
    const auto file = root.path() / "f.bin";
    fstest::write_file(file, std::string(64 * 1024, 'y'));
    // Room for four whole files of 64 KiB, shared by 16 threads, so refusals are possible but not
    // certain; how many occur depends on timing.
    MemoryBudget budget(4 * 64 * 1024);
    std::atomic<int> whole{0}, refused{0}, other{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                auto fd = open_regular_judged(file.native(), O_RDONLY);
                if (!fd) {
                    ++other;
                    continue;
                }
                // The result lives until the end of the round, and its reservation with it, so
                // each thread holds room for at most one file at a time.
                auto read = read_bounded_text_file(fd->get(), bound_of(1 << 20, budget));
                if (read && read->value.size() == 64 * 1024) {
                    ++whole;
                } else if (!read && read.error().kind() == IoErrorKind::OutOfMemory) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(other.load(), 0);
    // Each of the 320 rounds ends as either a whole file or a refusal by the budget. The next
    // check requires at least one success, since refusing everything would satisfy the other
    // checks.
    EXPECT_EQ(whole + refused, 16 * 20);
    EXPECT_GT(whole.load(), 0);
    EXPECT_LE(budget.peak(), budget.capacity());
    EXPECT_EQ(budget.reserved(), 0u);
}

// A file that gives more than its size said: the buffer grows as it reads,
// and each growth is admitted before it is made. So a budget that cannot
// take a growth refuses the read with its text and is never passed, and a
// read that fits holds room for all its buffer's capacity.
TEST(BoundedFile, AFileThatGrowsWhileReadIsHeldOnlyAsFarAsItsRoomWasAdmitted) {
    fstest::GrowingFile file(300000);
    ASSERT_EQ(::access(file.path().c_str(), R_OK), 0);
    const std::size_t size = file.content().size();
    // The first case leaves ample room under both limits. The second allows 1 MiB by the caller's
    // bound but only 200000 bytes by the budget, and the third has the budget's room but a bound
    // of 100000, so each failure has a single cause.
    const struct {
        const char* name;
        std::uint64_t capacity;
        std::uint64_t most;
        std::optional<IoErrorKind> error;
    } cases[] = {
        {"room for every growth", 4 << 20, 1 << 20, std::nullopt},
        {"no room for a growth", 200000, 1 << 20, IoErrorKind::OutOfMemory},
        {"past the caller's bound while read", 4 << 20, 100000, IoErrorKind::FileTooLarge},
    };
    for (const auto& c : cases) {
        for (const bool as_text : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (as_text ? ", as text" : ", as bytes"));
            MemoryBudget budget(c.capacity);
            // Not alone in the budget, so that its capacity holds.
            auto beside = budget.try_reserve(1);
            UniqueFd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            struct stat st {};
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            // The case depends on this: a size of zero gives the reader nothing to reserve in
            // advance, so it has to find the real length by reading. A fixture with a true size
            // would not exercise growth.
            ASSERT_EQ(st.st_size, 0) << "the fixture's file must say it is empty";
            std::optional<IoErrorKind> kind;
            std::string message;
            if (as_text) {
                auto read = read_bounded_text_file(fd.get(), bound_of(c.most, budget));
                if (read) {
                    EXPECT_TRUE(read->value == file.content()) << read->value.size() << " of " << size;
                    // The text may keep spare capacity from growing, and the room has to cover
                    // that too, not just the characters in use.
                    EXPECT_GE(read->room.bytes(), read->value.capacity());
                    EXPECT_EQ(budget.reserved(), 1 + read->room.bytes());
                } else {
                    kind = read.error().kind();
                    message = read.error().message();
                }
            } else {
                auto read = read_bounded_file(fd.get(), bound_of(c.most, budget));
                if (read) {
                    EXPECT_TRUE(std::string(read->value.begin(), read->value.end()) == file.content())
                        << read->value.size() << " of " << size;
                    // The buffer is gone; the room covers the bytes' vector.
                    EXPECT_EQ(read->room.bytes(), read->value.capacity());
                    // The vector is sized exactly to the content, so the reservation has to shrink
                    // from what the growing buffer needed to size bytes.
                    EXPECT_EQ(read->value.capacity(), size);
                    EXPECT_EQ(budget.reserved(), 1 + size);
                } else {
                    kind = read.error().kind();
                    message = read.error().message();
                }
            }
            EXPECT_EQ(kind, c.error) << message;
            if (c.error == IoErrorKind::OutOfMemory) {
                // Only the start of the message is compared, because the number of bytes asked for
                // depends on which growth was refused.
                EXPECT_TRUE(message.starts_with("the client's memory budget of 200000 bytes has no room for "))
                    << message;
            } else if (c.error == IoErrorKind::FileTooLarge) {
                EXPECT_TRUE(message.starts_with("too large: ")) << message;
            }
            EXPECT_LE(budget.peak(), budget.capacity());
            // Both kinds of result went out of scope with their branch and gave their room back,
            // so only the byte held beside them is left, after a success as well as after a
            // failure.
            EXPECT_EQ(budget.reserved(), 1u);
        }
    }
}

// A child whose start fails part way, at each allocation of the way in turn
// (the thread starts included): it is undone whole.
#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/child_process.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik::core::services;

std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

// Threads of this process, waited for until they are `expected` (a reader
// that did start ends at the end of its pipe).
std::size_t threads_settled_at(std::size_t expected) {
    std::size_t now = entries_of("/proc/self/task");
    for (int i = 0; i < 1000 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = entries_of("/proc/self/task");
    }
    return now;
}

}  // namespace

TEST(AllocationFailure, AChildWhoseStartFailsLeavesNothingBehind) {
    const ChildCommand command("/bin/true");
    const std::size_t threads = entries_of("/proc/self/task");
    const std::size_t descriptors = entries_of("/proc/self/fd");
    std::size_t failed_starts = 0;
    for (long n = 1;; ++n) {
        const std::size_t refused = alloc_failure::refused();
        std::optional<std::expected<SpawnedChild, zavik::core::ApiError>> spawned;
        bool thrown = false;
        {
            alloc_failure::FailAllocationNumber guard(n);
            try {
                spawned.emplace(spawn_child(command));
            } catch (const std::bad_alloc&) {
                thrown = true;  // before anything was started
            }
        }
        if (spawned && *spawned) {
            // Ran whole: to its end, and so its threads too.
            while ((*spawned)->events.receive()) {
            }
            spawned.reset();
            if (alloc_failure::refused() == refused) break;  // past the last allocation of a start
        } else {
            ++failed_starts;
            if (!thrown) {
                EXPECT_FALSE(spawned->error().message().empty()) << n;
            }
        }
        spawned.reset();
        EXPECT_EQ(threads_settled_at(threads), threads) << "allocation " << n;
        EXPECT_EQ(entries_of("/proc/self/fd"), descriptors) << "allocation " << n;
        // No child left unreaped.
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "allocation " << n;
        EXPECT_EQ(errno, ECHILD) << "allocation " << n;
        ASSERT_LT(n, 10000);
    }
    EXPECT_GT(failed_starts, 0u);
}

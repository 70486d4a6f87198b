// A child's readers when the budget has no room for their read buffers: each
// waits, is refused, and tells its page. With the n-th allocation of the
// child's whole run failing in turn (the reader's admission, its wait's
// node, the refusal's text), no thread of the child ends the process: the
// page gets an Error event with the budget's text or the fixed out-of-memory
// text, the end always comes last, and threads, descriptors and the books
// come back.
#include <dirent.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "core/services/child_process.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::services;

std::size_t entries_of(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

std::size_t threads_settled_at(std::size_t expected) {
    std::size_t now = entries_of("/proc/self/task");
    for (int i = 0; i < 1000 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = entries_of("/proc/self/task");
    }
    return now;
}

}  // namespace

TEST(AllocationFailure, AChildsReaderWithoutRoomTellsItsPageWhateverAllocationFails) {
    ChildCommand command("/bin/sh");
    command.args = {"-c", "echo out; echo err >&2"};
    auto& budget = base::client_budget();
    const std::uint64_t capacity = budget.capacity();
    const auto wait_limit = budget.wait_limit();
    // The readers' waits end soon, refused with the budget's text.
    budget.set_wait_limit(std::chrono::milliseconds(20));
    constexpr std::uint64_t kRoom = 1 << 20;
    budget.set_capacity(budget.reserved() + kRoom);
    auto others = budget.try_reserve(kRoom);
    ASSERT_TRUE(others);
    const std::uint64_t before = budget.reserved();
    const std::string refusal = budget.exceeded_message(config::BufferedReader::kDefaultCapacity);
    const std::size_t threads = entries_of("/proc/self/task");
    const std::size_t descriptors = entries_of("/proc/self/fd");
    int told_out_of_memory = 0;
    for (long n = 1;; ++n) {
        const std::size_t refused = alloc_failure::refused();
        std::optional<std::expected<SpawnedChild, core::ApiError>> spawned;
        std::vector<std::string> events;
        events.reserve(8);
        bool ended_last = false;
        {
            alloc_failure::FailAllocationNumber guard(n);
            try {
                spawned.emplace(spawn_child(command));
            } catch (const std::bad_alloc&) {
            }
            if (spawned && *spawned) {
                // Nothing here allocates: the texts are moved in.
                while (auto event = (*spawned)->events.receive()) {
                    ended_last = std::holds_alternative<CommandTerminated>(*event);
                    if (auto* error = std::get_if<CommandError>(&*event)) {
                        if (events.size() < events.capacity()) events.push_back(std::move(error->message));
                    } else if (!ended_last && events.size() < events.capacity()) {
                        events.emplace_back();  // an event with room it could not have had
                    }
                }
            }
        }
        if (spawned && *spawned) {
            EXPECT_TRUE(ended_last) << "allocation " << n;
            for (const auto& text : events) {
                EXPECT_TRUE(text == refusal || text == kChildOutOfMemory) << "allocation " << n << ": " << text;
                if (text == kChildOutOfMemory) ++told_out_of_memory;
            }
        }
        spawned.reset();
        EXPECT_EQ(threads_settled_at(threads), threads) << "allocation " << n;
        EXPECT_EQ(entries_of("/proc/self/fd"), descriptors) << "allocation " << n;
        EXPECT_EQ(budget.reserved(), before) << "allocation " << n;
        if (alloc_failure::refused() == refused) break;  // past the last allocation of the run
        ASSERT_LT(n, 10000);
    }
    EXPECT_GT(told_out_of_memory, 0) << "no reader was told of a failed allocation";
    others.reset();
    budget.set_capacity(capacity);
    budget.set_wait_limit(wait_limit);
}

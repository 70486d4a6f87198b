// What an HTTP answer's JSON tree holds against what the budget counts for
// it, counted by every heap block: while the tree is read it never holds
// more than was reserved for it, and once built its room is what it holds.
// The fixtures sit just past a power of two, where a growing buffer and the
// one it moves to are both held.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "core/endpoints/http_request.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

namespace {

using namespace zavik;
using namespace zavik::core::endpoints::http;

// `count` copies of `element`, as a JSON array, or as an object's members
// when `key` gives each one's key.
std::string repeated(std::size_t count, const std::string& element, const char* key = nullptr) {
    std::string text = key ? "{" : "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        if (key) text += fmt::format("\"{} {:08}\":", key, i);
        text += element;
    }
    return text + (key ? "}" : "]");
}

}  // namespace

TEST(BudgetCounting, AJsonAnswersTreeHoldsNoMoreThanItsRoom) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::size_t kWide = (1u << 16) + 1;
    const std::vector<Case> cases = {
        {"numbers", repeated((1u << 20) + 1, "0")},
        {"members", repeated(kWide, "0", "a key long enough for a buffer")},
        {"strings", repeated(kWide, "\"a value long enough to have a buffer of its own\"")},
        {"escaped strings", repeated(kWide, "\"a value with \\n escapes \\u00e9 that is read in pieces\"")},
        {"small arrays", repeated(kWide, "[0]")},
        {"small objects", repeated(kWide, "{\"k\":0}")},
        {"a large member first", "{\"data\":" + repeated((1u << 18) + 1, "0") + ",\"meta\":{\"a\":1},\"more\":[1,2]}"},
        {"one long string", "[\"" + std::string((4u << 20) + 1, 's') + "\"]"},
        {"cut short", repeated((1u << 18) + 1, "\"ab\"").substr(0, 600000)},
    };
    auto& budget = base::client_budget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::services::HttpResponse response;
        response.head.status = 200;
        response.body = c.text;
        auto body_room = budget.try_reserve(response.body.capacity());
        ASSERT_TRUE(body_room);
        response.room = std::move(*body_room);
        const std::uint64_t reserved = budget.reserved();
        const std::size_t live = alloc_failure::heap_live_bytes();
        budget.reset_peak();
        alloc_failure::reset_heap_peak();

        auto data = http_response_read(Response{std::move(response), ResponseType::Json});
        const std::size_t peak = alloc_failure::heap_live_peak() - live;
        const std::uint64_t counted = budget.peak() - reserved;
        // The budget's books in the block headers of a few small values
        // (the answer's url and headers, the reader's own) are no fault.
        constexpr std::size_t kSlack = 16 << 10;
        EXPECT_LE(peak, counted + kSlack) << "read with " << counted << " counted bytes, but " << peak << " were held";
        if (c.name == "cut short") {
            EXPECT_FALSE(data);
            continue;
        }
        ASSERT_TRUE(data) << data.error().message();
        const std::size_t with_tree = alloc_failure::heap_live_bytes();
        const std::uint64_t held = data->held.bytes();
        data->data = base::Json();
        const std::size_t tree = with_tree - alloc_failure::heap_live_bytes();
        EXPECT_LE(tree, held + kSlack) << "the tree holds " << tree << " bytes on " << held << " reserved";
#ifndef __SANITIZE_ADDRESS__
        // The judge counts the system allocator's blocks, which the address
        // sanitizer's allocator does not round up to: there it only holds
        // from below.
        EXPECT_LE(held, tree + tree / 8 + kSlack) << "the tree holds " << tree << " bytes on " << held << " reserved";
#endif
    }
}

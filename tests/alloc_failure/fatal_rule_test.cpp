// The one rule for what cannot be survived: a JSON tree destroyed while the
// allocator refuses (its destructor allocates, and no exception may leave
// it) ends the process at once with one line, not an abort that says
// nothing.
#include <memory>

#include <gtest/gtest.h>

#include "base/fatal.hpp"
#include "base/json.hpp"
#include "tests/alloc_failure/alloc_failure.hpp"

TEST(AllocationFailureDeathTest, AJsonTreeDestroyedWithoutMemoryEndsTheProcessWithOneLine) {
    EXPECT_EXIT(
        {
            zavik::base::install_terminate_handler();
            auto tree = std::make_unique<zavik::base::Json>(
                zavik::base::Json::parse(R"({"a":[1,{"b":[2,3]}],"c":{"d":[4]}})"));
            alloc_failure::FailAllocationsFrom guard(0);
            tree.reset();
        },
        testing::ExitedWithCode(101),
        "^fatal error: the client cannot go on: out of memory where a library leaves no way out\n$");
}

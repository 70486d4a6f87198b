#include <gtest/gtest.h>

#include "base/fatal.hpp"

using namespace zavik::base;

TEST(FatalDeathTest, PrintsTheTextAndExitsWith101) {
    EXPECT_EXIT(fatal("poisoned plugin store"), testing::ExitedWithCode(101), "^poisoned plugin store\n$");
    EXPECT_EXIT(fatal_startup("Setup(SetupError(\"boom\"))"), testing::ExitedWithCode(101),
                "^error while running zavik application: Setup\\(SetupError\\(\"boom\"\\)\\)\n$");
}

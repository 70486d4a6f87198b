#include "core/application/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zavik::core::ManagedState;

struct LaunchArgs {
    std::vector<std::string> args;
};
struct Unstored {};

TEST(ManagedState, OneValuePerType) {
    ManagedState state;
    EXPECT_EQ(state.find<LaunchArgs>(), nullptr);
    EXPECT_TRUE(state.manage(LaunchArgs{{"--a"}}));
    EXPECT_TRUE(state.manage(std::string("text")));
    // A second value of a stored type is refused; the first stays.
    EXPECT_FALSE(state.manage(LaunchArgs{{"--b"}}));
    EXPECT_EQ(state.require<LaunchArgs>().args, std::vector<std::string>{"--a"});
    EXPECT_EQ(state.state<std::string>(), "text");

    // A copy is independent of the stored value; a reference is the value.
    LaunchArgs copy = state.state<LaunchArgs>();
    copy.args.push_back("--c");
    EXPECT_EQ(state.find<LaunchArgs>()->args.size(), 1u);
    state.require<LaunchArgs>().args.push_back("--d");
    EXPECT_EQ(state.state<LaunchArgs>().args.size(), 2u);
}

TEST(ManagedStateDeathTest, LookupBeforeManageIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManagedState state;
    EXPECT_EXIT(state.state<Unstored>(), testing::ExitedWithCode(101), "state\\(\\) called before manage\\(\\) for given type");
    EXPECT_EXIT(state.require<Unstored>(), testing::ExitedWithCode(101), "state: get\\(\\) called before set\\(\\) for given type");
}

}  // namespace

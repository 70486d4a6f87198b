/*
 * Checks that each fatal path ends the process with status 101 and the expected text on stderr.
 * EXPECT_EXIT runs its statement in a child process, so neither the exit nor an installed
 * terminate handler touches the test runner.
 */
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "base/fatal.hpp"

using namespace zavik::base;

TEST(FatalDeathTest, PrintsTheTextAndExitsWith101) {
    // The ^ and \n$ anchors make any extra output before or after the line fail the match.
    EXPECT_EXIT(fatal("poisoned plugin store"), testing::ExitedWithCode(101), "^poisoned plugin store\n$");
    // Parentheses group in a regex, so the literal ones are escaped in the pattern but not in the
    // argument.
    EXPECT_EXIT(fatal_startup("Setup(SetupError(\"boom\"))"), testing::ExitedWithCode(101),
                "^error while running zavik application: Setup\\(SetupError\\(\"boom\"\\)\\)\n$");
}

namespace {

// A frame that cannot pass an exception on, as a destructor that allocates.
[[noreturn]] void throw_through_noexcept(std::exception_ptr error) noexcept { std::rethrow_exception(error); }

}  // namespace

// What cannot be survived ends the process at once with one line and the
// fatal status, whatever reached std::terminate.
TEST(FatalDeathTest, TheTerminateHandlerEndsWithOneLine) {
    struct Case {
        const char* name;
        // Holds unrelated exception types in one table; the int 7 has no what() to print.
        std::exception_ptr error;
        const char* line;
    };
    const Case cases[] = {
        {"out of memory", std::make_exception_ptr(std::bad_alloc()),
         "^fatal error: the client cannot go on: out of memory where a library leaves no way out\n$"},
        {"a failure with its text", std::make_exception_ptr(std::runtime_error("the tree broke")),
         "^fatal error: the client cannot go on: the tree broke\n$"},
        {"no exception type", std::make_exception_ptr(7),
         "^fatal error: the client cannot go on: an exception of an unknown type left a frame that cannot pass it on\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rethrow has to cross a noexcept frame to reach std::terminate with the exception
        // still current.
        EXPECT_EXIT(
            {
                install_terminate_handler();
                throw_through_noexcept(c.error);
            },
            testing::ExitedWithCode(101), c.line);
    }
    // No exception is active here, so the handler has none to describe.
    EXPECT_EXIT(
        {
            install_terminate_handler();
            std::terminate();
        },
        testing::ExitedWithCode(101),
        "^fatal error: the client cannot go on: the runtime ended the process \\(std::terminate without an exception\\)\n$");
}

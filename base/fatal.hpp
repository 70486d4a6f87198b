#pragma once
#include <string_view>

namespace zavik::base {

// The status with which the process ends on a fatal error.
inline constexpr int kFatalExitStatus = 101;

// Ends the process on a broken invariant of our own code: prints the text as
// one line to the error stream and exits with status 101. Never returns, and
// allocates nothing, so that it also serves where memory has run out.
[[noreturn]] void fatal(std::string_view text);

// The form in which a failed start-up ends the process:
// "error while running zavik application: <debug form of the error>".
[[noreturn]] void fatal_startup(std::string_view error_debug);

// What cannot be survived ends the same way. Where the allocator refuses
// memory that the budget admitted and a library leaves no way out (a JSON
// tree's destructor that allocates, an exception out of a noexcept frame),
// the C++ runtime calls std::terminate; this handler makes that one line,
// "fatal error: the client cannot go on: <what>", and status 101, instead
// of an abort that says nothing. Installed once at start-up; installing it
// again changes nothing.
void install_terminate_handler();

}  // namespace zavik::base

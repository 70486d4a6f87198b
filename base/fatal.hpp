#pragma once
#include <string_view>

namespace zavik::base {

// The status with which the process ends on a fatal error.
inline constexpr int kFatalExitStatus = 101;

// Ends the process on a broken invariant of our own code: prints the text as
// one line to the error stream and exits with status 101. Never returns.
[[noreturn]] void fatal(std::string_view text);

// The form in which a failed start-up ends the process:
// "error while running zavik application: <debug form of the error>".
[[noreturn]] void fatal_startup(std::string_view error_debug);

}  // namespace zavik::base

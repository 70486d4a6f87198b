#pragma once
// Starting the installers of an update. On Windows these are the shell's
// "open" of a program with a parameter text, and a program run to its end;
// on Linux the program's path is taken with "\" as a separator and the
// parameter text is split by the Windows command-line rules, so the program
// receives what a Windows program would.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace zavik::platform::os {

// Starts the program with the parameter text and returns without waiting.
std::expected<void, base::IoError> shell_open_program(std::string_view program, std::string_view parameters);

struct ProgramOutcome {
    int exit_code = 0;
    std::string output;  // standard output
};

// Runs the program with the arguments (never through a shell) and waits for
// its end. A program ended by a signal reports exit code -1.
std::expected<ProgramOutcome, base::IoError> run_program_and_wait(std::string_view program,
                                                                  std::span<const std::string> args);

}  // namespace zavik::platform::os

#pragma once
// Facts about the running process: its executable, its resource folder and
// its command-line arguments.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "config/io.hpp"

namespace zavik::config {

// The canonical path of the executable as it was at start. When that could
// not be determined, every call fails with the same kind and text.
std::expected<std::filesystem::path, IoError> current_exe();

// The folder that holds the executable.
std::expected<std::filesystem::path, IoError> resources_folder();

// The command-line arguments without the program's own name, in order.
// Arguments that are not UTF-8 keep their text with U+FFFD in place of the
// bytes that are not.
struct LaunchEnv {
    std::vector<std::string> args;
    bool operator==(const LaunchEnv&) const = default;
};

LaunchEnv launch_args();

}  // namespace zavik::config

#pragma once
// The running executable's path, captured once by a process initializer
// before main, so that later moves or renames of the file do not change it.
#include <expected>
#include <filesystem>

#include "config/io.hpp"

namespace zavik::config {

// Resolves the executable now and stores the canonical path, or the error
// that the look-up met. The process initializer calls it; it runs once.
void capture_starting_executable();

// The stored result. Reading it before the capture ran is fatal.
const std::expected<std::filesystem::path, IoError>& starting_executable();

}  // namespace zavik::config

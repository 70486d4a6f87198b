#pragma once
// The path module: path arithmetic by the host's rules and the locations of
// the well-known folders. Nothing here reads or writes a file or consults a
// scope; the fs module decides what a page may touch.
#include <expected>

#include "base/json.hpp"
#include "core/paths/base_directory.hpp"
#include "core/errors/chained_error.hpp"
#include "core/endpoints/path_cmd.hpp"

namespace zavik::core::endpoints::path {

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Runs one decoded command; only resolvePath reads `env`.
std::expected<base::Json, ChainedError> path_cmd_run(const Cmd& cmd, const PathEnv& env);

// The text forms behind normalize and join.
std::string normalize_text(std::string_view path);
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);

}  // namespace zavik::core::endpoints::path

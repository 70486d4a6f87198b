#pragma once
// The fs module: reads and writes files and directories for pages. Every
// path passes, in order: the ".." refusal, resolution against its base
// directory, and the fs module's access scope; only then is the disk touched.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "core/paths/base_directory.hpp"
#include "core/errors/chained_error.hpp"
#include "core/endpoints/fs_cmd.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/fs_scope.hpp"

namespace zavik::core::endpoints::fs {

// Runs one decoded command against the fs module's scope.
std::expected<base::Json, ChainedError> fs_cmd_run(Cmd cmd, const PathEnv& env, const FsAccessScope& scope);

// Resolution and scope check of one page path (`dir` 0: no base directory).
std::expected<std::filesystem::path, ChainedError> fs_scoped_path(const PathEnv& env, const FsAccessScope& scope,
                                                                  TraversalFreePath path, std::uint16_t dir);

// Removes a directory and everything below it without following any link:
// a link found inside is removed itself, and a link given as `path` is
// removed without touching its target.
std::expected<void, base::IoError> remove_dir_all(const std::filesystem::path& path);

}  // namespace zavik::core::endpoints::fs

#pragma once
// The fs module: reads and writes files and directories for pages. Every
// path passes, in order: the ".." refusal, resolution against its base
// directory, and the fs module's access scope; only then is the disk touched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "core/paths/base_directory.hpp"
#include "core/errors/chained_error.hpp"
#include "core/endpoints/fs_cmd.hpp"
#include "core/pages/reply.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/fs_scope.hpp"

namespace zavik::core::endpoints::fs {

// Runs one decoded command against the fs module's scope.
std::expected<base::Json, ChainedError> fs_cmd_run(Cmd cmd, const PathEnv& env, const FsAccessScope& scope);
// The same, with the room that file contents hold in the client's budget
// (reserved in `share`, a page's, when given): it goes on with the value
// into the answer's script.
std::expected<HeldValue, ChainedError> fs_cmd_run_held(Cmd cmd, const PathEnv& env, const FsAccessScope& scope,
                                                       base::Share share = {});

// Resolution and scope check of one page path (`dir` 0: no base directory).
std::expected<std::filesystem::path, ChainedError> fs_scoped_path(const PathEnv& env, const FsAccessScope& scope,
                                                                  TraversalFreePath path, std::uint16_t dir);

// A page path after resolution and the scope check: `path` as texts show it,
// `judged` the resolved form the scope allowed, which is what gets opened
// (open_judged), so that nothing swapped in after the check is reached.
struct JudgedPath {
    std::filesystem::path path;
    std::string judged;
};
std::expected<JudgedPath, ChainedError> fs_judged_path(const PathEnv& env, const FsAccessScope& scope,
                                                       TraversalFreePath path, std::uint16_t dir);

}  // namespace zavik::core::endpoints::fs

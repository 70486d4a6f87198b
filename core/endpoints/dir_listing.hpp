#pragma once
// The listing behind the fs module's readDir: one directory, or with
// `recursive` the tree below it, as DiskEntry values.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/errors/api_error.hpp"
#include "core/errors/chained_error.hpp"
#include "core/scope/fs_scope.hpp"

namespace zavik::core::endpoints::fs {

struct DiskEntry {
    // The listed directory's path with the entry's name appended. A text,
    // not a std::filesystem::path, which would split it into parts: a tree
    // deep in the disk would make that quadratic.
    std::string path;
    // The file name with U+FFFD for bytes that are not UTF-8.
    std::optional<std::string> name;
    // None for an entry that is not a directory; for a directory its
    // entries, or an empty list when it was not descended into.
    std::optional<std::vector<DiskEntry>> children;

    DiskEntry(std::string path, std::optional<std::string> name,
              std::optional<std::vector<DiskEntry>> children = std::nullopt);
    DiskEntry(DiskEntry&&) noexcept = default;
    DiskEntry& operator=(DiskEntry&&) noexcept = default;
    // A tree may be as deep as the disk's: it is neither copied nor
    // compared, which would recurse once per level, and it is taken apart
    // without recursion.
    DiskEntry(const DiskEntry&) = delete;
    DiskEntry& operator=(const DiskEntry&) = delete;
    ~DiskEntry();
};

// Linked directories are entered only when the scope allows them, and a
// directory that is already being listed further up (a link cycle, a bind
// mount of an ancestor) is not entered again, so every walk ends. The walk
// does not recurse and keeps only a few folders open, so no depth exhausts
// the stack or the process's descriptors.
//
// `judged` is the form in which the scope allowed `dir` (fs_scope_judge):
// the listing opens that, and enters subdirectories through the open
// folder, so a folder swapped for a link meanwhile is never listed. Entry
// paths keep the form of `dir`.
std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir,
                                                               std::string_view judged, bool recursive,
                                                               const FsAccessScope& scope);
// As above, with `dir` resolved here; the caller has checked it.
std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir, bool recursive,
                                                               const FsAccessScope& scope);

// One entry as {"path", "name", "children"}; fails when a path is not UTF-8.
// Written without recursion, as deep as the tree is.
std::expected<base::Json, ChainedError> serialize_disk_entry(const DiskEntry& entry);
std::expected<base::Json, ChainedError> into_reply_json_disk_entries(const std::vector<DiskEntry>& entries);

}  // namespace zavik::core::endpoints::fs

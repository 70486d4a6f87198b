#pragma once
// Opening exactly what the file-system scope judged.
//
// The scope judges a path in its resolved form: absolute, every link
// resolved, no "." or "..". Reopening the path the page gave would resolve
// it a second time, and a folder swapped for a link in between would lead
// the operation somewhere the scope never saw. So operations walk the
// judged form from the root without following any link: a part that is a
// link by then fails the call with ELOOP instead of escaping.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "core/scope/unique_fd.hpp"

namespace zavik::core {

// Opens a judged path with the open flags given; O_NOFOLLOW and O_CLOEXEC are
// always added, so no part, the last included, may be a link. A path that is
// not absolute or holds a "." or ".." part fails with ENOENT.
std::expected<UniqueFd, base::IoError> open_judged(std::string_view judged, int flags, mode_t mode = 0);

// The same, walking part by part with openat as kernels without openat2 do;
// open_judged falls back to it by itself.
std::expected<UniqueFd, base::IoError> open_judged_by_parts(std::string_view judged, int flags, mode_t mode = 0);

// For operations on an entry itself (rename, remove, create): its folder,
// opened for the *at calls, and its last name.
struct JudgedEntry {
    UniqueFd dir;
    std::string name;
};
std::expected<JudgedEntry, base::IoError> open_judged_entry(std::string_view judged);

// Creates the judged folder and every missing folder above it, walking as
// open_judged does: a part that is a link fails with ELOOP, an existing part
// that is no folder with ENOTDIR. An existing folder is success.
std::expected<void, base::IoError> create_judged_directories(std::string_view judged);

// Refuses anything but a regular file (EISDIR for a folder, EINVAL for a
// pipe, socket or device). Pair it with O_NONBLOCK on the open, so that a
// FIFO is never waited on, then clear that flag for the reads and writes.
std::expected<void, base::IoError> require_regular_file(int fd);

}  // namespace zavik::core

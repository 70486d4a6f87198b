#pragma once
// A depth-first walk down a folder tree through descriptors, for walks that
// must end at any depth: no recursion, and a bounded number of folders open.
//
// A subfolder is entered through its parent's open descriptor (openat with
// O_NOFOLLOW), so a folder swapped for a link while the walk runs is never
// entered through it. Only the deepest folders stay open; a folder further
// up is opened again when the walk climbs back to it, through ".." of the
// folder below, and must then be the very folder that the walk left, or the
// walk fails. A folder that the caller opened another way (a link's target
// that it judged) cannot be climbed back from, so the folder above it stays
// open.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.hpp"
#include "core/scope/unique_fd.hpp"

namespace zavik::core {

class FolderWalk {
public:
    // Folders held open at most, besides those above a folder that was not
    // entered through its parent.
    static constexpr std::size_t kHeldFolders = 16;

    enum class Entered { entered, already_on_walk };

    // Enters the open folder `fd`: a subfolder of the current folder opened
    // through its descriptor, or with `through_parent` false any folder (the
    // first, a link's target). A folder that the walk is inside already (a
    // link or a bind mount leading back up) is not entered.
    std::expected<Entered, base::IoError> enter(UniqueFd fd, bool through_parent);
    // Leaves the current folder; the folder above is open again afterwards.
    // Fails with ENOENT when that folder is no longer where the walk left it.
    std::expected<void, base::IoError> leave();

    // The current folder's descriptor; valid while depth() > 0.
    int fd() const { return levels_.back().fd.get(); }
    std::size_t depth() const { return levels_.size(); }

private:
    using FolderId = std::pair<dev_t, ino_t>;
    struct Level {
        UniqueFd fd;  // invalid while closed to save descriptors
        FolderId id;
        bool through_parent;
    };
    std::vector<Level> levels_;
    std::set<FolderId> on_walk_;
};

// The entry names of an open folder in the system's order, "." and ".."
// left out. `midway` tells a failure after the reading began from a folder
// that could not be read at all.
struct FolderReadError {
    base::IoError error;
    bool midway = false;
};
std::expected<std::vector<std::string>, FolderReadError> folder_names(int fd);

}  // namespace zavik::core

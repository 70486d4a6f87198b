#include "core/scope/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace zavik::core {

namespace {

using base::IoError;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<FolderWalk::Entered, IoError> FolderWalk::enter(UniqueFd fd, bool through_parent) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    FolderId id(st.st_dev, st.st_ino);
    if (!on_walk_.insert(id).second) {
        return Entered::already_on_walk;
    }
    levels_.push_back(Level{std::move(fd), id, through_parent});
    // The folder that has just left the deepest few goes shut, unless only
    // the descriptor shows the way back to it.
    if (levels_.size() > kHeldFolders) {
        std::size_t far = levels_.size() - 1 - kHeldFolders;
        if (levels_[far + 1].through_parent) {
            levels_[far].fd.reset();
        }
    }
    return Entered::entered;
}

std::expected<void, IoError> FolderWalk::leave() {
    Level left = std::move(levels_.back());
    levels_.pop_back();
    on_walk_.erase(left.id);
    if (levels_.empty() || levels_.back().fd.valid()) {
        return {};
    }
    // Closed only when `left` was entered through it.
    UniqueFd up(::openat(left.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!up.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    if (FolderId(st.st_dev, st.st_ino) != levels_.back().id) {
        // The folder left was moved elsewhere meanwhile.
        return std::unexpected(IoError::from_errno(ENOENT));
    }
    levels_.back().fd = std::move(up);
    return {};
}

std::expected<std::vector<std::string>, FolderReadError> folder_names(int fd) {
    int own = ::dup(fd);
    if (own < 0) {
        return std::unexpected(FolderReadError{IoError::last_os_error()});
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        auto error = IoError::last_os_error();
        ::close(own);
        return std::unexpected(FolderReadError{error});
    }
    // The copy shares its read position with `fd`, which an earlier reading
    // may have left at the end.
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0) {
                return std::unexpected(FolderReadError{IoError::last_os_error(), true});
            }
            return names;
        }
        std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

}  // namespace zavik::core

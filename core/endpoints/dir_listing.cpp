#include "core/endpoints/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/io_error.hpp"
#include "base/url_percent.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::fs {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using DirId = std::pair<dev_t, ino_t>;

ApiError path_io(const std::string& path) { return ApiError(ApiError::PathIo{base::IoError::last_os_error(), path}); }
ApiError path_io(const base::IoError& error, const std::string& path) { return ApiError(ApiError::PathIo{error, path}); }

// Lists the open folder `fd`, shown as `dir`. A folder that is already being
// listed further up gives no entries.
std::expected<std::vector<DiskEntry>, ApiError> list_into(UniqueFd fd, const std::string& dir, bool recursive,
                                                          const FsAccessScope& scope, std::vector<DirId>& open_dirs) {
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) {
        return std::unexpected(path_io(dir));
    }
    DirId id(self.st_dev, self.st_ino);
    if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
        return std::vector<DiskEntry>{};
    }
    DirHandle handle(::fdopendir(fd.get()));
    if (!handle) {
        return std::unexpected(path_io(dir));
    }
    fd.release();
    int dir_fd = ::dirfd(handle.get());
    open_dirs.push_back(id);
    struct PopOnExit {
        std::vector<DirId>& ids;
        ~PopOnExit() { ids.pop_back(); }
    } pop{open_dirs};

    std::vector<DiskEntry> entries;
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(handle.get());
        if (item == nullptr) {
            if (errno != 0) {
                return std::unexpected(ApiError(ApiError::Io{base::IoError::last_os_error()}));
            }
            break;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = path_append(dir, name);
        struct stat st {};
        if (::fstatat(dir_fd, item->d_name, &st, 0) != 0) {
            continue;  // a broken link, or an entry the system will not describe
        }
        std::optional<std::vector<DiskEntry>> children;
        if (S_ISDIR(st.st_mode)) {
            children.emplace();
            if (recursive) {
                struct stat own {};
                if (::fstatat(dir_fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
                    return std::unexpected(path_io(path));
                }
                std::optional<std::expected<UniqueFd, base::IoError>> child;
                if (!S_ISLNK(own.st_mode)) {
                    // A plain subfolder, reached through the open folder.
                    UniqueFd sub(::openat(dir_fd, item->d_name,
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    if (sub.valid()) {
                        child.emplace(std::move(sub));
                    } else {
                        child.emplace(std::unexpected(base::IoError::last_os_error()));
                    }
                } else if (auto judged = fs_scope_judge(scope, path)) {
                    // A linked one, opened in the form the scope allowed.
                    child = open_judged(*judged, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
                }
                if (child) {
                    if (!*child) {
                        return std::unexpected(path_io(child->error(), path));
                    }
                    auto nested = list_into(std::move(**child), path, true, scope, open_dirs);
                    if (!nested) {
                        return std::unexpected(std::move(nested.error()));
                    }
                    children = std::move(*nested);
                }
            }
        }
        entries.push_back(DiskEntry{path, base::utf8_sanitize(name), std::move(children)});
    }
    return entries;
}

}  // namespace

std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir,
                                                               std::string_view judged, bool recursive,
                                                               const FsAccessScope& scope) {
    auto fd = open_judged(judged, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(path_io(fd.error(), dir.native()));
    }
    std::vector<DirId> open_dirs;
    return list_into(std::move(*fd), dir.native(), recursive, scope, open_dirs);
}

std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir, bool recursive,
                                                               const FsAccessScope& scope) {
    auto judged = scope_resolved_path(dir);
    if (!judged) {
        return std::unexpected(path_io(base::IoError::from_errno(ENOENT), dir.native()));
    }
    return list_directory(dir, *judged, recursive, scope);
}

std::expected<base::Json, ChainedError> serialize_disk_entry(const DiskEntry& entry) {
    const std::string& path = entry.path.native();
    if (base::utf8_sanitize(path) != path) {
        return std::unexpected(ChainedError("path contains invalid UTF-8 characters"));
    }
    base::Json object = base::Json::object();
    object["path"] = path;
    object["name"] = entry.name ? base::Json(*entry.name) : base::Json(nullptr);
    if (entry.children) {
        auto children = into_reply_json_disk_entries(*entry.children);
        if (!children) {
            return children;
        }
        object["children"] = std::move(*children);
    }
    return object;
}

std::expected<base::Json, ChainedError> into_reply_json_disk_entries(const std::vector<DiskEntry>& entries) {
    base::Json array = base::Json::array();
    for (const auto& entry : entries) {
        auto value = serialize_disk_entry(entry);
        if (!value) {
            return value;
        }
        array.push_back(std::move(*value));
    }
    return array;
}

}  // namespace zavik::core::endpoints::fs

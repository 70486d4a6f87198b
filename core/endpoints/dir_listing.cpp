#include "core/endpoints/dir_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/io_error.hpp"
#include "base/url_percent.hpp"
#include "core/paths/path_resolve.hpp"

namespace zavik::core::endpoints::fs {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using DirId = std::pair<dev_t, ino_t>;

std::expected<std::vector<DiskEntry>, ApiError> list_into(const std::string& dir, bool recursive,
                                                          const FsAccessScope& scope, std::vector<DirId>& open_dirs) {
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) {
        return std::unexpected(ApiError(ApiError::PathIo{base::IoError::last_os_error(), dir}));
    }
    struct stat self {};
    bool pushed = false;
    if (::fstat(::dirfd(handle.get()), &self) == 0) {
        open_dirs.emplace_back(self.st_dev, self.st_ino);
        pushed = true;
    }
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
        if (::stat(path.c_str(), &st) != 0) {
            continue;  // a broken link, or an entry the system will not describe
        }
        std::optional<std::vector<DiskEntry>> children;
        if (S_ISDIR(st.st_mode)) {
            children.emplace();
            if (recursive) {
                struct stat own {};
                if (::lstat(path.c_str(), &own) != 0) {
                    return std::unexpected(ApiError(ApiError::PathIo{base::IoError::last_os_error(), path}));
                }
                bool linked = S_ISLNK(own.st_mode);
                bool seen = false;
                for (const auto& id : open_dirs) {
                    seen = seen || id == DirId(st.st_dev, st.st_ino);
                }
                if (!seen && (!linked || fs_scope_check(scope, path))) {
                    auto nested = list_into(path, true, scope, open_dirs);
                    if (!nested) {
                        return std::unexpected(std::move(nested.error()));
                    }
                    children = std::move(*nested);
                }
            }
        }
        entries.push_back(DiskEntry{path, base::utf8_sanitize(name), std::move(children)});
    }
    if (pushed) {
        open_dirs.pop_back();
    }
    return entries;
}

}  // namespace

std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir, bool recursive,
                                                               const FsAccessScope& scope) {
    std::vector<DirId> open_dirs;
    return list_into(dir.native(), recursive, scope, open_dirs);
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

#include "core/endpoints/dir_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/io_error.hpp"
#include "base/url_percent.hpp"
#include "base/utf8.hpp"
#include "core/paths/path_resolve.hpp"
#include "core/scope/folder_walk.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::fs {

namespace {

using Entries = std::vector<DiskEntry>;

ApiError path_io(const base::IoError& error, const std::string& path) { return ApiError(ApiError::PathIo{error, path}); }

ApiError read_failure(const FolderReadError& failure, const std::string& path) {
    if (failure.midway) {
        return ApiError(ApiError::Io{failure.error});
    }
    return path_io(failure.error, path);
}

// One folder on the way down: its entries so far and the names still to look at.
struct Level {
    std::string path;  // as shown
    std::string name;  // its name in the folder above
    std::vector<std::string> names;
    std::size_t next = 0;
    Entries entries;
};

// Lists the open folder `fd`, shown as `dir`, and with `recursive` every
// folder below it, one level of `levels` per folder the walk is inside.
std::expected<Entries, ApiError> list_tree(UniqueFd fd, std::string dir, bool recursive, const FsAccessScope& scope) {
    FolderWalk walk;
    if (auto entered = walk.enter(std::move(fd), false); !entered) {
        return std::unexpected(path_io(entered.error(), dir));
    }
    auto names = folder_names(walk.fd());
    if (!names) {
        return std::unexpected(read_failure(names.error(), dir));
    }
    std::vector<Level> levels;
    levels.push_back(Level{std::move(dir), {}, std::move(*names), 0, {}});

    for (;;) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) {
                return std::move(level.entries);
            }
            Level done = std::move(level);
            levels.pop_back();
            if (auto left = walk.leave(); !left) {
                return std::unexpected(path_io(left.error(), levels.back().path));
            }
            levels.back().entries.emplace_back(std::move(done.path), base::utf8_sanitize(done.name),
                                               std::move(done.entries));
            continue;
        }
        const std::string name = level.names[level.next++];
        const int dir_fd = walk.fd();
        std::string path = path_append(level.path, name);
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
            continue;  // a broken link, or an entry the system will not describe
        }
        if (!S_ISDIR(st.st_mode)) {
            level.entries.emplace_back(std::move(path), base::utf8_sanitize(name));
            continue;
        }
        if (!recursive) {
            level.entries.emplace_back(std::move(path), base::utf8_sanitize(name), Entries{});
            continue;
        }
        struct stat own {};
        if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(path_io(base::IoError::last_os_error(), path));
        }
        const bool link = S_ISLNK(own.st_mode);
        std::optional<std::expected<UniqueFd, base::IoError>> child;
        if (!link) {
            // A plain subfolder, reached through the open folder.
            UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (sub.valid()) {
                child.emplace(std::move(sub));
            } else {
                child.emplace(std::unexpected(base::IoError::last_os_error()));
            }
        } else if (auto judged = fs_scope_judge(scope, path)) {
            // A linked one, opened in the form the scope allowed.
            child = open_judged(*judged, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        }
        if (!child) {
            level.entries.emplace_back(std::move(path), base::utf8_sanitize(name), Entries{});
            continue;
        }
        if (!*child) {
            return std::unexpected(path_io(child->error(), path));
        }
        auto entered = walk.enter(std::move(**child), !link);
        if (!entered) {
            return std::unexpected(path_io(entered.error(), path));
        }
        if (*entered == FolderWalk::Entered::already_on_walk) {
            level.entries.emplace_back(std::move(path), base::utf8_sanitize(name), Entries{});
            continue;
        }
        auto sub_names = folder_names(walk.fd());
        if (!sub_names) {
            return std::unexpected(read_failure(sub_names.error(), path));
        }
        Level sub{std::move(path), name, std::move(*sub_names), 0, {}};
        levels.push_back(std::move(sub));  // `level` is not used past this point
    }
}

// The JSON object of one entry, appended to `array`; gives the entry's
// "children" array to fill, or null when it has none.
std::expected<base::Json*, ChainedError> append_object(const DiskEntry& entry, base::Json& array) {
    const std::string& path = entry.path;
    if (base::utf8_valid_prefix(path) != path.size()) {
        return std::unexpected(ChainedError("path contains invalid UTF-8 characters"));
    }
    base::Json object = base::Json::object();
    object["path"] = path;
    object["name"] = entry.name ? base::Json(*entry.name) : base::Json(nullptr);
    if (entry.children) {
        object["children"] = base::Json::array();
    }
    array.push_back(std::move(object));
    // The object's members live in its own storage, which stays put when
    // `array` grows.
    base::Json& added = array.back();
    return entry.children ? &added["children"] : nullptr;
}

// Appends the objects of `entries` and of everything below them to `array`,
// one level of the stack per level of the tree.
std::expected<void, ChainedError> append_objects(const Entries& entries, base::Json& array) {
    struct Open {
        const Entries* entries;
        std::size_t next;
        base::Json* array;
    };
    std::vector<Open> open{{&entries, 0, &array}};
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.entries->size()) {
            open.pop_back();
            continue;
        }
        const DiskEntry& entry = (*top.entries)[top.next++];
        auto children = append_object(entry, *top.array);
        if (!children) {
            return std::unexpected(std::move(children.error()));
        }
        if (*children != nullptr) {
            open.push_back(Open{&*entry.children, 0, *children});
        }
    }
    return {};
}

}  // namespace

DiskEntry::DiskEntry(std::string path, std::optional<std::string> name,
                     std::optional<std::vector<DiskEntry>> children)
    : path(std::move(path)), name(std::move(name)), children(std::move(children)) {}

DiskEntry::~DiskEntry() {
    if (!children || children->empty()) {
        return;
    }
    // Each entry taken from the pile gives up its children to the pile
    // before it goes, so none that goes holds any.
    Entries pile = std::move(*children);
    children.reset();
    while (!pile.empty()) {
        DiskEntry last = std::move(pile.back());
        pile.pop_back();
        if (last.children) {
            for (auto& child : *last.children) {
                pile.push_back(std::move(child));
            }
            last.children.reset();
        }
    }
}

std::expected<std::vector<DiskEntry>, ApiError> list_directory(const std::filesystem::path& dir,
                                                               std::string_view judged, bool recursive,
                                                               const FsAccessScope& scope) {
    auto fd = open_judged(judged, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(path_io(fd.error(), dir.native()));
    }
    return list_tree(std::move(*fd), dir.native(), recursive, scope);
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
    base::Json holder = base::Json::array();
    auto children = append_object(entry, holder);
    if (!children) {
        return std::unexpected(std::move(children.error()));
    }
    if (*children != nullptr) {
        if (auto r = append_objects(*entry.children, **children); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return std::move(holder.back());
}

std::expected<base::Json, ChainedError> into_reply_json_disk_entries(const std::vector<DiskEntry>& entries) {
    base::Json array = base::Json::array();
    if (auto r = append_objects(entries, array); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return array;
}

}  // namespace zavik::core::endpoints::fs

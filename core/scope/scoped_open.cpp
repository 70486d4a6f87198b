/*
 * Opens, creates and checks files by a path that was already resolved, refusing symbolic links
 * along the way. An open first tries openat2, which resolves the whole path in one call; where the
 * kernel lacks it, the path is walked one folder descriptor at a time, and an atomic flag
 * remembers the outcome for the whole process. Entry lookup builds on that open, while folder
 * creation always walks, since it may have to add parts as it goes. The public functions that take
 * a path check its form before touching the file system.
 */
#include "core/scope/scoped_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zavik::core {

namespace {

using base::IoError;

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The parts are
// views into `path`, which must outlive them; open_judged_entry relies on this for its pointer
// arithmetic.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

bool judged_form(std::string_view path) {
    if (!path.starts_with('/')) {
        return false;
    }
    for (auto part : parts_of(path)) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

// An O_PATH open may hand back the link itself; the walk never stands on one.
std::expected<UniqueFd, IoError> refuse_link(UniqueFd fd, int flags) {
    // Without O_PATH, the O_NOFOLLOW that the callers add already makes the open of a link fail,
    // so only O_PATH descriptors need the fstat.
    if ((flags & O_PATH) != 0) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return std::unexpected(IoError::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) {
            return os_error(ELOOP);
        }
    }
    return fd;
}

// 1: the kernel resolves without links in one call; 0: not known yet;
// -1: no openat2 here, walk part by part.
std::atomic<int> g_openat2{0};

std::expected<UniqueFd, IoError> open_in_one_call(std::string_view path, int flags, mode_t mode, bool& unsupported) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // O_NOFOLLOW guards the last part only; these flags extend the refusal to the folders before
    // it.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string text(path);
    for (;;) {
        long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        // Only ENOSYS means that the call itself is missing. Another error is the answer for this
        // path and must not trigger the fallback.
        unsupported = errno == ENOSYS;
        return std::unexpected(IoError::last_os_error());
    }
}

// One step of a walk: the folder `name` inside `dir`, never a link.
std::expected<UniqueFd, IoError> step_into(int dir, std::string_view part) {
    std::string name(part);
    UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
        // O_PATH with O_NOFOLLOW may report a link as "not a directory":
        // name it for what it is.
        int code = errno;
        struct stat st {};
        // `code` was saved beforehand because fstatat may overwrite errno. If this check fails,
        // the original error is reported.
        if (code == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            code = ELOOP;
        }
        return os_error(code);
    }
    return refuse_link(std::move(next), O_PATH);
}

std::expected<UniqueFd, IoError> open_root() {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    return root;
}

std::expected<UniqueFd, IoError> open_part_by_part(std::string_view path, int flags, mode_t mode) {
    auto parts = parts_of(path);
    auto dir = open_root();
    if (!dir) {
        return dir;
    }
    // For "/" there are no parts, so "." opens the root itself with the caller's flags.
    std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
    // Only the folders before the last part are stepped through. Writing `i + 1 < size` avoids the
    // unsigned wrap that `size - 1` would have on an empty list.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = step_into(dir->get(), parts[i]);
        if (!next) {
            return next;
        }
        *dir = std::move(*next);
    }
    UniqueFd fd(::openat(dir->get(), last.c_str(), flags, mode));
    if (!fd.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    return fd;
}

}  // namespace

std::expected<UniqueFd, IoError> open_judged(std::string_view judged, int flags, mode_t mode) {
    if (!judged_form(judged)) {
        return os_error(ENOENT);
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    // Relaxed order is enough, since the flag guards no other data: threads that race here at
    // worst each try openat2 once.
    if (g_openat2.load(std::memory_order_relaxed) >= 0) {
        bool unsupported = false;
        auto fd = open_in_one_call(judged, flags, mode, unsupported);
        if (!unsupported) {
            // A failed open such as ENOENT also proves that the kernel has openat2, so the flag is
            // set before the result is looked at.
            g_openat2.store(1, std::memory_order_relaxed);
            if (!fd) {
                return fd;
            }
            return refuse_link(std::move(*fd), flags);
        }
        g_openat2.store(-1, std::memory_order_relaxed);
    }
    return open_judged_by_parts(judged, flags, mode);
}

std::expected<UniqueFd, IoError> open_judged_by_parts(std::string_view judged, int flags, mode_t mode) {
    if (!judged_form(judged)) {
        return os_error(ENOENT);
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    auto fd = open_part_by_part(judged, flags, mode);
    if (!fd) {
        return fd;
    }
    return refuse_link(std::move(*fd), flags);
}

std::expected<JudgedEntry, IoError> open_judged_entry(std::string_view judged) {
    if (!judged_form(judged)) {
        return os_error(ENOENT);
    }
    auto parts = parts_of(judged);
    if (parts.empty()) {
        return os_error(EBUSY);  // the root is no entry of a folder
    }
    std::string_view name = parts.back();
    // The parent is everything before the last name: "/a/b/" gives the parent "/a/" and the name
    // "b", and "/b" gives the parent "/". The entry itself is neither opened nor checked, so it
    // may be missing or be a link.
    std::string_view parent = judged.substr(0, static_cast<std::size_t>(name.data() - judged.data()));
    auto dir = open_judged(parent, O_PATH | O_DIRECTORY);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return JudgedEntry{std::move(*dir), std::string(name)};
}

std::expected<void, IoError> create_judged_directories(std::string_view judged) {
    if (!judged_form(judged)) {
        return os_error(ENOENT);
    }
    auto dir = open_root();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    for (auto part : parts_of(judged)) {
        auto next = step_into(dir->get(), part);
        // Only a missing part is created; ELOOP, ENOTDIR and other errors end the walk. Folders
        // made before a later failure stay in place.
        if (!next && next.error().raw_os_error() == ENOENT) {
            std::string name(part);
            // EEXIST is accepted because another process may create the part between the two
            // steps. The second step_into then decides whether what is there is a folder and not a
            // link. The process umask narrows the 0777.
            if (::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(IoError::last_os_error());
            }
            next = step_into(dir->get(), part);
        }
        if (!next) {
            return std::unexpected(next.error());
        }
        *dir = std::move(*next);
    }
    return {};
}

std::expected<void, IoError> require_regular_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
        return os_error(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return os_error(EINVAL);
    }
    int status = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is dropped only once the descriptor is known to be a regular file. If the flags
    // cannot be read, they stay as they are and the check still succeeds.
    if (status >= 0 && (status & O_NONBLOCK) != 0) {
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return {};
}

}  // namespace zavik::core

#include "core/endpoints/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/url_percent.hpp"
#include "core/endpoints/dir_listing.hpp"

namespace zavik::core::endpoints::fs {

namespace {

using base::IoError;
using Path = std::filesystem::path;
using Result = std::expected<base::Json, ChainedError>;

// Paths in texts: bytes that are not UTF-8 show as U+FFFD.
std::string display(const Path& path) { return base::utf8_sanitize(path.native()); }

std::unexpected<ChainedError> io_failure(const IoError& error, std::string context) {
    return std::unexpected(ChainedError::with_context(error, std::move(context)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::expected<std::vector<std::uint8_t>, IoError> read_whole(const Path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

bool is_utf8(std::string_view text) { return base::utf8_sanitize(text) == text; }

std::expected<void, IoError> remove_contents(int dir_fd) {
    int own = ::dup(dir_fd);
    if (own < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        auto error = IoError::last_os_error();
        ::close(own);
        return std::unexpected(error);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                return std::unexpected(IoError::last_os_error());
            }
            return {};
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // unlinkat removes files and links themselves; only a real directory
        // refuses it, and that one is opened without following links.
        if (::unlinkat(dir_fd, item->d_name, 0) == 0) {
            continue;
        }
        if (errno != EISDIR) {
            return std::unexpected(IoError::last_os_error());
        }
        Fd child(::openat(dir_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
            return std::unexpected(IoError::last_os_error());
        }
        if (auto r = remove_contents(child.get()); !r) {
            return r;
        }
        if (::unlinkat(dir_fd, item->d_name, AT_REMOVEDIR) != 0) {
            return std::unexpected(IoError::last_os_error());
        }
    }
}

std::expected<void, IoError> write_all(int fd, const std::vector<std::uint8_t>& contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            return std::unexpected(IoError(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string base_dir_text(std::uint16_t dir) {
    auto code = base_directory_from_code(dir);
    if (!code) {
        return "None";
    }
    return fmt::format("Some({})", base_directory_name(*code));
}

struct Runner {
    const PathEnv& env;
    const FsAccessScope& scope;

    std::expected<Path, ChainedError> scoped(Path path, std::uint16_t dir) const {
        auto free = new_traversal_free_path(std::move(path));
        if (!free) {
            return std::unexpected(ChainedError(std::string(free.error())));
        }
        return fs_scoped_path(env, scope, std::move(*free), dir);
    }

    static std::uint16_t dir_of(const std::optional<FileOperationOptions>& o) { return o ? o->dir : 0; }
    static std::uint16_t dir_of(const std::optional<DirOperationOptions>& o) { return o ? o->dir : 0; }
    static bool recursive(const std::optional<DirOperationOptions>& o) { return o && o->recursive; }

    Result operator()(ReadFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto bytes = read_whole(*r);
        if (!bytes) {
            return io_failure(bytes.error(), fmt::format("path: {}", display(*r)));
        }
        base::Json array = base::Json::array();
        array.get_ref<base::Json::array_t&>().reserve(bytes->size());
        for (auto b : *bytes) {
            array.push_back(b);
        }
        return array;
    }

    Result operator()(ReadTextFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto bytes = read_whole(*r);
        if (!bytes) {
            return io_failure(bytes.error(), fmt::format("path: {}", display(*r)));
        }
        std::string text(bytes->begin(), bytes->end());
        if (!is_utf8(text)) {
            return io_failure(IoError(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"),
                              fmt::format("path: {}", display(*r)));
        }
        return base::Json(std::move(text));
    }

    Result operator()(WriteFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        bool append = c.options && c.options->append.value_or(false);
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        Fd fd(::open(r->c_str(), flags, 0666));
        if (!fd.valid()) {
            return io_failure(IoError::last_os_error(), fmt::format("path: {}", display(*r)));
        }
        if (auto w = write_all(fd.get(), c.contents); !w) {
            return std::unexpected(ChainedError::from_error(w.error()));
        }
        return base::Json(nullptr);
    }

    Result operator()(ReadDir& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto entries = list_directory(*r, recursive(c.options), scope);
        if (!entries) {
            return std::unexpected(ChainedError::from_error(entries.error()));
        }
        return into_reply_json_disk_entries(*entries);
    }

    Result operator()(CopyFile& c) const {
        auto s = scoped(std::move(c.source), dir_of(c.options));
        if (!s) {
            return std::unexpected(s.error());
        }
        auto t = scoped(std::move(c.destination), dir_of(c.options));
        if (!t) {
            return std::unexpected(t.error());
        }
        std::error_code ec;
        std::filesystem::copy_file(*s, *t, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            return io_failure(IoError::from_error_code(ec), fmt::format("source: {}, dest: {}", display(*s), display(*t)));
        }
        return base::Json(nullptr);
    }

    Result operator()(CreateDir& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (recursive(c.options)) {
            std::error_code ec;
            std::filesystem::create_directories(*r, ec);
            if (ec) {
                return io_failure(IoError::from_error_code(ec), fmt::format("path: {}", display(*r)));
            }
        } else if (::mkdir(r->c_str(), 0777) != 0) {
            return io_failure(IoError::last_os_error(), fmt::format("path: {} (non recursive)", display(*r)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RemoveDir& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (recursive(c.options)) {
            if (auto removed = remove_dir_all(*r); !removed) {
                return io_failure(removed.error(), fmt::format("path: {}", display(*r)));
            }
        } else if (::rmdir(r->c_str()) != 0) {
            return io_failure(IoError::last_os_error(), fmt::format("path: {} (non recursive)", display(*r)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RemoveFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (::unlink(r->c_str()) != 0) {
            return io_failure(IoError::last_os_error(), fmt::format("path: {}", display(*r)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RenameFile& c) const {
        auto a = scoped(std::move(c.oldPath), dir_of(c.options));
        if (!a) {
            return std::unexpected(a.error());
        }
        auto b = scoped(std::move(c.newPath), dir_of(c.options));
        if (!b) {
            return std::unexpected(b.error());
        }
        if (::rename(a->c_str(), b->c_str()) != 0) {
            return io_failure(IoError::last_os_error(), fmt::format("old: {}, new: {}", display(*a), display(*b)));
        }
        return base::Json(nullptr);
    }

    Result operator()(Exists& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        struct stat st {};
        return base::Json(::stat(r->c_str(), &st) == 0);
    }
};

}  // namespace

std::expected<Path, ChainedError> fs_scoped_path(const PathEnv& env, const FsAccessScope& scope,
                                                 TraversalFreePath path, std::uint16_t dir) {
    Path given = std::move(path).into_path();
    auto resolved = resolve_base_path(env.settings, env.package, env.env, given.native(), dir);
    if (!resolved) {
        return std::unexpected(ChainedError::with_context(
            resolved.error(), fmt::format("path: {}, base dir: {}", display(given), base_dir_text(dir))));
    }
    if (!fs_scope_check(scope, *resolved)) {
        return std::unexpected(core_error_to_chained_error(CoreError(CoreError::PathNotAllowed{*resolved})));
    }
    return std::move(*resolved);
}

std::expected<void, IoError> remove_dir_all(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(IoError::last_os_error());
        }
        return {};
    }
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    if (auto r = remove_contents(dir.get()); !r) {
        return r;
    }
    if (::rmdir(path.c_str()) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

Result fs_cmd_run(Cmd cmd, const PathEnv& env, const FsAccessScope& scope) {
    return std::visit(Runner{env, scope}, cmd);
}

}  // namespace zavik::core::endpoints::fs

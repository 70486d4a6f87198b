#include "core/endpoints/fs.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/url_percent.hpp"
#include "base/utf8.hpp"
#include "core/endpoints/dir_listing.hpp"
#include "core/pages/reply.hpp"
#include "core/scope/bounded_file.hpp"
#include "core/scope/folder_walk.hpp"
#include "core/scope/scoped_open.hpp"

namespace zavik::core::endpoints::fs {

namespace {

using base::IoError;
using Path = std::filesystem::path;
using Result = std::expected<base::Json, ChainedError>;
using HeldResult = std::expected<HeldValue, ChainedError>;

// Paths in texts: bytes that are not UTF-8 show as U+FFFD.
std::string display(const Path& path) { return base::utf8_sanitize(path.native()); }

std::unexpected<ChainedError> io_failure(const IoError& error, std::string context) {
    return std::unexpected(ChainedError::with_context(error, std::move(context)));
}

std::unexpected<ChainedError> not_allowed(const Path& path) {
    return std::unexpected(core_error_to_chained_error(CoreError(CoreError::PathNotAllowed{path})));
}

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// Where a regular file is read or written: opened without blocking, so that a
// FIFO never holds the worker, and refused unless it is a regular file.
std::expected<UniqueFd, IoError> open_regular(std::string_view judged, int flags, mode_t mode = 0) {
    return open_regular_judged(judged, flags, mode);
}

// The most bytes of a file whose answer can reach the page as one script:
// a byte is at least one digit and a comma, a text's byte one character.
constexpr std::size_t kScriptRoom = kMaxScriptBytes - 512;
constexpr std::uint64_t kMostFileBytes = kScriptRoom / 2;
constexpr std::uint64_t kMostTextBytes = kScriptRoom - 2;

IoError too_large_to_answer(std::uint64_t size, std::uint64_t most) {
    return IoError(base::IoErrorKind::FileTooLarge,
                   fmt::format("the file is too large to answer: {} bytes, and an answer holds at most {}", size, most));
}

FileReadBound answer_bound(std::uint64_t most, base::Share share) {
    return FileReadBound{most, [most](std::uint64_t size) { return too_large_to_answer(size, most); }, {}, nullptr,
                         std::move(share)};
}

// Checked in place: a large text is not copied to be judged.
bool is_utf8(std::string_view text) { return base::utf8_valid_prefix(text) == text.size(); }

std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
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

// The system's file copy: content and permissions, an existing target
// replaced. Both ends must be regular files, as the standard copy has it
// (EINVAL otherwise), and a file is never copied onto itself (EEXIST), which
// would empty it.
std::expected<void, IoError> copy_regular(std::string_view source, std::string_view target) {
    auto in = open_regular(source, O_RDONLY);
    if (!in) {
        return std::unexpected(in.error().raw_os_error() == EISDIR ? IoError::from_errno(EINVAL) : in.error());
    }
    struct stat from {};
    if (::fstat(in->get(), &from) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // Not cut on opening: the target is checked first.
    auto out = open_regular(target, O_WRONLY | O_CREAT, from.st_mode & 07777);
    if (!out) {
        // A folder, or a FIFO without a reader (ENXIO): no regular file.
        auto code = out.error().raw_os_error();
        return std::unexpected(code == EISDIR || code == ENXIO ? IoError::from_errno(EINVAL) : out.error());
    }
    struct stat to {};
    if (::fstat(out->get(), &to) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
        return os_error(EEXIST);
    }
    if (::ftruncate(out->get(), 0) != 0 || ::fchmod(out->get(), from.st_mode & 07777) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    bool plain = false;
    for (;;) {
        if (!plain) {
            ssize_t n = ::sendfile(out->get(), in->get(), nullptr, 1 << 30);
            if (n > 0) {
                continue;
            }
            if (n == 0) {
                return {};
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                return std::unexpected(IoError::last_os_error());
            }
            plain = true;
        }
        std::uint8_t buffer[65536];
        ssize_t n = ::read(in->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            return {};
        }
        if (auto w = write_all(out->get(), buffer, static_cast<std::size_t>(n)); !w) {
            return w;
        }
    }
}

// A recursive removal removes only what the scope allows: every entry below
// the folder is judged by its text under the folder's judged form (nothing is
// followed, so that text names exactly the entry), through the scope's state
// after its folder's text, so that an entry costs its name at any depth. A
// refused entry stops the removal, before anything is gone when it is found
// in the first pass, and before it is touched when it appeared since.
struct Refused {
    std::string path;  // as texts show it
};
using Removal = std::expected<void, std::variant<IoError, Refused>>;

std::unexpected<std::variant<IoError, Refused>> removal_error(IoError error) {
    return std::unexpected(std::variant<IoError, Refused>(std::move(error)));
}

std::expected<UniqueFd, IoError> open_subfolder(int dir_fd, const char* name) {
    UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child.valid()) {
        return std::unexpected(IoError::last_os_error());
    }
    return child;
}

// Walks the tree below the open folder `root` depth first, without
// recursion and with few folders open, whatever its depth. `judged` and
// `shown` hold the folder's texts; `visit` gets each entry's folder, name,
// the scope's state for it and its texts, and answers the entry's folder
// when the walk is to enter it (opened through `dir_fd`), else an invalid
// descriptor; `left` gets a folder's parent and name once the walk has left
// it.
template <typename Visit, typename Left>
Removal walk_tree(UniqueFd root, const FsAccessScope& scope, std::string judged, std::string shown, Visit&& visit,
                  Left&& left) {
    struct Level {
        std::string name;  // in the folder above
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t judged_size = 0;  // the folder's own texts
        std::size_t shown_size = 0;
        FsScopeWalk judge;  // the scope after the folder's judged text
    };
    FolderWalk walk;
    std::vector<Level> levels;
    auto enter = [&](UniqueFd fd, std::string name, FsScopeWalk state) -> Removal {
        auto entered = walk.enter(std::move(fd), !levels.empty());
        if (!entered) {
            return removal_error(entered.error());
        }
        if (*entered == FolderWalk::Entered::already_on_walk) {
            return removal_error(IoError::from_errno(ELOOP));  // a bind mount of a folder above
        }
        auto names = folder_names(walk.fd());
        if (!names) {
            return removal_error(names.error().error);
        }
        levels.push_back(Level{std::move(name), std::move(*names), 0, judged.size(), shown.size(), std::move(state)});
        return {};
    };
    if (auto r = enter(std::move(root), {}, FsScopeWalk(scope, judged)); !r) {
        return r;
    }
    for (;;) {
        Level& level = levels.back();
        judged.resize(level.judged_size);
        shown.resize(level.shown_size);
        if (level.next == level.names.size()) {
            if (levels.size() == 1) {
                return {};
            }
            std::string name = std::move(level.name);
            levels.pop_back();
            if (auto up = walk.leave(); !up) {
                return removal_error(up.error());
            }
            if (auto r = left(walk.fd(), name.c_str()); !r) {
                return r;
            }
            continue;
        }
        std::string name = level.names[level.next++];
        for (std::string* text : {&judged, &shown}) {
            if (!text->empty() && text->back() != '/') {
                text->push_back('/');
            }
            text->append(name);
        }
        FsScopeWalk state = level.judge.entry(name);
        auto sub = visit(walk.fd(), name.c_str(), state, judged, shown);
        if (!sub) {
            return std::unexpected(std::move(sub.error()));
        }
        if (sub->valid()) {
            // `level` is not used past this point.
            if (auto r = enter(std::move(*sub), std::move(name), std::move(state)); !r) {
                return r;
            }
        }
    }
}

using Visited = std::expected<UniqueFd, std::variant<IoError, Refused>>;

struct TreeRemoval {
    const FsAccessScope& scope;

    Removal judge(const FsScopeWalk& state, const std::string& judged, const std::string& shown) const {
        if (!state.allowed(judged)) {
            return std::unexpected(std::variant<IoError, Refused>(Refused{shown}));
        }
        return {};
    }

    static Visited visit_error(IoError error) { return std::unexpected(std::variant<IoError, Refused>(std::move(error))); }

    // The first pass: every entry allowed?
    Removal check(UniqueFd dir, const std::string& judged, const std::string& shown) const {
        return walk_tree(
            std::move(dir), scope, judged, shown,
            [&](int dir_fd, const char* name, const FsScopeWalk& state, const std::string& entry,
                const std::string& entry_shown) -> Visited {
                if (auto r = judge(state, entry, entry_shown); !r) {
                    return std::unexpected(std::move(r.error()));
                }
                struct stat st {};
                if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        return UniqueFd();  // gone meanwhile
                    }
                    return visit_error(IoError::last_os_error());
                }
                if (!S_ISDIR(st.st_mode)) {
                    return UniqueFd();
                }
                auto child = open_subfolder(dir_fd, name);
                if (!child) {
                    return visit_error(child.error());
                }
                return std::move(*child);
            },
            [](int, const char*) -> Removal { return {}; });
    }

    Removal remove_contents(UniqueFd dir, const std::string& judged, const std::string& shown) const {
        return walk_tree(
            std::move(dir), scope, judged, shown,
            [&](int dir_fd, const char* name, const FsScopeWalk& state, const std::string& entry,
                const std::string& entry_shown) -> Visited {
                if (auto r = judge(state, entry, entry_shown); !r) {
                    return std::unexpected(std::move(r.error()));
                }
                // unlinkat removes files and links themselves; only a real
                // folder refuses it, and that one is opened without following.
                if (::unlinkat(dir_fd, name, 0) == 0) {
                    return UniqueFd();
                }
                if (errno != EISDIR) {
                    return visit_error(IoError::last_os_error());
                }
                auto child = open_subfolder(dir_fd, name);
                if (!child) {
                    return visit_error(child.error());
                }
                return std::move(*child);
            },
            [](int parent_fd, const char* name) -> Removal {
                if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
                    return removal_error(IoError::last_os_error());
                }
                return {};
            });
    }

    // Removes the judged entry and everything below it; a link is removed
    // itself, without touching its target.
    Removal remove_all(const std::string& judged, const std::string& shown) const {
        auto entry = open_judged_entry(judged);
        if (!entry) {
            return removal_error(entry.error());
        }
        const char* name = entry->name.c_str();
        struct stat st {};
        if (::fstatat(entry->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return removal_error(IoError::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) {
            if (::unlinkat(entry->dir.get(), name, 0) != 0) {
                return removal_error(IoError::last_os_error());
            }
            return {};
        }
        auto dir = open_subfolder(entry->dir.get(), name);
        if (!dir) {
            return removal_error(dir.error());
        }
        // Both passes walk this very folder.
        UniqueFd again(::dup(dir->get()));
        if (!again.valid()) {
            return removal_error(IoError::last_os_error());
        }
        if (auto r = check(std::move(*dir), judged, shown); !r) {
            return r;
        }
        if (auto r = remove_contents(std::move(again), judged, shown); !r) {
            return r;
        }
        if (::unlinkat(entry->dir.get(), name, AT_REMOVEDIR) != 0) {
            return removal_error(IoError::last_os_error());
        }
        return {};
    }
};

// The *at call `act` on the judged entry's folder and name.
template <typename Act>
std::expected<void, IoError> on_entry(const std::string& judged, Act&& act) {
    auto entry = open_judged_entry(judged);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    if (act(entry->dir.get(), entry->name.c_str()) != 0) {
        return std::unexpected(IoError::last_os_error());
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
    // Where file contents are held for the page (its page's share).
    base::Share share;

    // The scope's gate: the path judged with its links followed.
    std::expected<JudgedPath, ChainedError> scoped(Path path, std::uint16_t dir) const {
        auto free = new_traversal_free_path(std::move(path));
        if (!free) {
            return std::unexpected(ChainedError(std::string(free.error())));
        }
        return fs_judged_path(env, scope, std::move(*free), dir);
    }

    // For operations on the entry itself: the gate above, and the entry
    // judged where it stands. `judged` becomes the entry's form.
    std::expected<JudgedPath, ChainedError> scoped_entry(Path path, std::uint16_t dir) const {
        auto r = scoped(std::move(path), dir);
        if (!r) {
            return r;
        }
        auto entry = fs_scope_judge_entry(scope, r->path);
        if (!entry) {
            return not_allowed(r->path);
        }
        r->judged = std::move(*entry);
        return r;
    }

    static std::uint16_t dir_of(const std::optional<FileOperationOptions>& o) { return o ? o->dir : 0; }
    static std::uint16_t dir_of(const std::optional<DirOperationOptions>& o) { return o ? o->dir : 0; }
    static bool recursive(const std::optional<DirOperationOptions>& o) { return o && o->recursive; }

    // File contents go to the page with the room they hold in the budget.
    HeldResult operator()(ReadFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto fd = open_regular(r->judged, O_RDONLY);
        auto read = fd ? read_bounded_file(fd->get(), answer_bound(kMostFileBytes, share))
                       : std::expected<base::Held<std::vector<std::uint8_t>>, IoError>(std::unexpected(fd.error()));
        if (!read) {
            return io_failure(read.error(), fmt::format("path: {}", display(r->path)));
        }
        return HeldValue{base::byte_array(std::move(read->value)), std::move(read->room)};
    }

    HeldResult operator()(ReadTextFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto fd = open_regular(r->judged, O_RDONLY);
        auto read = fd ? read_bounded_text_file(fd->get(), answer_bound(kMostTextBytes, share))
                       : std::expected<base::Held<std::string>, IoError>(std::unexpected(fd.error()));
        if (!read) {
            return io_failure(read.error(), fmt::format("path: {}", display(r->path)));
        }
        if (!is_utf8(read->value)) {
            return io_failure(IoError(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"),
                              fmt::format("path: {}", display(r->path)));
        }
        // The text is taken as it was read, with no copy: its room is the
        // buffer's.
        return HeldValue{base::Json(std::move(read->value)), std::move(read->room)};
    }

    Result operator()(WriteFile& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        bool append = c.options && c.options->append.value_or(false);
        // Cut only once the file is known to be a regular one.
        auto fd = open_regular(r->judged, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), 0666);
        if (fd && !append && ::ftruncate(fd->get(), 0) != 0) {
            fd = std::unexpected(IoError::last_os_error());
        }
        if (!fd) {
            return io_failure(fd.error(), fmt::format("path: {}", display(r->path)));
        }
        if (auto w = write_all(fd->get(), c.contents.data(), c.contents.size()); !w) {
            return std::unexpected(ChainedError::from_error(w.error()));
        }
        return base::Json(nullptr);
    }

    Result operator()(ReadDir& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        auto entries = list_directory(r->path, r->judged, recursive(c.options), scope);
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
        // The target is written where the gate's judgement points (through a
        // link inside the grant, as before), but only when the entry itself
        // stands inside the grant too.
        auto t = scoped(std::move(c.destination), dir_of(c.options));
        if (!t) {
            return std::unexpected(t.error());
        }
        if (!fs_scope_judge_entry(scope, t->path)) {
            return not_allowed(t->path);
        }
        if (auto copied = copy_regular(s->judged, t->judged); !copied) {
            return io_failure(copied.error(),
                              fmt::format("source: {}, dest: {}", display(s->path), display(t->path)));
        }
        return base::Json(nullptr);
    }

    Result operator()(CreateDir& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (recursive(c.options)) {
            if (auto made = create_judged_directories(r->judged); !made) {
                return io_failure(made.error(), fmt::format("path: {}", display(r->path)));
            }
        } else if (auto made = on_entry(r->judged, [](int dir, const char* name) { return ::mkdirat(dir, name, 0777); });
                   !made) {
            return io_failure(made.error(), fmt::format("path: {} (non recursive)", display(r->path)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RemoveDir& c) const {
        auto r = scoped_entry(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (recursive(c.options)) {
            auto removed = TreeRemoval{scope}.remove_all(r->judged, r->path.native());
            if (!removed) {
                if (auto* refused = std::get_if<Refused>(&removed.error())) {
                    return not_allowed(refused->path);
                }
                return io_failure(std::get<IoError>(removed.error()), fmt::format("path: {}", display(r->path)));
            }
        } else if (auto gone = on_entry(r->judged,
                                        [](int dir, const char* name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
                   !gone) {
            return io_failure(gone.error(), fmt::format("path: {} (non recursive)", display(r->path)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RemoveFile& c) const {
        auto r = scoped_entry(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        if (auto gone = on_entry(r->judged, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); }); !gone) {
            return io_failure(gone.error(), fmt::format("path: {}", display(r->path)));
        }
        return base::Json(nullptr);
    }

    Result operator()(RenameFile& c) const {
        auto a = scoped_entry(std::move(c.oldPath), dir_of(c.options));
        if (!a) {
            return std::unexpected(a.error());
        }
        auto b = scoped_entry(std::move(c.newPath), dir_of(c.options));
        if (!b) {
            return std::unexpected(b.error());
        }
        auto renamed = [&]() -> std::expected<void, IoError> {
            auto from = open_judged_entry(a->judged);
            if (!from) {
                return std::unexpected(from.error());
            }
            auto to = open_judged_entry(b->judged);
            if (!to) {
                return std::unexpected(to.error());
            }
            if (::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
                return std::unexpected(IoError::last_os_error());
            }
            return {};
        }();
        if (!renamed) {
            return io_failure(renamed.error(), fmt::format("old: {}, new: {}", display(a->path), display(b->path)));
        }
        return base::Json(nullptr);
    }

    Result operator()(Exists& c) const {
        auto r = scoped(std::move(c.path), dir_of(c.options));
        if (!r) {
            return std::unexpected(r.error());
        }
        return base::Json(open_judged(r->judged, O_PATH).has_value());
    }
};

}  // namespace

std::expected<JudgedPath, ChainedError> fs_judged_path(const PathEnv& env, const FsAccessScope& scope,
                                                       TraversalFreePath path, std::uint16_t dir) {
    Path given = std::move(path).into_path();
    auto resolved = resolve_base_path(env.settings, env.package, env.env, given.native(), dir);
    if (!resolved) {
        return std::unexpected(ChainedError::with_context(
            resolved.error(), fmt::format("path: {}, base dir: {}", display(given), base_dir_text(dir))));
    }
    auto judged = fs_scope_judge(scope, *resolved);
    if (!judged) {
        return not_allowed(*resolved);
    }
    return JudgedPath{std::move(*resolved), std::move(*judged)};
}

std::expected<Path, ChainedError> fs_scoped_path(const PathEnv& env, const FsAccessScope& scope,
                                                 TraversalFreePath path, std::uint16_t dir) {
    auto judged = fs_judged_path(env, scope, std::move(path), dir);
    if (!judged) {
        return std::unexpected(judged.error());
    }
    return std::move(judged->path);
}

std::expected<HeldValue, ChainedError> fs_cmd_run_held(Cmd cmd, const PathEnv& env, const FsAccessScope& scope,
                                                       base::Share share) {
    return std::visit(
        [&](auto& c) -> HeldResult {
            auto done = Runner{env, scope, std::move(share)}(c);
            if constexpr (std::is_same_v<decltype(done), HeldResult>) {
                return done;
            } else {
                if (!done) return std::unexpected(std::move(done.error()));
                return HeldValue{std::move(*done), {}};
            }
        },
        cmd);
}

Result fs_cmd_run(Cmd cmd, const PathEnv& env, const FsAccessScope& scope) {
    auto done = fs_cmd_run_held(std::move(cmd), env, scope);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(done->value);
}

}  // namespace zavik::core::endpoints::fs

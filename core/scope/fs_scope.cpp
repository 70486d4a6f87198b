/*
 * Decides which file paths a scope admits, by bringing a path to its resolved form on disk and
 * matching that text against two sets of glob patterns, deny before allow. The sets are filled
 * from the configuration when a scope is built, and later by grants, which add escaped literal
 * patterns to the allow set and then tell the listeners. Single checks resolve the path and match
 * the whole text, while a tree walk keeps a cursor for each pattern and feeds it one entry name at
 * a time. Each set has its own lock, and patterns are only ever appended, so an index or a cursor
 * taken under the lock stays good after it is released.
 */
#include "core/scope/fs_scope.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/url_percent.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/paths/base_directory.hpp"
#include "core/paths/path_resolve.hpp"

namespace zavik::core {

// Reaches the private shared state for the free functions here. The references are mutable
// although the scope is const, because constness stops at the shared pointers; that is how grants
// can take a const scope.
struct FsScopeAccess {
    static FsAccessScope::PatternSet& allow(const FsAccessScope& s) { return *s.allow_set_; }
    static FsAccessScope::PatternSet& deny(const FsAccessScope& s) { return *s.deny_set_; }
    static FsAccessScope::ListenerTable& listeners(const FsAccessScope& s) { return *s.listener_table_; }
    static std::atomic<std::uint64_t>& matched_bytes(const FsAccessScope& s) { return *s.matched_bytes_; }
    using PatternSet = FsAccessScope::PatternSet;
};

namespace {

using PatternSet = FsScopeAccess::PatternSet;
using Kind = PathComponent::Kind;

CoreError glob_error(const base::GlobPatternError& error) {
    return CoreError(CoreError::GlobPattern{base::BoxedError::from(error)});
}

// Compiles and adds one pattern text; a text already in the set changes
// nothing. The caller holds the set's lock.
std::expected<void, CoreError> add_compiled(PatternSet& set, const std::string& text) {
    // Checked before compiling, so a repeated grant costs a lookup and adds no second pattern for
    // each later match to read.
    if (set.texts.contains(text)) {
        return {};
    }
    auto pattern = base::GlobPattern::compile(text);
    if (!pattern) {
        return std::unexpected(glob_error(pattern.error()));
    }
    set.patterns.push_back(std::move(*pattern));
    // Recorded only once the pattern compiled, so that a text in the set always has its pattern in
    // the deque.
    set.texts.insert(text);
    return {};
}

std::optional<std::string> real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// A missing path is expected to fail with one of these; anything else
// (a link cycle, no access) leaves the path undecidable.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// A lone "]" counts as glob syntax too.
bool has_glob_syntax(std::string_view part) { return part.find_first_of("*?[]") != std::string_view::npos; }

base::GlobMatchOptions match_options(const ScopeMatchFlags& flags) {
    return {.case_sensitive = !flags.ignore_ascii_case,
            .require_literal_separator = flags.separator_literal,
            .require_literal_leading_dot = flags.leading_dot_literal,
            .backslash_is_separator = false};
}

// The count is only a statistic and orders no other memory access, so relaxed atomics are enough.
void count_matched(const FsAccessScope& scope, std::uint64_t bytes) {
    if (bytes != 0) {
        FsScopeAccess::matched_bytes(scope).fetch_add(bytes, std::memory_order_relaxed);
    }
}

// Whether a pattern of the set from `first` on matches; counts the bytes
// handed over.
bool any_match(const FsAccessScope& scope, const PatternSet& set, std::string_view text,
               const base::GlobMatchOptions& options, std::size_t first = 0) {
    std::uint64_t read = 0;
    bool found = false;
    {
        std::lock_guard lock(set.mutex);
        for (std::size_t i = first; i < set.patterns.size() && !found; ++i) {
            // Counted before the match, so the pattern that ends the search is included: a 10-byte
            // text that matches the third pattern adds 30.
            read += text.size();
            found = set.patterns[i].matches(text, options);
        }
    }
    count_matched(scope, read);
    return found;
}

// A configured path with glob syntax live: its own text, and the text with
// its literal leading parts resolved (so that links in them, such as a
// linked home folder, still match the resolved paths that checks use).
std::expected<void, CoreError> add_scope_pattern(PatternSet& set, const std::filesystem::path& path) {
    const std::string& native = path.native();
    std::string text = base::utf8_sanitize(path_text(native));
    std::lock_guard lock(set.mutex);
    if (auto r = add_compiled(set, text); !r) {
        return r;
    }
    auto parts = path_components(native);
    std::size_t literal = 0;
    while (literal < parts.size() && !has_glob_syntax(parts[literal].text)) {
        ++literal;
    }
    // A pattern whose first part is already a glob has no leading folder to resolve, so its own
    // text is all it gets.
    if (literal == 0) {
        return {};
    }
    std::string prefix(native.substr(0, parts[literal - 1].end));
    auto resolved = scope_resolved_path(prefix);
    // A prefix that cannot be resolved is no error: the pattern still stands in its written form.
    if (!resolved) {
        return {};
    }
    // The resolved prefix is escaped because a real folder name may hold glob characters, which
    // must match only themselves. The parts after it are appended unescaped, so their globs keep
    // working.
    std::string second = base::GlobPattern::escape(base::utf8_sanitize(*resolved));
    for (std::size_t i = literal; i < parts.size(); ++i) {
        second = path_append(second, base::utf8_sanitize(parts[i].text));
    }
    return add_compiled(set, second);
}

// A granted path, escaped: it matches only itself, in the form given and in
// its resolved form.
std::expected<void, CoreError> add_literal_scope_pattern(PatternSet& set, const std::filesystem::path& path,
                                                         const std::optional<std::string>& resolved) {
    // Escaping keeps a grant narrow: a file named "a[1].txt" is matched as that name, not as
    // "a1.txt".
    if (auto r = add_compiled(set, base::GlobPattern::escape(base::utf8_sanitize(path_text(path.native())))); !r) {
        return r;
    }
    if (resolved) {
        return add_compiled(set, base::GlobPattern::escape(base::utf8_sanitize(*resolved)));
    }
    return {};
}

std::string directory_scope_pattern(const std::string& dir_text, bool recursive) {
    return path_append(base::GlobPattern::escape(base::utf8_sanitize(dir_text)), recursive ? "**" : "*");
}

void notify_scope_listeners(const FsAccessScope& scope, const ScopeEvent& event) {
    // Listeners run without the table's lock, so that they may listen or
    // grant themselves.
    std::vector<FsAccessScope::Listener> snapshot;
    {
        auto& table = FsScopeAccess::listeners(scope);
        std::lock_guard lock(table.mutex);
        // The table is ordered by its random ids, so listeners are not called in the order they
        // registered.
        for (const auto& [id, listener] : table.listeners) {
            snapshot.push_back(listener);
        }
    }
    for (const auto& listener : snapshot) {
        listener(event);
    }
}

std::vector<std::string> texts_of(const PatternSet& set) {
    std::lock_guard lock(set.mutex);
    std::vector<std::string> out;
    for (const auto& p : set.patterns) {
        out.push_back(p.as_str());
    }
    return out;
}

}  // namespace

// Both sets start empty, so the search of the allow set finds nothing and every path is refused
// until a pattern is added. The flags are copied with the scope, unlike the shared sets.
FsAccessScope::FsAccessScope(ScopeMatchFlags flags)
    : allow_set_(std::make_shared<PatternSet>()),
      deny_set_(std::make_shared<PatternSet>()),
      listener_table_(std::make_shared<ListenerTable>()),
      matched_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      flags_(flags) {}

std::string FsAccessScope::listen(Listener listener) const {
    std::string id = base::uuid_v4();
    std::lock_guard lock(listener_table_->mutex);
    listener_table_->listeners.emplace(id, std::move(listener));
    return id;
}

std::vector<std::string> FsAccessScope::allowed_patterns() const { return texts_of(*allow_set_); }
std::vector<std::string> FsAccessScope::forbidden_patterns() const { return texts_of(*deny_set_); }

// Take "/data/new/a.txt", where "/data" links to "/srv/data" and "new" does not exist. "/data/new"
// is tried first and is missing, then "/data" is found; it resolves to "/srv/data", and the rest
// is appended to give "/srv/data/new/a.txt".
std::optional<std::string> scope_resolved_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // System calls stop reading at the first NUL, so they would look up a shorter path than the
    // text being judged.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (text.empty()) {
        return text;
    }
    struct stat st {};
    // This follows links, so it succeeds only when the final target exists; realpath then gives
    // the canonical form.
    if (::stat(text.c_str(), &st) == 0) {
        return real_path(text);
    }
    if (!is_missing(errno)) {
        return std::nullopt;
    }
    auto parts = path_components(text);
    // Find the nearest existing ancestor; the parts after it must be plain
    // names that do not exist, not even as a dangling or cyclic link.
    for (std::size_t k = parts.size(); k-- > 0;) {
        std::string ancestor = k == 0 ? std::string(".") : text.substr(0, parts[k - 1].end);
        // An absolute path has nothing above its root; "." is the starting folder of relative
        // paths only.
        if (k == 0 && parts[0].kind == Kind::Root) {
            return std::nullopt;
        }
        if (::stat(ancestor.c_str(), &st) != 0) {
            if (!is_missing(errno)) {
                return std::nullopt;
            }
            continue;
        }
        // The part at k is the first one below the ancestor just found.
        std::string first_missing = path_append(ancestor, parts[k].text);
        // A dangling link looks missing to stat but is found by lstat. Appending its name as plain
        // text would judge the link's place while creating the file could land at its target, so
        // the path is refused. The errno test is reached only when lstat failed.
        if (::lstat(first_missing.c_str(), &st) == 0 || !is_missing(errno)) {
            return std::nullopt;
        }
        auto resolved = real_path(ancestor);
        if (!resolved) {
            return std::nullopt;
        }
        for (std::size_t i = k; i < parts.size(); ++i) {
            // A ".." behind a missing folder has no real parent to go to, and cancelling it as
            // text would be a guess. A "." changes nothing and is dropped.
            if (parts[i].kind == Kind::ParentDir) {
                return std::nullopt;
            }
            if (parts[i].kind == Kind::CurDir) {
                continue;
            }
            *resolved = path_append(*resolved, parts[i].text);
        }
        return resolved;
    }
    return std::nullopt;
}

std::expected<FsAccessScope, CoreError> build_fs_access_scope(const config::AppSettings& settings,
                                                              const config::AppPackageInfo& package,
                                                              const config::LaunchEnv& env,
                                                              const config::FsScopeSettings& configured) {
    FsAccessScope scope(ScopeMatchFlags{.ignore_ascii_case = kHostNamesIgnoreCase,
                                        .separator_literal = true,
                                        .leading_dot_literal = configured.require_literal_leading_dot()});
    // Puts one configured list into one set and stops at the first pattern that does not compile,
    // which fails the whole build.
    auto fill = [&](PatternSet& set, const std::vector<std::filesystem::path>& paths) -> std::expected<void, CoreError> {
        for (const auto& configured_path : paths) {
            auto expanded = expand_path_variables(settings, package, env, configured_path);
            if (!expanded) {
                continue;
            }
            if (auto r = add_scope_pattern(set, *expanded); !r) {
                return r;
            }
        }
        return {};
    };
    if (auto r = fill(FsScopeAccess::allow(scope), configured.allowed()); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = fill(FsScopeAccess::deny(scope), configured.denied()); !r) {
        return std::unexpected(r.error());
    }
    return scope;
}

bool fs_scope_allows_resolved(const FsAccessScope& scope, std::string_view resolved) {
    // Walks judge every entry of a tree, whose texts may be long: no copies.
    if (base::utf8_valid_prefix(resolved) != resolved.size()) {
        // Pattern texts were sanitized to valid UTF-8 when they were added, so a path with invalid
        // bytes has no exact counterpart among them.
        return false;
    }
    auto options = match_options(scope.match_flags());
    // Deny comes first and settles the answer: a path that matches both sets is refused.
    if (any_match(scope, FsScopeAccess::deny(scope), resolved, options)) {
        return false;
    }
    return any_match(scope, FsScopeAccess::allow(scope), resolved, options);
}

namespace {

// Cursors for the patterns of a set, each fed `text`; gives how many
// patterns the set held. Patterns stay where they are in their deque, so
// the cursors may point at them after the lock is gone.
std::size_t start_cursors(const PatternSet& set, const base::GlobMatchOptions& options, std::string_view text,
                          std::vector<base::GlobCursor>& out) {
    // The count is taken under the same lock as the cursors, so each pattern falls on exactly one
    // side: below the count it has had its cursor, from the count on it must be searched by index.
    // Cursors dropped as dead still count.
    std::size_t known = 0;
    {
        std::lock_guard lock(set.mutex);
        known = set.patterns.size();
        for (const auto& pattern : set.patterns) {
            out.push_back(pattern.cursor(options));
        }
    }
    std::erase_if(out, [&](base::GlobCursor& cursor) {
        cursor.feed(text);
        return cursor.dead();
    });
    return known;
}

// The cursors that can still match after `piece`, fed it.
std::vector<base::GlobCursor> extended(const std::vector<base::GlobCursor>& cursors, std::string_view piece,
                                       std::uint64_t& read) {
    std::vector<base::GlobCursor> out;
    out.reserve(cursors.size());
    for (const auto& cursor : cursors) {
        // Each entry extends its own copy, because the folder's cursors are the starting point for
        // all its other entries too.
        base::GlobCursor next = cursor;
        next.feed(piece);
        read += piece.size();
        if (!next.dead()) {
            out.push_back(std::move(next));
        }
    }
    return out;
}

}  // namespace

// Keeps a plain pointer to the scope, so the scope must outlive the walk and each state derived
// from it.
FsScopeWalk::FsScopeWalk(const FsAccessScope& scope, std::string_view folder) : scope_(&scope) {
    const auto options = match_options(scope.match_flags());
    deny_known_ = start_cursors(FsScopeAccess::deny(scope), options, folder, deny_);
    allow_known_ = start_cursors(FsScopeAccess::allow(scope), options, folder, allow_);
    // Each pattern has read the folder's text once, including those that died: 10 bytes against 3
    // deny and 2 allow patterns add 50.
    count_matched(scope, folder.size() * (deny_known_ + allow_known_));
    // Below "/" the entry "etc" feeds just "etc", giving "/etc"; below "/data" the entry "a" feeds
    // "/a", giving "/data/a".
    bare_ = folder.empty() || folder.back() == '/';
}

FsScopeWalk FsScopeWalk::entry(std::string_view name) const {
    std::string piece;
    if (!bare_) {
        piece.reserve(name.size() + 1);
        piece.push_back('/');
    }
    piece.append(name);
    FsScopeWalk out(*scope_);
    // The counts are handed down rather than read again from the sets. A pattern granted since the
    // walk began has no cursor here, and a fresh count would make allowed() skip it.
    out.deny_known_ = deny_known_;
    out.allow_known_ = allow_known_;
    std::uint64_t read = 0;
    out.deny_ = extended(deny_, piece, read);
    out.allow_ = extended(allow_, piece, read);
    count_matched(*scope_, read);
    out.bare_ = piece.empty() || piece.back() == '/';
    return out;
}

// Follows the same order as a single check: every deny pattern, old and new, is asked before any
// allow pattern. The cursors have already read the text, so only patterns past the known counts
// read `whole`.
bool FsScopeWalk::allowed(std::string_view whole) const {
    const auto options = match_options(scope_->match_flags());
    for (const auto& cursor : deny_) {
        if (cursor.matches()) {
            return false;
        }
    }
    if (any_match(*scope_, FsScopeAccess::deny(*scope_), whole, options, deny_known_)) {
        return false;
    }
    for (const auto& cursor : allow_) {
        if (cursor.matches()) {
            return true;
        }
    }
    return any_match(*scope_, FsScopeAccess::allow(*scope_), whole, options, allow_known_);
}

// Resolves once and returns the very text that was matched, so a caller that uses it acts on what
// was judged.
std::optional<std::string> fs_scope_judge(const FsAccessScope& scope, const std::filesystem::path& path) {
    auto resolved = scope_resolved_path(path);
    if (!resolved || !fs_scope_allows_resolved(scope, *resolved)) {
        return std::nullopt;
    }
    return resolved;
}

bool fs_scope_check(const FsAccessScope& scope, const std::filesystem::path& path) {
    return fs_scope_judge(scope, path).has_value();
}

// With "/data" resolving to "/srv/data", the entry "/data/link" is judged as "/srv/data/link",
// wherever the link points. The entry itself need not exist, but its folder must be resolvable.
std::optional<std::string> fs_scope_judge_entry(const FsAccessScope& scope, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto parts = path_components(text);
    std::optional<std::string> resolved;
    if (!parts.empty() && parts.back().kind == Kind::Normal) {
        std::string folder = text.substr(0, parts.back().begin);
        // A bare name such as "a.txt" leaves an empty folder text, which stands for the current
        // folder.
        auto parent = scope_resolved_path(folder.empty() ? std::string(".") : folder);
        if (parent) {
            resolved = path_append(*parent, parts.back().text);
        }
    } else {
        // The root or "." names no entry inside a folder: judge it as it is.
        resolved = scope_resolved_path(path);
    }
    if (!resolved || !fs_scope_allows_resolved(scope, *resolved)) {
        return std::nullopt;
    }
    return resolved;
}

// The inner block ends the lock before the listeners run: the mutex is not recursive, so a
// listener that grants in turn would otherwise block on it. Listeners are told even when the
// patterns were already in the set.
std::expected<void, CoreError> grant_file(const FsAccessScope& scope, const std::filesystem::path& path) {
    {
        auto& set = FsScopeAccess::allow(scope);
        std::lock_guard lock(set.mutex);
        if (auto r = add_literal_scope_pattern(set, path, scope_resolved_path(path)); !r) {
            return r;
        }
    }
    notify_scope_listeners(scope, ScopeEvent{ScopeEvent::Kind::PathAllowed, path});
    return {};
}

std::expected<void, CoreError> grant_directory(const FsAccessScope& scope, const std::filesystem::path& path,
                                               bool recursive) {
    {
        auto& set = FsScopeAccess::allow(scope);
        std::lock_guard lock(set.mutex);
        auto resolved = scope_resolved_path(path);
        if (auto r = add_literal_scope_pattern(set, path, resolved); !r) {
            return r;
        }
        if (auto r = add_compiled(set, directory_scope_pattern(path_text(path.native()), recursive)); !r) {
            return r;
        }
        if (resolved) {
            if (auto r = add_compiled(set, directory_scope_pattern(*resolved, recursive)); !r) {
                return r;
            }
        }
    }
    notify_scope_listeners(scope, ScopeEvent{ScopeEvent::Kind::PathAllowed, path});
    return {};
}

std::expected<void, CoreError> grant_file_on_scopes(const FsAccessScope& fs_scope, const FsAccessScope& asset_scope,
                                                    const std::filesystem::path& path) {
    if (auto r = grant_file(fs_scope, path); !r) {
        return r;
    }
    // Reached only after the first grant succeeded, and that grant stays in place if this one
    // fails.
    return grant_file(asset_scope, path);
}

std::expected<void, CoreError> grant_directory_on_scopes(const FsAccessScope& fs_scope,
                                                         const FsAccessScope& asset_scope,
                                                         const std::filesystem::path& path, bool recursive) {
    if (auto r = grant_directory(fs_scope, path, recursive); !r) {
        return r;
    }
    return grant_directory(asset_scope, path, recursive);
}

}  // namespace zavik::core

#pragma once
// core/scope: the access scopes: IPC rules for remote pages, file-system, shell and HTTP scopes.
// Uses errors, paths, services.
//
// The file-system access scope: which paths page-driven operations may touch.
// Copies share their pattern sets and listener table, so a grant through one
// copy is seen by all.
//
// A path is judged in its resolved form: an existing path by its canonical
// form (links resolved), a missing one by its nearest existing ancestor
// resolved with the rest appended. Paths with NUL, dangling or cyclic links,
// and anything that cannot be resolved are refused.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/glob.hpp"
#include "base/text_hash.hpp"
#include "config/generated_context.hpp"
#include "config/platform.hpp"
#include "config/settings.hpp"
#include "core/errors/core_error.hpp"

namespace zavik::core {

struct ScopeMatchFlags {
    bool ignore_ascii_case = false;
    bool separator_literal = true;
    bool leading_dot_literal = false;
    bool operator==(const ScopeMatchFlags&) const = default;
};

// Names on this host are case-sensitive, so the scope compares them exactly:
// ignoring case would let a grant of "/x/Data" admit the distinct "/x/data".
inline constexpr bool kHostNamesIgnoreCase = false;

struct ScopeEvent {
    enum class Kind { PathAllowed };
    Kind kind = Kind::PathAllowed;
    std::filesystem::path path;  // as the granting caller gave it
};

class FsAccessScope {
public:
    using Listener = std::function<void(const ScopeEvent&)>;

    // An empty scope: refuses every path.
    explicit FsAccessScope(ScopeMatchFlags flags = {kHostNamesIgnoreCase, true, false});

    const ScopeMatchFlags& match_flags() const { return flags_; }

    // Registers a callback told of every grant; returns its id.
    std::string listen(Listener listener) const;

    // The texts of the patterns, for inspection.
    std::vector<std::string> allowed_patterns() const;
    std::vector<std::string> forbidden_patterns() const;

    // Bytes of path text handed to the patterns' matchers so far, by every
    // copy: what judging paths has cost, for tests to count.
    std::uint64_t matched_bytes() const { return matched_bytes_->load(std::memory_order_relaxed); }

private:
    struct PatternSet {
        mutable std::mutex mutex;
        // A deque, so that a walk may hold on to patterns while grants add
        // more.
        std::deque<base::GlobPattern> patterns;
        std::unordered_set<std::string, base::TextHash, std::equal_to<>> texts;
    };
    struct ListenerTable {
        std::mutex mutex;
        std::map<std::string, Listener> listeners;
    };

    std::shared_ptr<PatternSet> allow_set_;
    std::shared_ptr<PatternSet> deny_set_;
    std::shared_ptr<ListenerTable> listener_table_;
    std::shared_ptr<std::atomic<std::uint64_t>> matched_bytes_;
    ScopeMatchFlags flags_;

    friend struct FsScopeAccess;
    friend class FsScopeWalk;
};

// Builds a scope from its configured form. Paths whose variable cannot be
// resolved are left out; an invalid pattern fails the build.
std::expected<FsAccessScope, CoreError> build_fs_access_scope(const config::AppSettings& settings,
                                                              const config::AppPackageInfo& package,
                                                              const config::LaunchEnv& env,
                                                              const config::FsScopeSettings& configured);

// True when the path is allowed: not forbidden, and allowed.
bool fs_scope_check(const FsAccessScope& scope, const std::filesystem::path& path);
inline bool is_allowed(const FsAccessScope& scope, const std::filesystem::path& path) {
    return fs_scope_check(scope, path);
}

// The form in which the scope judges a path; none when it must be refused.
std::optional<std::string> scope_resolved_path(const std::filesystem::path& path);

// As fs_scope_check, giving the resolved form that was allowed: operations
// open that form (scoped_open.hpp), never the path again.
std::optional<std::string> fs_scope_judge(const FsAccessScope& scope, const std::filesystem::path& path);

// For operations on an entry itself (rename, remove, the target of a copy):
// the entry's folder resolved and its last name not followed, so that a link
// is judged where it stands, not where it points. Gives the allowed form.
std::optional<std::string> fs_scope_judge_entry(const FsAccessScope& scope, const std::filesystem::path& path);

// Matches a text that is already in resolved form, without touching the
// disk: for walks that build entry texts from a judged folder.
bool fs_scope_allows_resolved(const FsAccessScope& scope, std::string_view resolved);

// The scope's judgement carried down a walk of the tree below a folder:
// each pattern's matcher after the folder's resolved text, which an entry
// extends by its own name. So an entry costs its name, however deep it lies,
// and gets the answer that fs_scope_allows_resolved gives its whole text.
class FsScopeWalk {
public:
    // Reads the folder's text once.
    FsScopeWalk(const FsAccessScope& scope, std::string_view folder);

    // The state for the entry `name` of this folder: its text is the
    // folder's, then a "/" unless that is empty or ends with one, then the
    // name (a whole name, as a folder gives it).
    FsScopeWalk entry(std::string_view name) const;

    // Not forbidden, and allowed. `whole` is the text itself, which only
    // the patterns that grants added since the walk began have to read.
    bool allowed(std::string_view whole) const;

private:
    explicit FsScopeWalk(const FsAccessScope& scope) : scope_(&scope) {}

    const FsAccessScope* scope_;
    // The patterns that the walk began with; those that can no longer
    // match are dropped.
    std::size_t deny_known_ = 0;
    std::size_t allow_known_ = 0;
    std::vector<base::GlobCursor> deny_;
    std::vector<base::GlobCursor> allow_;
    bool bare_ = true;  // empty, or ends with "/": an entry adds no "/"
};

std::expected<void, CoreError> grant_file(const FsAccessScope& scope, const std::filesystem::path& path);
// The folder itself and its direct entries, or with `recursive` everything
// below it.
std::expected<void, CoreError> grant_directory(const FsAccessScope& scope, const std::filesystem::path& path,
                                               bool recursive);

// Grants on the fs module's scope, then on the asset protocol's; a failure
// on the first leaves the second untouched.
std::expected<void, CoreError> grant_file_on_scopes(const FsAccessScope& fs_scope, const FsAccessScope& asset_scope,
                                                    const std::filesystem::path& path);
std::expected<void, CoreError> grant_directory_on_scopes(const FsAccessScope& fs_scope,
                                                         const FsAccessScope& asset_scope,
                                                         const std::filesystem::path& path, bool recursive);

}  // namespace zavik::core

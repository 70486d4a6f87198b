#include <gtest/gtest.h>

#include <filesystem>

#include "core/scope/fs_scope.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using fstest::TempDir;
namespace stdfs = std::filesystem;

namespace {

// A granted folder "data" with a file and a subfolder, and a folder "secret"
// beside it that is never granted.
struct Tree {
    TempDir root;
    std::string data = root.str("data");
    std::string secret = root.str("secret");
    Tree() {
        stdfs::create_directories(root.path() / "data/sub");
        stdfs::create_directories(root.path() / "secret");
        fstest::write_file(root.path() / "data/a.txt", "a");
        fstest::write_file(root.path() / "data/sub/b.txt", "b");
        fstest::write_file(root.path() / "secret/key.txt", "k");
    }
};

zavik::config::FsScopeSettings rules(std::vector<stdfs::path> allow, std::vector<stdfs::path> deny = {},
                                     std::optional<bool> leading_dot = std::nullopt) {
    return {zavik::config::FsScopeSettings::Rules{std::move(allow), std::move(deny), leading_dot}};
}

std::expected<FsAccessScope, CoreError> build(const zavik::config::FsScopeSettings& settings) {
    fstest::App app;
    return build_fs_access_scope(app.settings, app.package, app.env, settings);
}

}  // namespace

TEST(FsScope, EmptyScopeRefusesEverything) {
    Tree t;
    FsAccessScope scope;
    for (const auto& p : {t.data, t.data + "/a.txt", t.data + "/missing", std::string("/"), std::string("")}) {
        EXPECT_FALSE(fs_scope_check(scope, p)) << p;
    }
}

TEST(FsScope, DirectoryGrantsRecursiveOrNot) {
    Tree t;
    FsAccessScope flat;
    ASSERT_TRUE(grant_directory(flat, t.data, false));
    EXPECT_TRUE(fs_scope_check(flat, t.data));
    EXPECT_TRUE(fs_scope_check(flat, t.data + "/a.txt"));
    EXPECT_TRUE(fs_scope_check(flat, t.data + "/new.txt"));  // about to be written
    EXPECT_TRUE(fs_scope_check(flat, t.data + "/sub"));
    EXPECT_FALSE(fs_scope_check(flat, t.data + "/sub/b.txt"));
    EXPECT_FALSE(fs_scope_check(flat, t.secret + "/key.txt"));

    FsAccessScope deep;
    ASSERT_TRUE(grant_directory(deep, t.data, true));
    EXPECT_TRUE(fs_scope_check(deep, t.data + "/sub/b.txt"));
    EXPECT_TRUE(fs_scope_check(deep, t.data + "/sub/new/deeper.txt"));
    EXPECT_FALSE(fs_scope_check(deep, t.root.str()));
    EXPECT_FALSE(fs_scope_check(deep, t.root.str("data2")));  // a sibling sharing the prefix
}

TEST(FsScope, FileGrantsAreLiteral) {
    Tree t;
    fstest::write_file(t.root.path() / "data/[x].txt", "x");
    fstest::write_file(t.root.path() / "data/x.txt", "x");
    FsAccessScope scope;
    ASSERT_TRUE(grant_file(scope, t.data + "/[x].txt"));
    EXPECT_TRUE(fs_scope_check(scope, t.data + "/[x].txt"));
    EXPECT_FALSE(fs_scope_check(scope, t.data + "/x.txt"));
    EXPECT_FALSE(fs_scope_check(scope, t.data + "/a.txt"));
}

TEST(FsScope, EscapesFromAGrantedFolderAreRefused) {
    Tree t;
    stdfs::create_directory_symlink(t.secret, t.root.path() / "data/link");          // a link out of the folder
    stdfs::create_symlink(t.secret + "/new.txt", t.root.path() / "data/dangling");  // to a file not there yet
    stdfs::create_symlink(t.root.path() / "data/loop2", t.root.path() / "data/loop1");
    stdfs::create_symlink(t.root.path() / "data/loop1", t.root.path() / "data/loop2");
    stdfs::create_directories(t.root.path() / "data/Sub");
    FsAccessScope scope;
    ASSERT_TRUE(grant_directory(scope, t.data + "/sub", true));
    ASSERT_TRUE(grant_file(scope, t.data + "/a.txt"));
    for (const std::string& attempt : {
             t.data + "/sub/../../secret/key.txt",  // ".." through existing folders
             t.data + "/sub/missing/../../../secret/key.txt",  // ".." after a missing part
             t.data + "/sub/../a.txt/../../secret",
             t.data + "/link/key.txt",  // a link out
             t.data + "/link/new.txt",  // a new file behind a link out
             t.data + "/dangling",      // writing through a dangling link would create it outside
             t.data + "/loop1",         // a link cycle
             t.data + "/loop1/x",
             t.data + "/sub/b.txt" + std::string(1, '\0') + "x",  // NUL
             t.data + "/SUB/b.txt",     // case: a different name on this host
             t.data + "/Sub/x",
             t.data + "/A.TXT",
         }) {
        EXPECT_FALSE(fs_scope_check(scope, attempt)) << attempt;
    }
    // The same folder through a linked parent is judged by its target.
    stdfs::create_directory_symlink(t.data, t.root.path() / "alias");
    EXPECT_TRUE(fs_scope_check(scope, t.root.str("alias/sub/b.txt")));
    EXPECT_TRUE(fs_scope_check(scope, t.root.str("alias/sub/new.txt")));
    EXPECT_FALSE(fs_scope_check(scope, t.root.str("alias/link/key.txt")));
}

TEST(FsScope, GrantsOfLinksAndMissingFoldersUseTheResolvedForm) {
    Tree t;
    stdfs::create_directory_symlink(t.data, t.root.path() / "alias");
    FsAccessScope scope;
    ASSERT_TRUE(grant_directory(scope, t.root.str("alias"), false));
    EXPECT_TRUE(fs_scope_check(scope, t.data + "/a.txt"));  // the target is what was granted

    // A folder that does not exist yet, granted through a linked parent.
    FsAccessScope later;
    ASSERT_TRUE(grant_directory(later, t.root.str("alias/future"), true));
    stdfs::create_directories(t.root.path() / "data/future/x");
    EXPECT_TRUE(fs_scope_check(later, t.data + "/future/x"));
    auto patterns = later.allowed_patterns();
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), t.data + "/future/**"), patterns.end());
}

TEST(FsScope, ConfiguredAllowAndDeny) {
    Tree t;
    fstest::write_file(t.root.path() / "data/.env", "x");
    auto scope = build(rules({t.data + "/**"}, {t.data + "/sub/**"}));
    ASSERT_TRUE(scope);
    EXPECT_TRUE(fs_scope_check(*scope, t.data + "/a.txt"));
    EXPECT_TRUE(fs_scope_check(*scope, t.data + "/.env"));
    EXPECT_FALSE(fs_scope_check(*scope, t.data + "/sub/b.txt"));  // both match: deny wins

    auto dots = build(rules({t.data + "/**"}, {}, true));
    ASSERT_TRUE(dots);
    EXPECT_TRUE(dots->match_flags().leading_dot_literal);
    EXPECT_FALSE(fs_scope_check(*dots, t.data + "/.env"));
    EXPECT_TRUE(fs_scope_check(*dots, t.data + "/a.txt"));

    // A plain list allows; a grant after the build is seen by every copy.
    auto plain = build({zavik::config::FsScopeSettings::Paths{{t.data + "/a.txt"}}});
    ASSERT_TRUE(plain);
    FsAccessScope copy = *plain;
    EXPECT_TRUE(fs_scope_check(copy, t.data + "/a.txt"));
    EXPECT_FALSE(fs_scope_check(copy, t.secret + "/key.txt"));
    ASSERT_TRUE(grant_file(*plain, t.secret + "/key.txt"));
    EXPECT_TRUE(fs_scope_check(copy, t.secret + "/key.txt"));
}

TEST(FsScope, ConfiguredVariablesAndInvalidPatterns) {
    fstest::Home home;
    auto scope = build(rules({"$APPDATA/**", "$EXE/x", "$FOO/x"}));
    ASSERT_TRUE(scope);
    auto patterns = scope->allowed_patterns();
    const std::string appdata = home.dir.str() + "/data/com.vemra.test";
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), appdata + "/**"), patterns.end());
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), "$FOO/x"), patterns.end());
    for (const auto& p : patterns) {
        EXPECT_EQ(p.find("$EXE"), std::string::npos) << p;  // no folder here: skipped
    }
    EXPECT_TRUE(fs_scope_check(*scope, appdata + "/notes/today.txt"));

    auto bad = build(rules({"/x/a***"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "invalid glob pattern: Pattern syntax error near position 6: wildcards are either regular `*` or "
              "recursive `**`");
    auto bad_deny = build(rules({}, {"/x/[a"}));
    ASSERT_FALSE(bad_deny);
    EXPECT_EQ(bad_deny.error().message(), "invalid glob pattern: Pattern syntax error near position 3: invalid range pattern");
}

TEST(FsScope, GrantsOnBothScopesAndListeners) {
    Tree t;
    FsAccessScope fs;
    FsAccessScope asset;
    std::vector<std::string> told;
    fs.listen([&](const ScopeEvent& e) {
        told.push_back(e.path.native());
        // A listener may query its own scope: no lock is held.
        EXPECT_TRUE(fs_scope_check(fs, e.path));
    });
    ASSERT_TRUE(grant_file_on_scopes(fs, asset, t.data + "/a.txt"));
    ASSERT_TRUE(grant_directory_on_scopes(fs, asset, t.data + "/sub", false));
    EXPECT_TRUE(fs_scope_check(asset, t.data + "/a.txt"));
    EXPECT_TRUE(fs_scope_check(asset, t.data + "/sub/b.txt"));
    EXPECT_EQ(told, (std::vector<std::string>{t.data + "/a.txt", t.data + "/sub"}));
    // Granting again adds no second pattern.
    auto before = fs.allowed_patterns().size();
    ASSERT_TRUE(grant_file(fs, t.data + "/a.txt"));
    EXPECT_EQ(fs.allowed_patterns().size(), before);
}

TEST(FsScope, EntriesAreJudgedWhereTheyStand) {
    Tree t;
    stdfs::create_symlink(t.root.path() / "data/a.txt", t.root.path() / "secret/in_link");  // outside, pointing in
    stdfs::create_directory_symlink(t.secret, t.root.path() / "data/out_link");           // inside, pointing out
    stdfs::create_directory_symlink(t.data, t.root.path() / "alias");                     // a linked parent
    FsAccessScope scope;
    ASSERT_TRUE(grant_directory(scope, t.data, true));
    const struct {
        std::string path;
        std::optional<std::string> entry;  // the allowed form, none when refused
        bool followed;                     // what fs_scope_check says
    } cases[] = {
        {t.secret + "/in_link", std::nullopt, true},
        {t.data + "/out_link", t.data + "/out_link", false},
        {t.data + "/a.txt", t.data + "/a.txt", true},
        {t.data + "/new.txt", t.data + "/new.txt", true},
        {t.data + "/missing/new.txt", t.data + "/missing/new.txt", true},
        {t.root.str("alias/sub/b.txt"), t.data + "/sub/b.txt", true},
        {t.root.str("alias"), std::nullopt, true},  // the link itself stands outside
        {t.data, t.data, true},
        {t.data + "/sub/", t.data + "/sub", true},
        {t.data + "/out_link/key.txt", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs_scope_judge_entry(scope, c.path), c.entry) << c.path;
        EXPECT_EQ(fs_scope_check(scope, c.path), c.followed) << c.path;
    }
    EXPECT_EQ(fs_scope_judge(scope, t.root.str("alias/a.txt")), t.data + "/a.txt");
    EXPECT_TRUE(fs_scope_allows_resolved(scope, t.data + "/out_link"));  // the text alone, nothing resolved
    EXPECT_FALSE(fs_scope_allows_resolved(scope, t.secret + "/key.txt"));
}

// A walk down a tree carries the scope's state from each folder to its
// entries. Every entry gets the answer its whole text gets (forbidden before
// allowed, hidden names under the leading-dot rule, letter case when it is
// ignored, names that are not UTF-8), and the matchers read only its name,
// however deep it lies.
TEST(FsScope, WalksJudgeEachEntryByItsOwnName) {
    Tree t;
    std::vector<FsAccessScope> scopes;
    for (bool leading_dot : {false, true}) {
        auto built = build(rules({t.data + "/**", t.data + "/*/keep/*.txt"},
                                 {t.data + "/**/.git/**", t.data + "/**/secret*", t.data + "/d/d/d"}, leading_dot));
        ASSERT_TRUE(built);
        scopes.push_back(*built);
    }
    scopes.emplace_back(ScopeMatchFlags{.ignore_ascii_case = true, .separator_literal = true});
    ASSERT_TRUE(grant_directory(scopes.back(), t.data + "/D", true));

    // The walk goes down through these in turn, and judges every one of
    // them in each folder on its way.
    const std::vector<std::string> down = {"d", "keep", ".hidden", "x", "\xc3\xa9", "D", "d", "d"};
    const std::vector<std::string> others = {"a.txt", ".git", "secret.txt", "Keep", "\xff", ".", "d"};
    for (const auto& scope : scopes) {
        const std::uint64_t patterns = scope.allowed_patterns().size() + scope.forbidden_patterns().size();
        FsScopeWalk folder(scope, t.data);
        std::string text = t.data;
        int allowed = 0;
        for (int depth = 0; depth < 400; ++depth) {
            for (const auto* names : {&others, &down}) {
                for (const auto& name : *names) {
                    const std::string whole = text + "/" + name;
                    const std::uint64_t before = scope.matched_bytes();
                    const FsScopeWalk entry = folder.entry(name);
                    EXPECT_LE(scope.matched_bytes() - before, (name.size() + 1) * patterns) << whole;
                    const bool expected = fs_scope_allows_resolved(scope, whole);
                    ASSERT_EQ(entry.allowed(whole), expected) << whole;
                    allowed += expected ? 1 : 0;
                }
            }
            const std::string& name = down[static_cast<std::size_t>(depth) % down.size()];
            folder = folder.entry(name);
            text += "/" + name;
        }
        EXPECT_GT(allowed, 0);
    }
}

// Grants made while a walk runs count for the entries judged after them.
TEST(FsScope, WalksSeeGrantsMadeOnTheWay) {
    Tree t;
    FsAccessScope scope;
    ASSERT_TRUE(grant_directory(scope, t.data, false));
    const FsScopeWalk sub = FsScopeWalk(scope, t.data).entry("sub");
    const FsScopeWalk deeper = sub.entry("b.txt");
    EXPECT_TRUE(sub.allowed(t.data + "/sub"));
    EXPECT_FALSE(deeper.allowed(t.data + "/sub/b.txt"));
    ASSERT_TRUE(grant_directory(scope, t.data + "/sub", true));
    EXPECT_TRUE(deeper.allowed(t.data + "/sub/b.txt"));
    EXPECT_TRUE(FsScopeWalk(scope, "/").entry(t.data.substr(1)).allowed(t.data));  // the root's entries get no "//"
}

/*
 * Checks the text rules for paths and the mapping from base directories to real folders. The
 * PathRules tests hold path_parent, path_file_name, path_extension and the append functions
 * against literal tables, then against path_components on random input. The BaseDirectories tests
 * run resolve_base_path and expand_path_variables through two helpers that turn a failure into
 * text, so one string comparison covers both outcomes. Folders follow the environment and
 * user-dirs.dirs as they stand when a resolve call is made, so a test arranges both before it
 * resolves.
 */
#include <gtest/gtest.h>

#include <random>

#include "config/platform.hpp"
#include "core/paths/base_directory.hpp"
#include "core/paths/path_resolve.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using fstest::App;
using fstest::Home;

namespace {

std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "<none>"; }

// The directory is passed as its number because resolve_base_path takes a plain code, where 0
// stands for no base directory.
std::string resolve(const App& app, std::string_view path, BaseDirectory dir) {
    auto r = resolve_base_path(app.settings, app.package, app.env, path, static_cast<std::uint16_t>(dir));
    return r ? r->native() : "error: " + r.error().message();
}

std::string expand(const App& app, std::string_view configured) {
    auto r = expand_path_variables(app.settings, app.package, app.env, std::string(configured));
    return r ? r->native() : "error: " + r.error().message();
}

}  // namespace

TEST(PathRules, PartsParentNameAndExtension) {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/a/b.txt", "/a", "b.txt", "txt"},
        {"a/b/c", "a/b", "c", "<none>"},
        {"a", "", "a", "<none>"},
        {"/a", "/", "a", "<none>"},
        {"/", "<none>", "<none>", "<none>"},
        {"", "<none>", "<none>", "<none>"},
        {"a/.", "", "a", "<none>"},  // an inner or trailing "." is no part
        {"a/..", "a", "<none>", "<none>"},
        {"a.tar.gz", "", "a.tar.gz", "gz"},
        {"a.", "", "a.", ""},
        {"dir.d/", "", "dir.d", "d"},
        {".profile", "", ".profile", "<none>"},
        {"a//b///", "a", "b", "<none>"},
        {"a\\b.txt", "", "a\\b.txt", "txt"},  // "\" is part of the name here
        {".", "", "<none>", "<none>"},      // a leading "." is a part of its own
        {"./", "", "<none>", "<none>"},
        {"./a", ".", "a", "<none>"},
        {"/.", "<none>", "<none>", "<none>"},
        {"/a/./", "/", "a", "<none>"},
        {"a/./b", "a", "b", "<none>"},
        {"..", "", "<none>", "<none>"},
        {"../a", "..", "a", "<none>"},
        {".../", "", "...", ""},
        {"//", "<none>", "<none>", "<none>"},
        {"a\xff.\xfe", "", "a\xff.\xfe", "\xfe"},  // bytes, not characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opt(path_parent(c.path)), c.parent) << c.path;
        EXPECT_EQ(opt(path_file_name(c.path)), c.name) << c.path;
        EXPECT_EQ(opt(path_extension(c.path)), c.ext) << c.path;
    }
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x"));
    EXPECT_FALSE(path_is_absolute("\\x"));
    EXPECT_EQ(path_append("/a", "b"), "/a/b");
    EXPECT_EQ(path_append("/a/", "b"), "/a/b");
    // Appending an empty tail still adds the separator. This is why a base directory resolved with
    // an empty path ends in "/" in the tests below.
    EXPECT_EQ(path_append("/a", ""), "/a/");
    EXPECT_EQ(path_append("", "b"), "b");
    EXPECT_EQ(path_append("/a", "/b"), "/b");
    struct Push {
        const char* base;
        const char* tail;
        const char* expected;
    } pushes[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "", "/a/"},
                  {"", "b", "b"},      {"", "", ""},         {"/a", "/b", "/b"}};
    // path_push edits the string in place and must give the results of path_append, including the
    // absolute tail that replaces the base.
    for (const auto& p : pushes) {
        std::string built = p.base;
        path_push(built, p.tail);
        EXPECT_EQ(built, p.expected) << p.base << " + " << p.tail;
    }
    // Rebuilding the text drops repeated separators, inner "." parts and the trailing separator,
    // but keeps a leading "." and never folds "..", so "./a/../b" comes back unchanged.
    EXPECT_EQ(path_text("/tmp//x/./y/"), "/tmp/x/y");
    EXPECT_EQ(path_text("./a/../b"), "./a/../b");
}

// The parent and the file name are read from the end of the text; they must
// agree with the parts that path_components reads from the start.
TEST(PathRules, TheLastPartReadFromTheEndAgreesWithTheParts) {
    // The fixed seed repeats the same sequence of paths on each run with a given standard library,
    // so a failing path can be reproduced.
    std::mt19937 rng(20261216);
    const std::string_view pieces[] = {"a", "b.c", ".", "..", "...", "/", "//", "\\"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    // Zero pieces gives the empty path. Neighbouring pieces may also merge into new parts: "."
    // followed by "." reads as "..", and "a" followed by "b.c" as "ab.c".
    std::uniform_int_distribution<int> length(0, 7);
    for (int round = 0; round < 20000; ++round) {
        std::string path;
        for (int n = length(rng); n > 0; --n) {
            path += pieces[piece(rng)];
        }
        auto parts = path_components(path);
        std::string parent = "<none>";
        std::string name = "<none>";
        if (!parts.empty() && parts.back().kind != PathComponent::Kind::Root) {
            // The parent runs to the end of the last part but one, leaving out the separators
            // after it. For "a//b" the part "a" ends at 1, so the parent is "a"; a single part
            // leaves "".
            parent = path.substr(0, parts.size() == 1 ? 0 : parts[parts.size() - 2].end);
        }
        if (!parts.empty() && parts.back().kind == PathComponent::Kind::Normal) {
            name = std::string(parts.back().text);
        }
        ASSERT_EQ(opt(path_parent(path)), parent) << path;
        ASSERT_EQ(opt(path_file_name(path)), name) << path;
        std::string popped = path;
        path_pop(popped);
        // Popping a path without a parent must leave it untouched, so "/" stays "/".
        ASSERT_EQ(popped, parent == "<none>" ? path : parent) << path;
    }
}

TEST(PathRules, LongPathsKeepEveryPart) {
    // With this many parts, code that used one stack frame per part could run out of stack, and
    // quadratic copying would become very slow.
    constexpr std::size_t n = 250000;
    std::string dotted;
    std::string plain = "/";
    for (std::size_t i = 0; i < n; ++i) {
        dotted += "a/./";
        // The first part goes without a separator because plain already starts with "/"; two
        // rounds give "/a/a".
        plain += i == 0 ? "a" : "/a";
    }
    EXPECT_EQ(path_text("/" + dotted), plain);
    std::string deep = plain + "/b";
    EXPECT_EQ(opt(path_parent(deep)), plain);
    path_pop(deep);
    path_pop(deep);
    // The first pop removes "/b" and gives plain again; the second removes the last "/a", which is
    // two characters.
    EXPECT_EQ(deep.size(), plain.size() - 2);
}

TEST(PathRules, TraversalFreePathsRefuseOnlyParentParts) {
    // Refusal depends on a whole part being "..", wherever it stands. Two dots inside a name, as
    // in "a..b", pass, and so does "..\x", since a backslash does not separate parts here.
    for (const char* refused : {"a/../b", "..", "../x", "/a/.."}) {
        auto p = new_traversal_free_path(refused);
        ASSERT_FALSE(p) << refused;
        EXPECT_EQ(p.error(), "cannot traverse directory, rewrite the path without the use of `../`");
    }
    for (const char* accepted : {"a..b", "...", "a/./b", "", "..\\x"}) {
        auto p = new_traversal_free_path(accepted);
        ASSERT_TRUE(p) << accepted;
        EXPECT_EQ(p->path().native(), accepted);  // kept as written
    }
}

TEST(BaseDirectories, MapToTheXdgFolders) {
    Home home;
    App app;
    // The user folders come from this file in the config folder. The escaped quote in the music
    // line must be unescaped to Mu"sic. The pictures value is relative and unquoted, so Picture
    // has no folder, and neither has Public, which has no line here.
    fstest::write_file(home.dir.path() / "config/user-dirs.dirs",
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"
                       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                       "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                       "XDG_MUSIC_DIR=\"$HOME/Mu\\\"sic\"\n"
                       "XDG_PICTURES_DIR=relative/ignored\n");
    const std::string h = home.dir.str();
    struct Case {
        BaseDirectory dir;
        std::string expected;
    } cases[] = {
        {BaseDirectory::Home, h + "/"},
        {BaseDirectory::Config, h + "/config/"},
        {BaseDirectory::Data, h + "/data/"},
        {BaseDirectory::LocalData, h + "/data/"},
        {BaseDirectory::Cache, h + "/cache/"},
        {BaseDirectory::Runtime, h + "/run/"},
        {BaseDirectory::Desktop, h + "/Desk top/"},
        {BaseDirectory::Download, h + "/Downloads/"},
        {BaseDirectory::Document, "/srv/docs/"},
        {BaseDirectory::Audio, h + "/Mu\"sic/"},
        {BaseDirectory::App, h + "/config/com.vemra.test/"},
        {BaseDirectory::AppConfig, h + "/config/com.vemra.test/"},
        {BaseDirectory::AppData, h + "/data/com.vemra.test/"},
        {BaseDirectory::AppLocalData, h + "/data/com.vemra.test/"},
        {BaseDirectory::AppCache, h + "/cache/com.vemra.test/"},
        {BaseDirectory::Log, h + "/data/com.vemra.test/logs/"},
        {BaseDirectory::AppLog, h + "/data/com.vemra.test/logs/"},
        {BaseDirectory::Resource, zavik::config::resources_folder()->native() + "/"},
        {BaseDirectory::Picture, "error: Path Error: unable to determine base dir path"},
        {BaseDirectory::Public, "error: Path Error: unable to determine base dir path"},
        {BaseDirectory::Executable, "error: Path Error: unable to determine base dir path"},
        {BaseDirectory::Font, "error: Path Error: unable to determine base dir path"},
    };
    for (const auto& c : cases) {
        // The empty path is appended to the folder, which accounts for the trailing "/" in the
        // expected values.
        EXPECT_EQ(resolve(app, "", c.dir), c.expected) << base_directory_name(c.dir);
    }
}

TEST(BaseDirectories, XdgDefaultsAndMissingFolders) {
    Home home;
    App app;
    // A missing, relative or empty variable must give the default below the home folder, as the
    // XDG rules ask. Without this, a relative value would make the result depend on the working
    // directory.
    home.env.set("XDG_CONFIG_HOME", std::nullopt);
    home.env.set("XDG_DATA_HOME", "relative/is/ignored");
    home.env.set("XDG_CACHE_HOME", "");
    home.env.set("XDG_RUNTIME_DIR", std::nullopt);
    const std::string h = home.dir.str();
    EXPECT_EQ(resolve(app, "", BaseDirectory::Config), h + "/.config/");
    EXPECT_EQ(resolve(app, "", BaseDirectory::Data), h + "/.local/share/");
    EXPECT_EQ(resolve(app, "", BaseDirectory::Cache), h + "/.cache/");
    // The runtime folder has no default to fall back on, so resolving fails whatever the path is.
    EXPECT_EQ(resolve(app, "x", BaseDirectory::Runtime), "error: Path Error: unable to determine base dir path");
    // No user-dirs.dirs: the user folders are unknown.
    EXPECT_EQ(resolve(app, "", BaseDirectory::Desktop), "error: Path Error: unable to determine base dir path");
}

TEST(BaseDirectories, PagePathsJoinByTheAppendRule) {
    Home home;
    App app;
    const std::string conf = home.dir.str() + "/config/com.vemra.test";
    const std::string res = zavik::config::resources_folder()->native();
    const std::string tmp = *temp_directory();
    EXPECT_EQ(resolve(app, "settings/a.json", BaseDirectory::AppConfig), conf + "/settings/a.json");
    // An absolute path replaces the base directory, as with path_append; Resource is the exception
    // further down.
    EXPECT_EQ(resolve(app, "/other/x.txt", BaseDirectory::Home), "/other/x.txt");
    EXPECT_EQ(resolve(app, "a/../b", BaseDirectory::AppData), home.dir.str() + "/data/com.vemra.test/a/../b");
    EXPECT_EQ(resolve(app, "a/../b", BaseDirectory::Temp), tmp + "/a/../b");
    // The temp folder is already canonical, so a symbolic link in its path has been followed
    // before anything is joined to it.
    EXPECT_EQ(tmp, std::filesystem::canonical(tmp).native());
    // Resource paths cannot leave the resource folder.
    EXPECT_EQ(resolve(app, "../data/a.bin", BaseDirectory::Resource), res + "/_up_/data/a.bin");
    // The root becomes a folder named _root_ and each ".." a folder named _up_, so nothing can
    // replace or climb out of the resource folder. "//a//..//" gives _root_, a and _up_, while the
    // extra separators add nothing.
    EXPECT_EQ(resolve(app, "/abs/a.bin", BaseDirectory::Resource), res + "/_root_/abs/a.bin");
    EXPECT_EQ(resolve(app, "./a/./b", BaseDirectory::Resource), res + "/a/b");
    EXPECT_EQ(resolve(app, "//a//..//", BaseDirectory::Resource), res + "/_root_/a/_up_");
    EXPECT_EQ(resolve(app, ".", BaseDirectory::Resource), res + "/");
    // Code 0 selects no base directory, and the path comes back as it was given.
    auto none = resolve_base_path(app.settings, app.package, app.env, "x/y", 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->native(), "x/y");
    EXPECT_EQ(app_resource_directory(app.package, app.env)->native(), res);
}

TEST(BaseDirectories, VariablesAndTheirExpansion) {
    Home home;
    App app;
    EXPECT_EQ(base_directory_from_variable("$APPDATA"), BaseDirectory::AppData);
    EXPECT_EQ(base_directory_from_variable("$EXE"), BaseDirectory::Executable);
    // The variable must match in full and in case; a path that follows it is for
    // expand_path_variables to split off.
    EXPECT_EQ(base_directory_from_variable("$appdata"), std::nullopt);
    EXPECT_EQ(base_directory_from_variable("$APPDATA/x"), std::nullopt);

    const std::string data = home.dir.str() + "/data/com.vemra.test";
    // Expansion drops ".." parts rather than climbing, so the result stays below the variable's
    // folder. A text that starts with ".." is returned as it is, as "../x" shows.
    EXPECT_EQ(expand(app, "$APPDATA/../other"), data + "/other");
    EXPECT_EQ(expand(app, "$APPDATA"), data + "/");
    EXPECT_EQ(expand(app, "$APPDATA/**"), data + "/**");
    EXPECT_EQ(expand(app, "../x"), "../x");
    // An unknown variable is ordinary text, not an error. A known one whose folder cannot be found
    // is an error, as "$EXE/x" shows below.
    EXPECT_EQ(expand(app, "$HOME2/x"), "$HOME2/x");
    EXPECT_EQ(expand(app, "/srv//a/./b/../c"), "/srv/a/b/c");
    EXPECT_EQ(expand(app, "a/$HOME"), "a/$HOME");  // only a first part is a variable
    EXPECT_EQ(expand(app, ""), "");
    EXPECT_EQ(expand(app, "$EXE/x"), "error: Path Error: unable to determine base dir path");
}

// Resource paths are rebuilt part by part, for resolvePath and every fs call
// with that base alike.
TEST(BaseDirectories, LongResourcePathsKeepEveryPart) {
    App app;
    const std::string res = zavik::config::resources_folder()->native();
    constexpr std::size_t n = 250000;
    std::string down;
    std::string up;
    std::string down_expected = res;
    std::string up_expected = res;
    for (std::size_t i = 0; i < n; ++i) {
        down += "a/";
        up += "../";
        down_expected += "/a";
        up_expected += "/_up_";
    }
    EXPECT_EQ(resolve(app, down, BaseDirectory::Resource), down_expected);
    // Cutting res off the front of up_expected leaves just the run of "/_up_", which can then
    // follow "/_root_".
    EXPECT_EQ(resolve(app, "/" + up + "b", BaseDirectory::Resource), res + "/_root_" + up_expected.substr(res.size()) + "/b");
    // Expansion drops the whole run of "..", so only the "a" parts remain after "/x/". The cut
    // takes one character more than res because "/x/" already ends in a separator; with two rounds
    // the result is "/x/a/a".
    EXPECT_EQ(expand(app, "/x/" + up + down), "/x/" + down_expected.substr(res.size() + 1));
}

/*
 * Runs path commands against a test app and compares the answers as text. run turns a success into
 * JSON and a failure into a prefixed message, and q builds the matching JSON for an expected path.
 * The cases pin down where the commands disagree on trailing separators, absolute parts and bytes
 * that are not UTF-8. Resolve depends on the current directory, which belongs to the whole
 * process, so the tests that change it put it back at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/endpoints/path.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core::endpoints::path;
using zavik::base::Json;

namespace {

// The answer as JSON text, or the failure's rendered text.
std::string run(const Cmd& cmd) {
    fstest::App app;
    auto r = path_cmd_run(cmd, app.path_env());
    // A success keeps its JSON quotes, so a path whose own text began with "error: " could not be
    // mistaken for a failure.
    return r ? r->dump() : "error: " + r.error().render();
}

std::string q(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

TEST(PathModule, Normalize) {
    // A ".." with nothing left to remove is dropped, even in a relative path. A trailing separator
    // adds one "/" after the folded result, also when that is empty or already the root: "./"
    // gives "/", and "/" gives "//". A backslash is an ordinary character.
    std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c/", "/a/c/"}, {"a//b", "a/b"}, {"a/..", ""},  {"/x/../y", "/y"}, {"../a", "a"},
        {"..", ".."},              {".", "."},      {"", ""},      {"./", "/"},       {"/", "//"},
        {"/..", "/"},              {"a\\b", "a\\b"},
        // Leading "..", the root, trailing separators, "." and empty parts.
        {"../../a", "a"},          {"/../a", "/a"}, {"../", "/"}, {"./..", ""},       {"/a/..", "/"},
        {"a/b//", "a/b/"},         {"//a//", "/a/"}, {"./a/./b/.", "a/b"}, {"a/./", "a/"}, {"a/b/../../..", ""},
        // Bytes that are not UTF-8 are replaced, never refused.
        {"a/\xff/../b", "a/b"},    {"\xff/b/", "\xef\xbf\xbd/b/"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(run(Normalize{in}), q(out)) << in;
    }
}

TEST(PathModule, Join) {
    // Parts are joined with "/" before folding, so an absolute later part does not restart the
    // path, and {"", "a"} becomes "/a". Unlike Normalize, the trailing separator is dropped and an
    // empty result becomes ".": in {"a", "..", ".."} the first ".." removes "a" and the second
    // finds nothing.
    struct Case {
        std::vector<std::string> paths;
        const char* expected;
    } cases[] = {
        {{"a", "b"}, "a/b"}, {{"a", "/b"}, "a/b"}, {{"/x", "..", "y"}, "/y"}, {{"", "a"}, "/a"},
        {{"a", ""}, "a"},    {{}, "."},            {{".."}, "."},             {{"a/", "b/"}, "a/b"},
        {{"a", "..", ".."}, "."}, {{"/", ".."}, "/"}, {{"..", "a"}, "a"}, {{"a/./b", "./c"}, "a/b/c"},
        {{"a//", "//b//"}, "a/b"}, {{"", ""}, "/"}, {{"\xff", "b"}, "\xef\xbf\xbd/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(Join{c.paths}), q(c.expected));
    }
}

TEST(PathModule, ResolveStartsFromTheCurrentDirectory) {
    fstest::TempDir dir;
    auto old = std::filesystem::current_path();
    // Must come before the first run, as relative parts start from here. The checks use EXPECT_EQ,
    // which carries on after a mismatch, so the restore below is still reached.
    std::filesystem::current_path(dir.path());
    const std::string cwd = dir.str();
    EXPECT_EQ(run(Resolve{{"a", "../b"}}), q(cwd + "/b"));
    // Unlike in Join, an absolute part discards everything before it, the current directory
    // included.
    EXPECT_EQ(run(Resolve{{"a", "/c"}}), q("/c"));
    EXPECT_EQ(run(Resolve{{"a", "/c/./d/", ".."}}), q("/c"));
    EXPECT_EQ(run(Resolve{{}}), q(cwd));
    EXPECT_EQ(run(Resolve{{"./x/.", "..", "y//"}}), q(cwd + "/y"));
    EXPECT_EQ(run(Resolve{{"/", ".."}}), q("/"));
    EXPECT_EQ(run(Resolve{{"/a", ""}}), q("/a"));
    EXPECT_EQ(run(Resolve{{"", ""}}), q(cwd));
    EXPECT_EQ(run(Resolve{{"/\xff"}}), "error: path contains invalid UTF-8 characters");
    // Only the final path has to be UTF-8: the bad part is removed by ".." before the answer is
    // made, while the row above still holds it.
    EXPECT_EQ(run(Resolve{{"/\xff", ".."}}), q("/"));
    std::filesystem::current_path(old);
}

TEST(PathModule, DirnameExtnameBasenameIsAbsolute) {
    EXPECT_EQ(run(Dirname{"/a/b.txt"}), q("/a"));
    EXPECT_EQ(run(Dirname{"a/b/c"}), q("a/b"));
    EXPECT_EQ(run(Dirname{"a"}), q(""));
    EXPECT_EQ(run(Dirname{"/a"}), q("/"));
    EXPECT_EQ(run(Dirname{"a//b"}), q("a"));
    EXPECT_EQ(run(Dirname{"/"}), "error: Path Error: Couldn't get the parent directory");
    EXPECT_EQ(run(Dirname{""}), "error: Path Error: Couldn't get the parent directory");
    // The trailing "." and separator are ignored, so "a" is the last part and the leading "." is
    // its parent.
    EXPECT_EQ(run(Dirname{"./a/./"}), q("."));
    EXPECT_EQ(run(Dirname{"/\xff/a"}), "error: path contains invalid UTF-8 characters");

    EXPECT_EQ(run(Extname{"a.tar.gz"}), q("gz"));
    // A final dot gives an empty extension, not a failure, whereas a name whose only dot is its
    // first character has none at all.
    EXPECT_EQ(run(Extname{"a."}), q(""));
    EXPECT_EQ(run(Extname{"dir.d/"}), q("d"));
    EXPECT_EQ(run(Extname{"a"}), "error: Path Error: Couldn't get the extension of the file");
    EXPECT_EQ(run(Extname{".profile"}), "error: Path Error: Couldn't get the extension of the file");
    EXPECT_EQ(run(Extname{"a.\xff"}), "error: Path Error: Couldn't get the extension of the file");

    EXPECT_EQ(run(Basename{"/a/b.txt", std::nullopt}), q("b.txt"));
    EXPECT_EQ(run(Basename{"/a/b.txt", ".txt"}), q("b"));
    // The suffix is cut as plain text, with no regard to the dot, and may use up the whole name as
    // in the next row.
    EXPECT_EQ(run(Basename{"/a/b.txt", "txt"}), q("b."));
    EXPECT_EQ(run(Basename{"b.txt", "b.txt"}), q(""));
    EXPECT_EQ(run(Basename{"b.txt", ".md"}), q("b.txt"));
    EXPECT_EQ(run(Basename{"a/.", std::nullopt}), q("a"));
    EXPECT_EQ(run(Basename{"a/..", std::nullopt}), "error: Path Error: Couldn't get the basename");
    EXPECT_EQ(run(Basename{"/", std::nullopt}), "error: Path Error: Couldn't get the basename");
    EXPECT_EQ(run(Basename{"/a/b\xff", std::nullopt}), "error: path contains invalid UTF-8 characters");

    EXPECT_EQ(run(IsAbsolute{"/x"}), "true");
    for (const char* relative : {"x", "\\x", "./x", ""}) {
        EXPECT_EQ(run(IsAbsolute{relative}), "false") << relative;
    }
}

TEST(PathModule, ResolvePathUsesTheBaseFolders) {
    fstest::Home home;
    // Code 0 adds no base folder, so the path comes back relative. With a base folder, an empty
    // path leaves a trailing separator, as the next row shows.
    EXPECT_EQ(run(ResolvePath{"x/y", 0}), q("x/y"));
    EXPECT_EQ(run(ResolvePath{"", 21}), q(home.dir.str() + "/config/com.vemra.test/"));
    EXPECT_EQ(run(ResolvePath{"a.json", 21}), q(home.dir.str() + "/config/com.vemra.test/a.json"));
    for (std::uint16_t code : {9, 10}) {
        EXPECT_EQ(run(ResolvePath{"x", code}), "error: Path Error: unable to determine base dir path");
    }
    // A folder whose text is not UTF-8 cannot be answered.
    home.env.set("HOME", "/tmp/\xff");
    EXPECT_EQ(run(ResolvePath{"", 11}), "error: path contains invalid UTF-8 characters");
}

// Each part is handled once: ".." after a long run of parts, long lists and
// long single paths keep their exact results.
TEST(PathModule, LongInputsKeepTheirResults) {
    constexpr std::size_t n = 100000;
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    // "a/a/.../a" with `times` parts.
    auto parts = [&](std::size_t times) { return repeat("a/", times).substr(0, 2 * times - 1); };

    // All n parts are cancelled by the n "..", leaving an empty path plus the trailing separator.
    EXPECT_EQ(run(Normalize{repeat("a/", n) + repeat("../", n)}), q("/"));
    EXPECT_EQ(run(Normalize{"x/" + repeat("a/", n) + repeat("../", n) + "y"}), q("x/y"));
    EXPECT_EQ(run(Normalize{repeat("a/", n) + repeat("../", n / 2)}), q(parts(n / 2) + "/"));
    EXPECT_EQ(run(Normalize{"/" + repeat("a/./", n)}), q("/" + parts(n) + "/"));

    std::vector<std::string> list(n, "a");
    list.insert(list.end(), n, "..");
    EXPECT_EQ(run(Join{list}), q("."));
    // Keeps the 100000 "a" and the first 50000 "..", so 50000 parts remain.
    list.resize(n + n / 2);
    EXPECT_EQ(run(Join{list}), q(parts(n / 2)));

    fstest::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(run(Resolve{{repeat("a/", 2 * n)}}), q(dir.str() + "/" + parts(2 * n)));
    EXPECT_EQ(run(Resolve{std::vector<std::string>(2 * n, "a")}), q(dir.str() + "/" + parts(2 * n)));
    EXPECT_EQ(run(Resolve{{repeat("a/", n) + repeat("../", n / 2)}}), q(dir.str() + "/" + parts(n / 2)));
    std::filesystem::current_path(old);

    const std::string res = zavik::config::resources_folder()->native();
    EXPECT_EQ(run(ResolvePath{repeat("a/", 2 * n), 17}), q(res + "/" + parts(2 * n)));
    // Under this base folder a ".." does not climb: each one becomes a folder named "_up_", so n
    // of them give n nested levels.
    EXPECT_EQ(run(ResolvePath{repeat("../", n), 17}), q(res + repeat("/_up_", n)));
}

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
    return r ? r->dump() : "error: " + r.error().render();
}

std::string q(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

TEST(PathModule, Normalize) {
    std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c/", "/a/c/"}, {"a//b", "a/b"}, {"a/..", ""},  {"/x/../y", "/y"}, {"../a", "a"},
        {"..", ".."},              {".", "."},      {"", ""},      {"./", "/"},       {"/", "//"},
        {"/..", "/"},              {"a\\b", "a\\b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(run(Normalize{in}), q(out)) << in;
    }
}

TEST(PathModule, Join) {
    struct Case {
        std::vector<std::string> paths;
        const char* expected;
    } cases[] = {
        {{"a", "b"}, "a/b"}, {{"a", "/b"}, "a/b"}, {{"/x", "..", "y"}, "/y"}, {{"", "a"}, "/a"},
        {{"a", ""}, "a"},    {{}, "."},            {{".."}, "."},             {{"a/", "b/"}, "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(Join{c.paths}), q(c.expected));
    }
}

TEST(PathModule, ResolveStartsFromTheCurrentDirectory) {
    fstest::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string cwd = dir.str();
    EXPECT_EQ(run(Resolve{{"a", "../b"}}), q(cwd + "/b"));
    EXPECT_EQ(run(Resolve{{"a", "/c"}}), q("/c"));
    EXPECT_EQ(run(Resolve{{"a", "/c/./d/", ".."}}), q("/c"));
    EXPECT_EQ(run(Resolve{{}}), q(cwd));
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

    EXPECT_EQ(run(Extname{"a.tar.gz"}), q("gz"));
    EXPECT_EQ(run(Extname{"a."}), q(""));
    EXPECT_EQ(run(Extname{"dir.d/"}), q("d"));
    EXPECT_EQ(run(Extname{"a"}), "error: Path Error: Couldn't get the extension of the file");
    EXPECT_EQ(run(Extname{".profile"}), "error: Path Error: Couldn't get the extension of the file");

    EXPECT_EQ(run(Basename{"/a/b.txt", std::nullopt}), q("b.txt"));
    EXPECT_EQ(run(Basename{"/a/b.txt", ".txt"}), q("b"));
    EXPECT_EQ(run(Basename{"/a/b.txt", "txt"}), q("b."));
    EXPECT_EQ(run(Basename{"b.txt", "b.txt"}), q(""));
    EXPECT_EQ(run(Basename{"b.txt", ".md"}), q("b.txt"));
    EXPECT_EQ(run(Basename{"a/.", std::nullopt}), q("a"));
    EXPECT_EQ(run(Basename{"a/..", std::nullopt}), "error: Path Error: Couldn't get the basename");
    EXPECT_EQ(run(Basename{"/", std::nullopt}), "error: Path Error: Couldn't get the basename");

    EXPECT_EQ(run(IsAbsolute{"/x"}), "true");
    for (const char* relative : {"x", "\\x", "./x", ""}) {
        EXPECT_EQ(run(IsAbsolute{relative}), "false") << relative;
    }
}

TEST(PathModule, ResolvePathUsesTheBaseFolders) {
    fstest::Home home;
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

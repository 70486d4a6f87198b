#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "core/endpoints/fs.hpp"
#include "core/pages/reply.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using namespace zavik::core::endpoints::fs;
using zavik::base::Json;
namespace stdfs = std::filesystem;

namespace {

std::string not_found() { return std::string(std::strerror(ENOENT)) + " (os error 2)"; }

// A granted folder "data" beside a folder "outside" that is not granted.
struct Fixture {
    fstest::Home home;
    fstest::App app;
    FsAccessScope scope;
    std::string data = home.dir.str("data");
    std::string outside = home.dir.str("outside");
    Fixture() {
        stdfs::create_directories(data);
        stdfs::create_directories(outside);
        EXPECT_TRUE(grant_directory(scope, data, true));
    }
    std::string run(Cmd cmd) {
        auto r = fs_cmd_run(std::move(cmd), app.path_env(), scope);
        // As the page reads it: a byte answer is its array of numbers.
        return r ? zavik::base::to_script_json(*r) : "error: " + r.error().render();
    }
    std::string at(std::string_view rel) const { return data + "/" + std::string(rel); }
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(FsModule, ReadAndWriteFiles) {
    Fixture f;
    EXPECT_EQ(f.run(WriteFile{f.at("a.bin"), {0, 1, 255}, std::nullopt}), "null");
    EXPECT_EQ(f.run(ReadFile{f.at("a.bin"), std::nullopt}), "[0,1,255]");
    EXPECT_EQ(f.run(WriteFile{f.at("a.bin"), {7}, FileOperationOptions{0, true}}), "null");
    EXPECT_EQ(f.run(ReadFile{f.at("a.bin"), FileOperationOptions{}}), "[0,1,255,7]");
    // Without append a longer file is cut to the new content; [] empties it.
    EXPECT_EQ(f.run(WriteFile{f.at("a.bin"), {9}, FileOperationOptions{0, false}}), "null");
    EXPECT_EQ(fstest::read_file(f.at("a.bin")), "\x09");
    EXPECT_EQ(f.run(WriteFile{f.at("a.bin"), {}, std::nullopt}), "null");
    EXPECT_EQ(f.run(ReadFile{f.at("a.bin"), std::nullopt}), "[]");
    EXPECT_EQ(f.run(WriteFile{f.at("new.txt"), bytes("x"), FileOperationOptions{0, true}}), "null");  // append creates

    fstest::write_file(f.at("bom.txt"), "\xEF\xBB\xBFhi\r\n");
    EXPECT_EQ(f.run(ReadTextFile{f.at("bom.txt"), std::nullopt}), Json("\xEF\xBB\xBFhi\r\n").dump());
    fstest::write_file(f.at("utf16.txt"), "\xFF\xFEh\0");
    EXPECT_EQ(f.run(ReadTextFile{f.at("utf16.txt"), std::nullopt}),
              "error: path: " + f.at("utf16.txt") + ": stream did not contain valid UTF-8");
    EXPECT_EQ(f.run(ReadTextFile{f.at("missing.txt"), std::nullopt}), "error: path: " + f.at("missing.txt") + ": " + not_found());
    // Missing parents are not created.
    EXPECT_EQ(f.run(WriteFile{f.at("no/such/dir.txt"), {1}, std::nullopt}),
              "error: path: " + f.at("no/such/dir.txt") + ": " + not_found());
    EXPECT_FALSE(stdfs::exists(f.at("no")));
}

// A file of every byte value, alone and all together, comes back as the
// numbers of its bytes, held as one compact byte array, not a JSON value
// per byte; what a page writes with those numbers is what it reads back.
TEST(FsModule, ReadFileAnswersEveryByteAsItsNumber) {
    Fixture f;
    std::vector<std::uint8_t> every(256);
    for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
    std::vector<std::vector<std::uint8_t>> files = {{}, every};
    for (int b = 0; b < 256; ++b) files.push_back({static_cast<std::uint8_t>(b)});
    for (const auto& contents : files) {
        std::string expected = "[";
        for (std::size_t i = 0; i < contents.size(); ++i) expected += (i ? "," : "") + std::to_string(contents[i]);
        expected += "]";
        EXPECT_EQ(f.run(WriteFile{f.at("b.bin"), contents, std::nullopt}), "null");
        EXPECT_EQ(f.run(ReadFile{f.at("b.bin"), std::nullopt}), expected);
        auto answer = fs_cmd_run(ReadFile{f.at("b.bin"), std::nullopt}, f.app.path_env(), f.scope);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->is_binary(), !contents.empty()) << expected;
    }
}

TEST(FsModule, PathsOutsideTheScopeAreRefusedBeforeTheDisk) {
    Fixture f;
    fstest::write_file(f.outside + "/secret.txt", "s");
    stdfs::create_directory_symlink(f.outside, f.at("link"));
    const std::string refused = "error: path not allowed on the configured scope: ";
    EXPECT_EQ(f.run(ReadFile{f.outside + "/secret.txt", std::nullopt}), refused + f.outside + "/secret.txt");
    EXPECT_EQ(f.run(Exists{f.outside + "/nothing", std::nullopt}), refused + f.outside + "/nothing");
    EXPECT_EQ(f.run(ReadTextFile{f.at("link/secret.txt"), std::nullopt}), refused + f.at("link/secret.txt"));
    EXPECT_EQ(f.run(WriteFile{f.at("link/planted.txt"), {1}, std::nullopt}), refused + f.at("link/planted.txt"));
    EXPECT_FALSE(stdfs::exists(f.outside + "/planted.txt"));
    // The source is checked first; a refused source leaves the destination unexamined.
    EXPECT_EQ(f.run(CopyFile{f.outside + "/secret.txt", f.outside + "/copy.txt", std::nullopt}),
              refused + f.outside + "/secret.txt");
    EXPECT_EQ(f.run(CopyFile{f.at("x"), f.outside + "/copy.txt", std::nullopt}), refused + f.outside + "/copy.txt");
    EXPECT_EQ(f.run(RenameFile{f.at("x"), f.outside + "/moved.txt", std::nullopt}), refused + f.outside + "/moved.txt");
    // A ".." that reached the run function directly is still refused.
    EXPECT_EQ(f.run(ReadFile{f.at("../outside/secret.txt"), std::nullopt}),
              "error: cannot traverse directory, rewrite the path without the use of `../`");
    // A link is judged by its target, even when the link itself would go.
    EXPECT_EQ(f.run(RemoveDir{f.at("link"), DirOperationOptions{true, 0}}), refused + f.at("link"));
    EXPECT_TRUE(stdfs::exists(f.outside + "/secret.txt"));
}

TEST(FsModule, BaseDirectoriesResolveThePaths) {
    Fixture f;
    const std::string appdata = f.home.dir.str("data/com.vemra.test");
    stdfs::create_directories(appdata);
    ASSERT_TRUE(grant_directory(f.scope, appdata, false));
    EXPECT_EQ(f.run(WriteFile{"notes.txt", bytes("n"), FileOperationOptions{22, std::nullopt}}), "null");
    EXPECT_EQ(fstest::read_file(appdata + "/notes.txt"), "n");
    EXPECT_EQ(f.run(Exists{"notes.txt", FileOperationOptions{22, std::nullopt}}), "true");
    EXPECT_EQ(f.run(Exists{"x", FileOperationOptions{9, std::nullopt}}),
              "error: path: x, base dir: Some(Executable): Path Error: unable to determine base dir path");
    EXPECT_EQ(f.run(Exists{"x", FileOperationOptions{11, std::nullopt}}),
              "error: path not allowed on the configured scope: " + f.home.dir.str("x"));
    // Copy and rename resolve both paths against the same folder.
    EXPECT_EQ(f.run(CopyFile{"notes.txt", "copy.txt", FileOperationOptions{22, std::nullopt}}), "null");
    EXPECT_EQ(f.run(RenameFile{"copy.txt", "moved.txt", FileOperationOptions{22, std::nullopt}}), "null");
    EXPECT_EQ(fstest::read_file(appdata + "/moved.txt"), "n");
    EXPECT_FALSE(stdfs::exists(appdata + "/copy.txt"));
}

TEST(FsModule, CopyRenameExistsRemoveFile) {
    Fixture f;
    fstest::write_file(f.at("a.txt"), "new");
    fstest::write_file(f.at("b.txt"), "old and longer");
    ::chmod(f.at("a.txt").c_str(), 0640);
    EXPECT_EQ(f.run(CopyFile{f.at("a.txt"), f.at("b.txt"), std::nullopt}), "null");  // replaces
    EXPECT_EQ(fstest::read_file(f.at("b.txt")), "new");
    EXPECT_EQ(f.run(CopyFile{f.at("none"), f.at("c.txt"), std::nullopt}),
              "error: source: " + f.at("none") + ", dest: " + f.at("c.txt") + ": " + not_found());
    EXPECT_EQ(f.run(RenameFile{f.at("b.txt"), f.at("a.txt"), std::nullopt}), "null");
    EXPECT_EQ(f.run(Exists{f.at("b.txt"), std::nullopt}), "false");
    EXPECT_EQ(f.run(Exists{f.at("a.txt"), std::nullopt}), "true");
    EXPECT_EQ(f.run(RenameFile{f.at("b.txt"), f.at("c.txt"), std::nullopt}),
              "error: old: " + f.at("b.txt") + ", new: " + f.at("c.txt") + ": " + not_found());
    EXPECT_EQ(f.run(RemoveFile{f.at("a.txt"), std::nullopt}), "null");
    EXPECT_EQ(f.run(RemoveFile{f.at("a.txt"), std::nullopt}), "error: path: " + f.at("a.txt") + ": " + not_found());
}

TEST(FsModule, CreateAndRemoveDirectories) {
    Fixture f;
    EXPECT_EQ(f.run(CreateDir{f.at("d"), std::nullopt}), "null");
    auto again = f.run(CreateDir{f.at("d"), std::nullopt});
    EXPECT_EQ(again, "error: path: " + f.at("d") + " (non recursive): " + std::strerror(EEXIST) + " (os error 17)");
    EXPECT_EQ(f.run(CreateDir{f.at("d"), DirOperationOptions{true, 0}}), "null");
    EXPECT_EQ(f.run(CreateDir{f.at("p/q/r"), DirOperationOptions{true, 0}}), "null");
    EXPECT_TRUE(stdfs::is_directory(f.at("p/q/r")));

    fstest::write_file(f.at("p/q/file.txt"), "x");
    auto refused = f.run(RemoveDir{f.at("p"), std::nullopt});
    EXPECT_NE(refused.find("error: path: " + f.at("p") + " (non recursive): "), std::string::npos) << refused;
    EXPECT_EQ(f.run(RemoveDir{f.at("p"), DirOperationOptions{true, 0}}), "null");
    EXPECT_FALSE(stdfs::exists(f.at("p")));
    EXPECT_EQ(f.run(RemoveDir{f.at("d"), DirOperationOptions{false, 0}}), "null");
}

// A recursive removal judges each entry through the scope's state after its
// folder: each pass reads every name once, where judging the whole path of
// every entry made a chain of folders cost its depth squared.
TEST(FsModule, RecursiveRemovalReadsEachNameOnce) {
    Fixture f;
    const std::string top = f.at("chain");
    std::string deepest = top;
    std::uint64_t names = 0;  // "/" and the name of every entry below the top
    std::uint64_t whole = 0;  // the whole paths of those entries
    for (int i = 0; i < 200; ++i) {
        const std::string name = fmt::format("chain-folder-{:03}", i);
        deepest += "/" + name;
        names += name.size() + 1;
        whole += deepest.size();
    }
    stdfs::create_directories(deepest);
    fstest::write_file(deepest + "/leaf.txt", "x");
    names += 9;
    whole += deepest.size() + 9;
    const std::uint64_t patterns = f.scope.allowed_patterns().size() + f.scope.forbidden_patterns().size();

    const std::uint64_t before = f.scope.matched_bytes();
    EXPECT_EQ(f.run(RemoveDir{top, DirOperationOptions{true, 0}}), "null");
    const std::uint64_t read = f.scope.matched_bytes() - before;
    // Two passes over the names, and the call's path judged a few times.
    EXPECT_LE(read, patterns * (2 * names + 8 * top.size())) << "the whole paths are " << patterns * 2 * whole;
    EXPECT_FALSE(stdfs::exists(top));
}

TEST(FsModule, RecursiveRemovalNeverFollowsLinks) {
    Fixture f;
    fstest::write_file(f.outside + "/keep.txt", "k");
    stdfs::create_directories(f.at("tree/inner"));
    fstest::write_file(f.at("tree/inner/x.txt"), "x");
    stdfs::create_directory_symlink(f.outside, f.at("tree/inner/to_outside"));
    stdfs::create_symlink(f.outside + "/keep.txt", f.at("tree/file_link"));
    stdfs::create_symlink(f.at("tree/loop"), f.at("tree/loop"));
    EXPECT_EQ(f.run(RemoveDir{f.at("tree"), DirOperationOptions{true, 0}}), "null");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.at("tree"))));
    EXPECT_EQ(fstest::read_file(f.outside + "/keep.txt"), "k");
    EXPECT_TRUE(stdfs::is_directory(f.outside));
    // A file is not a directory to remove.
    fstest::write_file(f.at("plain.txt"), "p");
    EXPECT_EQ(f.run(RemoveDir{f.at("plain.txt"), DirOperationOptions{true, 0}}),
              "error: path: " + f.at("plain.txt") + ": " + std::strerror(ENOTDIR) + " (os error 20)");
}

// A file too large for its answer to reach the page is refused by its size,
// before it is read (one that the memory cannot hold: test_alloc_failure).
TEST(FsModule, FilesTooLargeToAnswerSaySoWithTheirSize) {
    Fixture f;
    const std::string huge = f.at("huge.bin");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool sparse = ::ftruncate(fd, off_t{1} << 40) == 0;  // 1 TiB, no block of it written
        ::close(fd);
        if (!sparse) GTEST_SKIP() << "this file system holds no 1 TiB sparse file";
    }
    const std::uint64_t room = kMaxScriptBytes - 512;
    EXPECT_EQ(f.run(ReadFile{huge, std::nullopt}),
              fmt::format("error: path: {}: the file is too large to answer: 1099511627776 bytes, and an answer holds "
                          "at most {}",
                          huge, room / 2));
    EXPECT_EQ(f.run(ReadTextFile{huge, std::nullopt}),
              fmt::format("error: path: {}: the file is too large to answer: 1099511627776 bytes, and an answer holds "
                          "at most {}",
                          huge, room - 2));
}

/*
 * Opens paths that are already in their judged, absolute form and checks that no symbolic link is
 * followed on the way. One table of paths runs through both ways of walking, which must agree on
 * every error number. The second test covers the neighbouring helpers: opening an entry's parent
 * folder, creating folders, and accepting only regular files.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/scope/scoped_open.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
namespace stdfs = std::filesystem;

namespace {

using Opener = std::function<std::expected<UniqueFd, zavik::base::IoError>(std::string_view, int)>;

// Both ways of walking: the kernel's in one call, and part by part.
const std::vector<std::pair<std::string, Opener>> kOpeners = {
    {"one call", [](std::string_view p, int flags) { return open_judged(p, flags); }},
    {"by parts", [](std::string_view p, int flags) { return open_judged_by_parts(p, flags); }},
};

// An error without a system number becomes -1, so it is not mistaken for success or for an
// expected errno.
int error_of(const std::expected<UniqueFd, zavik::base::IoError>& r) {
    return r ? 0 : r.error().raw_os_error().value_or(-1);
}

}  // namespace

TEST(ScopedOpen, NoLinkAnywhereOnTheWay) {
    fstest::TempDir root;
    stdfs::create_directories(root.path() / "a/b");
    stdfs::create_directories(root.path() / "elsewhere");
    fstest::write_file(root.path() / "a/b/f.txt", "f");
    fstest::write_file(root.path() / "elsewhere/f.txt", "e");
    // The link's target holds an f.txt of its own, so following the link would open a file and
    // give 0 instead of ELOOP.
    stdfs::create_directory_symlink(root.path() / "elsewhere", root.path() / "a/link");
    // This link points to a file in its own folder: a link is refused even when its target could
    // be opened directly.
    stdfs::create_symlink(root.path() / "a/b/f.txt", root.path() / "a/b/file_link");
    const struct {
        std::string path;
        int flags;
        int error;  // 0: opens
    } cases[] = {
        {root.str("a/b/f.txt"), O_RDONLY, 0},
        {root.str("a/b"), O_RDONLY | O_DIRECTORY, 0},
        {root.str("a/b/f.txt"), O_PATH, 0},
        {"/", O_PATH | O_DIRECTORY, 0},
        {root.str("a/link/f.txt"), O_RDONLY, ELOOP},  // a folder that is a link
        {root.str("a/link/f.txt"), O_PATH, ELOOP},
        {root.str("a/link"), O_RDONLY | O_DIRECTORY, ENOTDIR},  // a link where a folder is asked for
        {root.str("a/b/file_link"), O_RDONLY, ELOOP},  // the last part too
        {root.str("a/b/file_link"), O_PATH, ELOOP},
        {root.str("a/b/missing"), O_RDONLY, ENOENT},
        {root.str("a/b/f.txt/x"), O_RDONLY, ENOTDIR},
        {root.str("a/b/../b/f.txt"), O_RDONLY, ENOENT},  // no judged form holds ".." or "."
        {root.str("a/./b/f.txt"), O_RDONLY, ENOENT},
        {"a/b/f.txt", O_RDONLY, ENOENT},  // nor is it relative
        {"", O_RDONLY, ENOENT},
    };
    // The rows only open what exists and create nothing, so both openers see the same tree.
    for (const auto& [how, open] : kOpeners) {
        for (const auto& c : cases) {
            EXPECT_EQ(error_of(open(c.path, c.flags)), c.error) << how << ": " << c.path;
        }
    }
    // A new file is created where the judged form says, not behind a link.
    auto made = open_judged(root.str("a/link/new.txt"), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(error_of(made), ELOOP);
    // The error alone would not show that nothing was created, so the link's target folder is
    // checked too.
    EXPECT_FALSE(stdfs::exists(root.path() / "elsewhere/new.txt"));
}

TEST(ScopedOpen, EntriesFoldersAndFileKinds) {
    fstest::TempDir root;
    stdfs::create_directories(root.path() / "a");
    stdfs::create_directory_symlink(root.path() / "a", root.path() / "link");
    fstest::write_file(root.path() / "a/file", "x");

    // The result is the open parent folder plus the last name, to be used together in calls such
    // as fstatat. "/" has no such name and gives EBUSY.
    auto entry = open_judged_entry(root.str("a/file"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "file");
    struct stat st {};
    EXPECT_EQ(::fstatat(entry->dir.get(), entry->name.c_str(), &st, 0), 0);
    EXPECT_EQ(open_judged_entry("/").error().raw_os_error(), EBUSY);
    EXPECT_EQ(open_judged_entry(root.str("link/file")).error().raw_os_error(), ELOOP);

    EXPECT_TRUE(create_judged_directories(root.str("a/p/q")));
    EXPECT_TRUE(stdfs::is_directory(root.path() / "a/p/q"));
    EXPECT_TRUE(create_judged_directories(root.str("a/p")));  // already there
    EXPECT_EQ(create_judged_directories(root.str("link/r")).error().raw_os_error(), ELOOP);
    // "link" points to "a", so a folder made through it would appear here.
    EXPECT_FALSE(stdfs::exists(root.path() / "a/r"));
    EXPECT_EQ(create_judged_directories(root.str("a/file/s")).error().raw_os_error(), ENOTDIR);

    // A read-only open of a FIFO waits for a writer unless O_NONBLOCK is set. No writer comes
    // here, so without the flag the test would hang.
    ASSERT_EQ(::mkfifo(root.str("a/fifo").c_str(), 0600), 0);
    auto fifo = open_judged(root.str("a/fifo"), O_RDONLY | O_NONBLOCK);  // returns at once
    ASSERT_TRUE(fifo);
    EXPECT_EQ(require_regular_file(fifo->get()).error().raw_os_error(), EINVAL);
    auto dir = open_judged(root.str("a"), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    EXPECT_EQ(require_regular_file(dir->get()).error().raw_os_error(), EISDIR);
    // Opened with O_NONBLOCK so that the last check has a flag to see removed;
    // require_regular_file clears it when it accepts the file, so it must run first.
    auto file = open_judged(root.str("a/file"), O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(file);
    EXPECT_TRUE(require_regular_file(file->get()));
    EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);  // reads block as usual again
}

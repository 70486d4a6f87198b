#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/scope/folder_walk.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
namespace stdfs = std::filesystem;

namespace {

UniqueFd open_folder(int dir, const std::string& name) {
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int error_of(const std::expected<void, zavik::base::IoError>& r) {
    return r ? 0 : r.error().raw_os_error().value_or(-1);
}

// A chain "l1/l2/.../l<depth>" below `top`; the walk entered down to its
// bottom.
void walk_down(FolderWalk& walk, const stdfs::path& top, int depth) {
    ASSERT_TRUE(walk.enter(UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false));
    for (int i = 1; i <= depth; ++i) {
        auto entered = walk.enter(open_folder(walk.fd(), "l" + std::to_string(i)), true);
        ASSERT_TRUE(entered);
        ASSERT_EQ(*entered, FolderWalk::Entered::entered);
    }
}

stdfs::path make_chain(const stdfs::path& top, int depth) {
    stdfs::path at = top;
    for (int i = 1; i <= depth; ++i) at /= "l" + std::to_string(i);
    stdfs::create_directories(at);
    return at;
}

}  // namespace

// Folders far up are shut while the walk is deep and opened again on the
// way back, each the very folder the walk left.
TEST(FolderWalk, ClimbsBackIntoTheFoldersItLeft) {
    constexpr int kDepth = 3 * static_cast<int>(FolderWalk::kHeldFolders);
    fstest::TempDir root;
    make_chain(root.path(), kDepth);
    FolderWalk walk;
    walk_down(walk, root.path(), kDepth);
    for (int i = kDepth; i >= 1; --i) {
        ASSERT_EQ(error_of(walk.leave()), 0) << i;
        struct stat here {}, expected {};
        ASSERT_EQ(::fstat(walk.fd(), &here), 0);
        stdfs::path folder = root.path();
        for (int k = 1; k < i; ++k) folder /= "l" + std::to_string(k);
        ASSERT_EQ(::stat(folder.c_str(), &expected), 0);
        EXPECT_EQ(here.st_ino, expected.st_ino) << i;
    }
    EXPECT_EQ(walk.depth(), 1u);

    // A folder that the walk is inside already is not entered again.
    auto again = walk.enter(UniqueFd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, FolderWalk::Entered::already_on_walk);
    EXPECT_EQ(walk.depth(), 1u);
}

// A page moves a folder that the walk is inside out from under a folder
// that the walk has shut: climbing back through ".." would reach the place
// it was moved to, so the walk fails instead.
TEST(FolderWalk, AFolderMovedAwayEndsTheClimb) {
    constexpr int kDepth = 2 * static_cast<int>(FolderWalk::kHeldFolders);
    fstest::TempDir root;
    make_chain(root.path() / "tree", kDepth);
    stdfs::create_directories(root.path() / "elsewhere");
    FolderWalk walk;
    walk_down(walk, root.path() / "tree", kDepth);
    // l1 is shut by now; l2 goes elsewhere with everything below it.
    stdfs::rename(root.path() / "tree/l1/l2", root.path() / "elsewhere/l2");
    for (int i = kDepth; i > 2; --i) {
        ASSERT_EQ(error_of(walk.leave()), 0) << i;
    }
    EXPECT_EQ(error_of(walk.leave()), ENOENT);
}

TEST(FolderWalk, NamesOfAFolder) {
    fstest::TempDir root;
    stdfs::create_directories(root.path() / "sub");
    fstest::write_file(root.path() / "a.txt", "a");
    UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int round = 0; round < 2; ++round) {  // a second reading starts at the beginning again
        auto names = folder_names(fd.get());
        ASSERT_TRUE(names);
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "sub"}));
    }
    auto file = folder_names(UniqueFd(::open((root.path() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC)).get());
    ASSERT_FALSE(file);
    EXPECT_FALSE(file.error().midway);
    EXPECT_EQ(file.error().error.raw_os_error(), ENOTDIR);
}

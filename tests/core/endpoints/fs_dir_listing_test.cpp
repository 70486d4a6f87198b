/*
 * Runs the ReadDir command on real temporary folders and compares the JSON tree it answers with.
 * Most tests start from a small folder granted recursively, and compare sorted trees because the
 * order of a directory reading is not fixed. The deep-tree test skips the sorting, since the order
 * is what it checks. Links, cycles and failing input follow, with one direct call to
 * list_directory to see the entries behind the command's answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/endpoints/dir_listing.hpp"
#include "core/endpoints/fs.hpp"
#include "tests/core/fs_test_util.hpp"

using namespace zavik::core;
using namespace zavik::core::endpoints::fs;
using zavik::base::Json;
namespace stdfs = std::filesystem;

namespace {

// Listing order is the system's: compare sorted by path.
Json sorted(Json entries) {
    // Folders carry `children` even in a flat listing, so the key tells folders from files. Each
    // nested list is sorted by the same rule before its parent.
    for (auto& e : entries) {
        if (e.contains("children")) {
            e["children"] = sorted(e["children"]);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return entries;
}

// A granted folder `d` holding a.txt and sub/b.txt, with room beside it in `root` for things
// outside the grant.
struct Fixture {
    fstest::TempDir root;
    fstest::App app;
    FsAccessScope scope;
    // Initialised from `root`, so it must stay declared after it.
    std::string d = root.str("d");
    Fixture() {
        stdfs::create_directories(root.path() / "d/sub");
        fstest::write_file(root.path() / "d/a.txt", "a");
        fstest::write_file(root.path() / "d/sub/b.txt", "b");
        // The grant is recursive, so it also covers what tests create under `d` later. EXPECT is
        // used because gtest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(grant_directory(scope, d, true));
    }
    // On an error this records a failure and returns a null Json, so the calling test goes on and
    // its comparison fails too.
    Json list(const std::string& path, bool recursive) {
        auto r = fs_cmd_run(ReadDir{path, DirOperationOptions{recursive, 0}}, app.path_env(), scope);
        EXPECT_TRUE(r) << (r ? "" : r.error().render());
        return r ? sorted(*r) : Json();
    }
};

}  // namespace

TEST(DirListing, FlatAndRecursive) {
    Fixture f;
    // The flat listing shows `sub` with empty `children` although b.txt is in it: an empty array
    // there does not mean an empty folder.
    EXPECT_EQ(f.list(f.d, false), Json::parse(R"([
        {"path": ")" + f.d + R"(/a.txt", "name": "a.txt"},
        {"path": ")" + f.d + R"(/sub", "name": "sub", "children": []}])"));
    EXPECT_EQ(f.list(f.d, true), Json::parse(R"([
        {"path": ")" + f.d + R"(/a.txt", "name": "a.txt"},
        {"path": ")" + f.d + R"(/sub", "name": "sub", "children": [
            {"path": ")" + f.d + R"(/sub/b.txt", "name": "b.txt"}]}])"));
    stdfs::create_directories(f.root.path() / "d/empty");
    // An empty folder answers with an empty array, which is not equal to null.
    EXPECT_EQ(f.list(f.d + "/empty", true), Json::array());
    // Keys in their order.
    EXPECT_EQ(f.list(f.d + "/sub", false).dump(), R"([{"path":")" + f.d + R"(/sub/b.txt","name":"b.txt"}])");
}

// The system's order, as a fresh reading of each folder gives it, with each
// folder's entries inside it: also below the depth from which the listing
// shuts folders and opens them again.
TEST(DirListing, KeepsTheSystemsOrderAtEveryDepth) {
    fstest::TempDir root;
    fstest::App app;
    FsAccessScope scope;
    stdfs::path at = root.path() / "t";
    // Builds 40 nested levels, each with an empty folder, three files and a folder `g` that has
    // content. create_directories also makes the missing parents, so each pass creates the `sub`
    // named by the pass before; the last one named is never made.
    for (int level = 0; level < 40; ++level) {
        stdfs::create_directories(at / "empty");
        for (const char* name : {"f1", "f2", "f3"}) fstest::write_file(at / name, name);
        stdfs::create_directories(at / "g");
        fstest::write_file(at / "g/inner", "i");
        at /= "sub";
    }
    ASSERT_TRUE(grant_directory(scope, root.str("t"), true));
    // A std::function, because the lambda has to call itself by name.
    std::function<Json(const stdfs::path&)> expected = [&](const stdfs::path& dir) {
        Json list = Json::array();
        for (const auto& e : stdfs::directory_iterator(dir)) {
            // The keys go in as path, name, children, because the comparison below is on text and
            // the order of keys counts.
            Json entry = {{"path", e.path().native()}, {"name", e.path().filename().native()}};
            if (e.is_directory()) entry["children"] = expected(e.path());
            list.push_back(std::move(entry));
        }
        return list;
    };
    auto r = fs_cmd_run(ReadDir{root.str("t"), DirOperationOptions{true, 0}}, app.path_env(), scope);
    ASSERT_TRUE(r) << r.error().render();
    // Comparing dumps makes the order of entries count at each depth. Nothing may change in the
    // tree between the two readings.
    EXPECT_EQ(r->dump(), expected(root.path() / "t").dump());
}

TEST(DirListing, LinksAndCyclesEnd) {
    Fixture f;
    // The folder has content, so entering it through the link would show as a non-empty
    // `children`.
    stdfs::create_directories(f.root.path() / "outside/deep");
    stdfs::create_directory_symlink(f.root.path() / "outside", f.root.path() / "d/out");  // not allowed
    stdfs::create_directory_symlink(f.d, f.root.path() / "d/sub/up");                      // a cycle back to d
    stdfs::create_symlink(f.d + "/a.txt", f.root.path() / "d/file_link");
    stdfs::create_symlink(f.root.path() / "gone", f.root.path() / "d/broken");
    Json tree = f.list(f.d, true);
    // Returns a pointer into the list it is given, so that list must outlive the result.
    auto find = [](const Json& list, const std::string& name) -> const Json* {
        for (const auto& e : list) {
            if (e["name"] == name) return &e;
        }
        return nullptr;
    };
    ASSERT_NE(find(tree, "out"), nullptr);
    EXPECT_EQ((*find(tree, "out"))["children"], Json::array());  // a link out of the scope is not entered
    EXPECT_FALSE(find(tree, "file_link")->contains("children"));
    // A link whose target is missing is left out of the listing, and the listing still succeeds.
    EXPECT_EQ(find(tree, "broken"), nullptr);
    const Json* up = find((*find(tree, "sub"))["children"], "up");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ((*up)["children"], Json::array());  // the walk does not enter d again

    // Two links that each lead into the other's folder, both allowed.
    stdfs::create_directories(f.root.path() / "d/x");
    stdfs::create_directories(f.root.path() / "d/y");
    stdfs::create_directory_symlink(f.root.path() / "d/y", f.root.path() / "d/x/to_y");
    stdfs::create_directory_symlink(f.root.path() / "d/x", f.root.path() / "d/y/to_x");
    // Starting at x, the walk enters y through to_y, finds to_x there and stops, since that leads
    // back to x. Each folder holds one entry, so index 0 needs no sorting.
    Json again = f.list(f.d + "/x", true);
    EXPECT_EQ(again[0]["name"], "to_y");
    EXPECT_EQ(again[0]["children"][0]["name"], "to_x");
    EXPECT_EQ(again[0]["children"][0]["children"], Json::array());
}

TEST(DirListing, Failures) {
    Fixture f;
    auto file = fs_cmd_run(ReadDir{f.d + "/a.txt", std::nullopt}, f.app.path_env(), f.scope);
    ASSERT_FALSE(file);
    // The system's own text is taken from strerror, while the number 20 is fixed in the
    // expectation, as ENOTDIR has that value on Linux.
    EXPECT_EQ(file.error().render(), std::string(std::strerror(ENOTDIR)) + " (os error 20), path " + f.d + "/a.txt");
    // The byte 0xff cannot occur in valid UTF-8, and one such name makes the whole listing fail,
    // not just its own entry.
    fstest::write_file(f.root.path() / "d/bad\xff.txt", "x");
    auto bad = fs_cmd_run(ReadDir{f.d, std::nullopt}, f.app.path_env(), f.scope);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "path contains invalid UTF-8 characters");
    // The direct call succeeds on the same folder. The entry is found by ruling out the other two
    // names, and its `name` has the bad byte replaced by U+FFFD, the bytes EF BF BD.
    auto entries = list_directory(f.d, false, f.scope);
    ASSERT_TRUE(entries);
    auto it = std::find_if(entries->begin(), entries->end(), [](const DiskEntry& e) { return e.name != "a.txt" && e.name != "sub"; });
    ASSERT_NE(it, entries->end());
    EXPECT_EQ(it->name, "bad\xEF\xBF\xBD.txt");
}
